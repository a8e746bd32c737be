// A folder the server hands files out of, held by a descriptor opened once: whatever is later
// put where its path was, or along the path of a file inside it, cannot widen what is served.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace dd::server {

// How a path below a folder's descriptor is resolved. openat2 refuses any symbolic link and
// any step out of the folder in the kernel; where the kernel has no openat2 (before 5.6, or a
// sandbox that filters it) each segment is opened in turn with O_NOFOLLOW.
enum class Resolution { kBest, kSegmentWalk };

// Opens `relative` (plain segments: no "..", "." or empty ones) beneath the folder `folder`
// for reading, never through a link and never blocking (a FIFO or device opens at once).
// Only a regular file is kept: -1 and errno otherwise (ELOOP for a link, EINVAL for a
// segment that is no plain name, EACCES for what is no regular file).
base::unique_fd openBeneath(int folder, const std::filesystem::path& relative,
                            Resolution resolution = Resolution::kBest);

class ServedFolder {
 public:
  // Who must own the folder: the caches are ours; the web app's files may be installed.
  enum class Owner { kAnyone, kThisUser };

  // Opens `path`, which must itself be a folder and not a link to one (the folders above it
  // may be links). The reason otherwise.
  static base::Result<ServedFolder> open(const std::filesystem::path& path, Owner owner);

  // The path as given and the real path of the folder when it was opened.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& realPath() const { return realPath_; }

  // A regular file beneath the folder, as openBeneath() opens it. When the file is missing
  // and the folder at path() is another folder now (a cache deleted and made again), that one
  // is checked as open() checks and taken instead. Not thread-safe.
  base::unique_fd openFile(const std::filesystem::path& relative);

 private:
  ServedFolder(std::filesystem::path path, std::filesystem::path realPath, Owner owner,
               base::unique_fd fd, dev_t device, ino_t inode);
  std::filesystem::path path_;
  std::filesystem::path realPath_;
  Owner owner_;
  base::unique_fd fd_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace dd::server
