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
namespace {

bool syncFolder(const std::filesystem::path& folder) {
  base::unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

FileContents readWholeFile(const std::filesystem::path& path) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing folder on the way means the file is missing too.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return {missing ? ReadStatus::kMissing : ReadStatus::kFailed, {}};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {ReadStatus::kFailed, {}};
  base::Result<std::string> bytes = base::readAll(fd.get(), static_cast<std::size_t>(info.st_size));
  if (!bytes.ok()) return {ReadStatus::kFailed, {}};
  return {ReadStatus::kRead, std::move(*bytes)};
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
  base::unique_fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  const bool written =
      base::writeAll(fd.get(), bytes).ok() && ::fsync(fd.get()) == 0 && fd.close() == 0;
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
