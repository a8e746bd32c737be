// Which asset each cached file handed to the page shows. Cache names are hashes that do not
// lead back to their assets, so a read of a cached file under limited access is held to the
// access of now through what this remembers of the run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace dd::platform {

class ServedFiles {
 public:
  ServedFiles() = default;
  ServedFiles(const ServedFiles&) = delete;
  ServedFiles& operator=(const ServedFiles&) = delete;

  // Remembers that `file` (by its name) shows the asset `localIdentifier`. Any thread.
  void note(const std::filesystem::path& file, const std::string& localIdentifier) EXCLUDES(mutex_);
  // The asset of the file of that name handed out in this run; nothing for others. Any thread.
  std::optional<std::string> assetOf(const std::filesystem::path& file) const EXCLUDES(mutex_);

 private:
  mutable base::Mutex mutex_;
  std::unordered_map<std::string, std::string> assets_ GUARDED_BY(mutex_);
};

}  // namespace dd::platform
