/*
 * Maps a cached file's bare name, whatever its folder, to an asset identifier, under one mutex.
 */
#include "platform/served_files.h"

namespace dd::platform {

void ServedFiles::note(const std::filesystem::path& file, const std::string& localIdentifier) {
  if (file.empty()) return;
  base::MutexLock lock(mutex_);
  // A second note for the same name replaces the first asset.
  assets_[file.filename().string()] = localIdentifier;
}

std::optional<std::string> ServedFiles::assetOf(const std::filesystem::path& file) const {
  base::MutexLock lock(mutex_);
  const auto found = assets_.find(file.filename().string());
  if (found == assets_.end()) return std::nullopt;
  return found->second;
}

}  // namespace dd::platform
