#include "platform/linux/media/file_resource_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/media_reader.h"

namespace dd::platform::linux_desktop {
namespace {

std::string failure(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::system_category().message(error);
}

// Copies from the current offsets to the end of `from`; errno on failure.
int copyContents(int from, int to) {
  // copy_file_range lets the file system share or clone the blocks; where it cannot work
  // across these two files (another file system, an old kernel) the plain loop takes over
  // from wherever it stopped.
  for (;;) {
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) break;  // the end, or a file system that reports no size (procfs)
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
        errno == EPERM) {
      break;
    }
    return errno;
  }
  std::byte buffer[1 << 16];
  for (;;) {
    const base::Result<std::size_t> got = base::readSome(from, buffer);
    if (!got.ok()) return got.error().code();
    if (*got == 0) return 0;
    if (const base::Status put = base::writeAll(to, std::span(buffer, *got)); !put.ok()) {
      return put.error().code();
    }
  }
}

// Copies `length` bytes from `offset` of `from`; errno on failure, EIO when the file ends
// first.
int copyRange(int from, int to, std::int64_t offset, std::int64_t length) {
  auto position = static_cast<off_t>(offset);
  std::byte buffer[1 << 16];
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof buffer));
    const ssize_t got = ::pread(from, buffer, want, position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;
    if (const base::Status put =
            base::writeAll(to, std::span(buffer, static_cast<std::size_t>(got)));
        !put.ok()) {
      return put.error().code();
    }
    position += got;
    length -= got;
  }
  return 0;
}

// Nothing on success, else why not. `created` tells whether `target` is ours to remove.
// The source is the file the catalog indexed, never what a link put in its place points to:
// the copy lands in a folder the web app can read.
std::optional<std::string> copyFile(const LocatedAsset& source, const std::filesystem::path& target,
                                    bool& created) {
  created = false;
  // Bytes only: the copy runs as long as the file is.
  base::Result<MediaReader> reader = MediaReader::open(source, Deadline(kNoTimeLimit));
  if (!reader.ok()) return reader.error().message();
  const int from = reader->descriptor();

  base::unique_fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!to) return failure("cannot create", target, errno);
  created = true;
  const int copied = source.length ? copyRange(from, to.get(), source.offset, *source.length)
                                   : copyContents(from, to.get());
  if (copied != 0) {
    return failure("cannot copy to", target, copied);
  }
  if (::fsync(to.get()) != 0) return failure("cannot sync", target, errno);
  if (const int error = to.close(); error != 0) return failure("cannot write", target, error);
  // The new name must survive a crash too. Some file systems cannot sync a folder; the data
  // itself is safe by now, so that is not worth failing the copy for.
  base::unique_fd folder(::open(target.has_parent_path() ? target.parent_path().c_str() : ".",
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return std::nullopt;
}

}  // namespace

FileResourceManager::FileResourceManager(AssetLocator locator, ResourceLocator resources)
    : locator_(std::move(locator)),
      resources_(std::move(resources)),
      copies_("resource-copies", dispatch::Priority::kUserInitiated) {}

FileResourceManager::~FileResourceManager() = default;

void FileResourceManager::writeData(const AssetResource& resource,
                                    const std::filesystem::path& file,
                                    const ResourceRequestOptions& /*options*/,
                                    Completion completion) {
  copies_.post([this, resource, id = resource.assetLocalIdentifier, file,
                completion = std::move(completion)] {
    const std::optional<LocatedAsset> located = resources_ ? resources_(resource) : locator_(id);
    if (!located) {
      completion("no asset " + id);
      return;
    }
    bool created = false;
    std::optional<std::string> error = copyFile(*located, file, created);
    if (error && created) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
    completion(std::move(error));
  });
}

}  // namespace dd::platform::linux_desktop
