#include "platform/linux/files/asset_file.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace dd::platform::linux_desktop {
namespace {

std::string failure(const std::filesystem::path& path, const std::string& why) {
  return "cannot open " + path.string() + ": " + why;
}

// Errors that mean "no such file here" or "not one we may read", as opposed to a process
// short of resources.
bool saysSomethingAboutTheFile(int error) {
  return error != EMFILE && error != ENFILE && error != ENOMEM && error != EINTR;
}

}  // namespace

FileFacts factsOf(const struct stat& info) {
  return {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

AssetFileOutcome openAssetFile(const std::filesystem::path& path,
                               const std::optional<FileFacts>& expected) {
  AssetFileOutcome outcome;
  // Looked at before opening: opening a device can have effects of its own (a tape rewinds),
  // and there is no reason to open anything but a regular file.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    const int error = errno;
    outcome.error = failure(path, std::system_category().message(error));
    outcome.stale = saysSomethingAboutTheFile(error);
    return outcome;
  }
  if (!S_ISREG(before.st_mode)) {
    outcome.error = failure(path, S_ISLNK(before.st_mode) ? "a symbolic link" : "not a file");
    outcome.stale = true;
    return outcome;
  }
  // O_NONBLOCK and O_NOFOLLOW close the window between the look and the open: whatever was
  // swapped in meanwhile is opened without waiting, or not at all, and then told apart below.
  base::unique_fd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    outcome.error =
        failure(path, error == ELOOP ? "a symbolic link" : std::system_category().message(error));
    outcome.stale = saysSomethingAboutTheFile(error);
    return outcome;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    outcome.error = failure(path, std::system_category().message(errno));
    return outcome;
  }
  const FileFacts facts = factsOf(info);
  if (!S_ISREG(info.st_mode) || info.st_dev != before.st_dev || info.st_ino != before.st_ino) {
    outcome.error = failure(path, "replaced while it was opened");
    outcome.stale = true;
    return outcome;
  }
  if (expected && facts != *expected) {
    outcome.error = failure(path, "changed since it was indexed");
    outcome.stale = true;
    return outcome;
  }
  // Readers wait for the disk as usual; only the open had to be unable to wait.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  outcome.file.emplace(OpenedAssetFile{std::move(fd), facts});
  return outcome;
}

}  // namespace dd::platform::linux_desktop
