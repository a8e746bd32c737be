/*
 * Reads whole files, replaces them through the base helper, clears leftover temporaries and moves
 * files out of the way. Clearing relies on the name prefix that the base layer defines, so both
 * must agree on it.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/files.h"
#include "base/io.h"
#include "base/unique_fd.h"

namespace dd::storage {
FileContents readWholeFile(const std::filesystem::path& path) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing folder on the way means the file is missing too.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return {missing ? ReadStatus::kMissing : ReadStatus::kFailed, {}};
  }
  struct stat info {};
  // Opening a folder for reading succeeds, so the type is checked as well. Asking the descriptor,
  // not the path, makes sure the file checked is the one read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {ReadStatus::kFailed, {}};
  base::Result<std::string> bytes = base::readAll(fd.get(), static_cast<std::size_t>(info.st_size));
  if (!bytes.ok()) return {ReadStatus::kFailed, {}};
  return {ReadStatus::kRead, std::move(*bytes)};
}

void removeStaleTemporaries(const std::filesystem::path& path,
                            std::filesystem::file_time_type before) {
  const std::string prefix = base::atomicTemporaryPrefix(path);
  std::error_code error;
  std::filesystem::directory_iterator entries(path.parent_path(), error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // Never through a link: only our own leftovers go.
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    const auto modified = entry.last_write_time(error);
    // A file whose time cannot be read, or that was modified exactly at `before`, stays.
    if (error || modified >= before) continue;
    std::filesystem::remove(entry.path(), error);
  }
}

bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  return base::replaceFileAtomically(path, bytes);
}

// With suffix ".bad", "a.db" becomes "a.db.bad", then "a.db.bad-2", and so on up to "-999", after
// which it gives up.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path,
                                               const std::string& suffix) {
  const std::string base = path.string() + suffix;
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // The rename itself reports a taken name, so no other process can claim the name between a
    // check and the move.
    const int error = dd::base::renameWithoutReplacing(path, target);
    if (error == 0) {
      base::syncFolder(path.parent_path());
      return std::filesystem::path(target);
    }
    // Just a taken name is worth another try; other errors would not go away with a new number.
    if (error != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dd::storage
