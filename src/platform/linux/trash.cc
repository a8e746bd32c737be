#include "platform/linux/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/files.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// Enough for any real pile of same-named photos; past it something is wrong with the trash.
constexpr int kMaxNameAttempts = 10000;

fs::path defaultHomeTrash() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / "Trash";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".local" / "share" / "Trash";
}

std::string errnoText(int error) { return std::strerror(error); }

bool makeTrashFolders(const fs::path& trash, std::string& error) {
  for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + folder.string() + ": " + errnoText(errno);
      return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      error = folder.string() + " is not a folder";
      return false;
    }
  }
  return true;
}

// Creates the missing folders on the way to `folder`, outermost first, each owner-only. Failures
// are left for the creation of the trash's own folders to report.
void makeMissingFolders(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

// The top folder of the mount that holds `file`: the highest ancestor on its device.
fs::path topFolder(const fs::path& file, dev_t device) {
  fs::path top = file.parent_path();
  while (top.has_relative_path()) {
    const fs::path parent = top.parent_path();
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0 || info.st_dev != device) break;
    top = parent;
  }
  return top;
}

std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

std::string candidateName(const fs::path& file, int attempt) {
  if (attempt == 1) return file.filename().string();
  return file.stem().string() + "." + std::to_string(attempt) + file.extension().string();
}

// Writes the whole text to a descriptor; false on any short or failed write.
bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string percentEncodePath(const std::string& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                      byte == '~' || byte == '/';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

DesktopTrash::DesktopTrash(fs::path homeTrash, Rename rename)
    : homeTrash_(homeTrash.empty() ? defaultHomeTrash() : std::move(homeTrash)),
      rename_(rename ? std::move(rename) : Rename(dd::base::renameWithoutReplacing)) {}

std::optional<fs::path> DesktopTrash::trashFor(const fs::path& file,
                                               std::optional<fs::path>& relativeTo,
                                               std::string& error) {
  struct stat fileInfo {};
  if (::lstat(file.c_str(), &fileInfo) != 0) {
    error = "cannot trash " + file.string() + ": " + errnoText(errno);
    return std::nullopt;
  }
  // The home trash's device is that of its nearest existing folder: the trash itself may not
  // exist yet.
  fs::path probe = homeTrash_;
  struct stat homeInfo {};
  while (::stat(probe.c_str(), &homeInfo) != 0 && probe.has_relative_path()) {
    probe = probe.parent_path();
  }
  if (homeInfo.st_dev == fileInfo.st_dev) {
    // A fresh account may have no $XDG_DATA_HOME yet; the base-directory rules have it made,
    // owner-only, when something is first written there.
    makeMissingFolders(homeTrash_.parent_path());
    if (!makeTrashFolders(homeTrash_, error)) return std::nullopt;
    relativeTo.reset();
    return homeTrash_;
  }
  const fs::path top = topFolder(file, fileInfo.st_dev);
  const std::string uid = std::to_string(::getuid());
  // An administrator's shared .Trash counts only when it is a real sticky folder.
  const fs::path shared = top / ".Trash";
  struct stat sharedInfo {};
  if (::lstat(shared.c_str(), &sharedInfo) == 0 && S_ISDIR(sharedInfo.st_mode) &&
      (sharedInfo.st_mode & S_ISVTX) != 0) {
    std::string ignored;
    if (makeTrashFolders(shared / uid, ignored)) {
      relativeTo = top;
      return shared / uid;
    }
  }
  const fs::path own = top / (".Trash-" + uid);
  if (!makeTrashFolders(own, error)) return std::nullopt;
  relativeTo = top;
  return own;
}

std::optional<TrashedFile> DesktopTrash::moveToTrash(const fs::path& file, std::string& error) {
  std::optional<fs::path> relativeTo;
  const auto trash = trashFor(file, relativeTo, error);
  if (!trash) return std::nullopt;
  const std::string recorded =
      relativeTo ? file.lexically_relative(*relativeTo).generic_string() : file.string();
  const std::string info = "[Trash Info]\nPath=" + percentEncodePath(recorded) +
                           "\nDeletionDate=" + deletionDate() + "\n";
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string name = candidateName(file, attempt);
    const fs::path infoPath = *trash / "info" / (name + ".trashinfo");
    const fs::path target = *trash / "files" / name;
    // Creating the .trashinfo exclusively is what claims a name in the trash.
    const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = "cannot write " + infoPath.string() + ": " + errnoText(errno);
      return std::nullopt;
    }
    const bool written = writeAll(fd, info);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      ::unlink(infoPath.c_str());
      error = "cannot write " + infoPath.string();
      return std::nullopt;
    }
    const int moved = rename_(file, target);
    if (moved == 0) return TrashedFile{file, target, infoPath};
    ::unlink(infoPath.c_str());
    // A leftover in files/ without its info: that name is taken, try the next.
    if (moved == EEXIST || moved == ENOTEMPTY) continue;
    error = "cannot move " + file.string() + " to the trash: " + errnoText(moved);
    return std::nullopt;
  }
  error = "no free name in the trash for " + file.string();
  return std::nullopt;
}

bool DesktopTrash::restore(const TrashedFile& file, std::string& error) {
  const int moved = rename_(file.trashed, file.original);
  if (moved != 0) {
    error = "cannot put " + file.original.string() + " back: " + errnoText(moved);
    return false;
  }
  ::unlink(file.info.c_str());
  return true;
}

}  // namespace dd::platform::linux_desktop
