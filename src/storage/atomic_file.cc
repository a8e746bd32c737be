#include "storage/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"

namespace dd::storage {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure (which can carry a delayed write error).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

FileContents readWholeFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing folder on the way means the file is missing too.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return {missing ? ReadStatus::kMissing : ReadStatus::kFailed, {}};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {ReadStatus::kFailed, {}};
  FileContents contents{ReadStatus::kRead, {}};
  contents.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return {ReadStatus::kFailed, {}};
    }
    contents.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

namespace {

// The temporary's name without its random part; hidden, so that file managers leave it alone.
std::string temporaryPrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

}  // namespace

void removeStaleTemporaries(const std::filesystem::path& path,
                            std::filesystem::file_time_type before) {
  const std::string prefix = temporaryPrefix(path);
  std::error_code error;
  std::filesystem::directory_iterator entries(path.parent_path(), error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // Never through a link: only our own leftovers go.
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    const auto modified = entry.last_write_time(error);
    if (error || modified >= before) continue;
    std::filesystem::remove(entry.path(), error);
  }
}

bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  std::string name = temporaryPrefix(path);
  name.append("XXXXXX");
  std::string temporary = (folder / name).string();
  // mkostemp creates the file 0600, the mode of every file we write; the umask is never
  // touched (it is the whole process's, and another thread may be creating a file).
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  const bool written = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename is durable only once the folder is on disk; the new content is in place
  // either way, so a failed folder sync does not undo it.
  syncFolder(folder);
  return true;
}

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path,
                                               const std::string& suffix) {
  const std::string base = path.string() + suffix;
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    const int error = dd::base::renameWithoutReplacing(path, target);
    if (error == 0) {
      syncFolder(path.parent_path());
      return std::filesystem::path(target);
    }
    if (error != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dd::storage
