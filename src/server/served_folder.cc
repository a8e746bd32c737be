/*
 * Opens regular files for reading beneath a folder that is held by descriptor.
 * ServedFolder::openFile() passes that descriptor to openBeneath(), which checks the path's
 * segments, resolves them in one openat2 call or one openat per segment, and then checks the type
 * of what it opened. A failed open comes back as an empty descriptor with the reason in errno, and
 * openFile() reads that errno to decide whether to look at the folder's path again.
 */
#include "server/served_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace dd::server {
namespace fs = std::filesystem;

namespace {

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, on the only
// thread that does the server's I/O.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool plainSegment(const fs::path& segment) {
  const std::string name = segment.string();
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int openat2Beneath(int folder, const fs::path& relative) {
  // Zeroed first: openat2 fails with EINVAL when mode is set without a flag that creates a file.
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Needs at least one segment. For a/b/c.jpg it opens a, then b from a, then c.jpg from b;
// O_NOFOLLOW guards only the last component of a path, so each call gets a single segment.
int walkBeneath(int folder, const std::vector<fs::path>& segments) {
  base::unique_fd current;
  int at = folder;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    base::unique_fd next(
        ::openat(at, segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    // The parent is let go only once its child is open; `folder` is never put in `current` and
    // stays the caller's.
    current = std::move(next);
    at = current.get();
  }
  return ::openat(at, segments.back().c_str(), kFileFlags | O_NOFOLLOW);
}

}  // namespace

base::unique_fd openBeneath(int folder, const fs::path& relative, Resolution resolution) {
  std::vector<fs::path> segments(relative.begin(), relative.end());
  if (segments.empty() || relative.is_absolute()) {
    errno = EINVAL;
    return base::unique_fd();
  }
  // A trailing slash is refused too: "a/" splits into "a" and an empty segment.
  for (const fs::path& segment : segments) {
    if (!plainSegment(segment)) {
      errno = EINVAL;
      return base::unique_fd();
    }
  }
  base::unique_fd file;
  if (resolution == Resolution::kBest) {
    file = base::unique_fd(openat2Beneath(folder, relative));
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call.
    if (!file && (errno == ENOSYS || errno == EPERM)) resolution = Resolution::kSegmentWalk;
  }
  // Other openat2 errors, such as ELOOP or ENOENT, are final and do not lead here.
  if (resolution == Resolution::kSegmentWalk) file = base::unique_fd(walkBeneath(folder, segments));
  if (!file) return file;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return base::unique_fd();
  // A directory also opens read-only without error, so the type is asked of the open descriptor.
  if (!S_ISREG(info.st_mode)) {
    errno = EACCES;
    return base::unique_fd();
  }
  return file;
}

base::Result<ServedFolder> ServedFolder::open(const fs::path& path, Owner owner) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Copied before the message is built, since allocating may change errno.
    const int error = errno;
    return base::Error(path.string() + (error == ELOOP || error == ENOTDIR
                                            ? " is not a folder"
                                            : ": " + std::string(std::strerror(error))),
                       error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return base::Error(path.string() + " is not a folder");
  }
  if (owner == Owner::kThisUser && info.st_uid != ::geteuid()) {
    return base::Error(path.string() + " belongs to another user");
  }
  std::error_code ignored;
  fs::path real = fs::canonical(path, ignored);
  if (ignored) real = path;
  return ServedFolder(path.lexically_normal(), real, owner, std::move(fd), info.st_dev,
                      info.st_ino);
}

ServedFolder::ServedFolder(fs::path path, fs::path realPath, Owner owner, base::unique_fd fd,
                           dev_t device, ino_t inode)
    : path_(std::move(path)),
      realPath_(std::move(realPath)),
      owner_(owner),
      fd_(std::move(fd)),
      device_(device),
      inode_(inode) {}

base::unique_fd ServedFolder::openFile(const fs::path& relative) {
  base::unique_fd file = openBeneath(fd_.get(), relative);
  if (file || errno != ENOENT) return file;
  base::Result<ServedFolder> again = open(path_, owner_);
  if (!again.ok() || (again->device_ == device_ && again->inode_ == inode_)) {
    // open() may have left another errno behind.
    errno = ENOENT;
    return file;
  }
  // Descriptor, device and inode change together, or the next comparison would be with the wrong
  // folder.
  fd_ = std::move(again->fd_);
  device_ = again->device_;
  inode_ = again->inode_;
  return openBeneath(fd_.get(), relative);
}

}  // namespace dd::server
