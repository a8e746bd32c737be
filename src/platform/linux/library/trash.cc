#include "platform/linux/library/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "base/io.h"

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

// A trash folder someone else owns, or a link to one, would let that someone read or delete
// for good what is put there.
bool isOwnFolder(const fs::path& folder, std::string& error) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = folder.string() + " is not a folder";
    return false;
  }
  if (info.st_uid != ::getuid()) {
    error = folder.string() + " belongs to another user";
    return false;
  }
  return true;
}

bool makeTrashFolders(const fs::path& trash, std::string& error) {
  for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + folder.string() + ": " + errnoText(errno);
      return false;
    }
    if (!isOwnFolder(folder, error)) return false;
  }
  return true;
}

// The longest file name a folder takes.
std::size_t nameMax(const fs::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// The length of the longest prefix of `text` of at most `bytes` bytes that ends on a UTF-8
// character boundary.
std::size_t utf8Prefix(const std::string& text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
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

}  // namespace

std::string trashName(const fs::path& file, int attempt, std::size_t maxBytes) {
  std::string stem = file.stem().string();
  std::string extension = file.extension().string();
  // An "extension" too long to keep is part of the name.
  if (extension.size() * 2 > maxBytes) {
    stem += extension;
    extension.clear();
  }
  const std::string counter = attempt == 1 ? "" : "." + std::to_string(attempt);
  const std::size_t room = maxBytes - std::min(maxBytes, counter.size() + extension.size());
  if (stem.size() > room) {
    stem.resize(utf8Prefix(stem, room));
  } else if (attempt == 1) {
    return file.filename().string();
  }
  return stem + counter + extension;
}

std::string percentEncodePath(const std::string& path) {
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
      dd::base::appendHexByte(out, byte, dd::base::HexCase::kUpper);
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
  const auto trash = volumeTrash(top, true, error);
  if (!trash) {
    error = "cannot trash " + file.string() + ": no usable trash on its volume (" + error + ")";
    return std::nullopt;
  }
  relativeTo = top;
  return trash;
}

std::optional<fs::path> DesktopTrash::volumeTrash(const fs::path& top, bool create,
                                                  std::string& error) {
  const std::string uid = std::to_string(::getuid());
  // An administrator's shared .Trash counts only when it is a real sticky folder, so that
  // no user can remove or replace another's folder in it.
  const fs::path shared = top / ".Trash";
  struct stat sharedInfo {};
  if (::lstat(shared.c_str(), &sharedInfo) == 0 && S_ISDIR(sharedInfo.st_mode) &&
      (sharedInfo.st_mode & S_ISVTX) != 0) {
    std::string ignored;
    if (create ? makeTrashFolders(shared / uid, ignored) : isOwnFolder(shared / uid, ignored)) {
      return shared / uid;
    }
  }
  const fs::path own = top / (".Trash-" + uid);
  if (create ? !makeTrashFolders(own, error) : !isOwnFolder(own, error)) return std::nullopt;
  return own;
}

void DesktopTrash::removeOrphanedEntries(const fs::path& folder) {
  std::vector<fs::path> trashes = {homeTrash_};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    std::string ignored;
    if (auto volume = volumeTrash(topFolder(folder / ".", info.st_dev), false, ignored)) {
      trashes.push_back(*volume);
    }
  }
  const std::time_t settled = std::time(nullptr) - 60;
  for (const fs::path& trash : trashes) {
    std::string ignored;
    if (!isOwnFolder(trash / "info", ignored)) continue;
    std::error_code error;
    for (fs::directory_iterator it(trash / "info", error), end; !error && it != end;
         it.increment(error)) {
      const fs::path& entry = it->path();
      if (entry.extension() != ".trashinfo") continue;
      struct stat entryInfo {};
      struct stat fileInfo {};
      if (::lstat(entry.c_str(), &entryInfo) != 0 || !S_ISREG(entryInfo.st_mode) ||
          entryInfo.st_mtime > settled) {
        continue;
      }
      const fs::path file = trash / "files" / entry.stem();
      if (::lstat(file.c_str(), &fileInfo) != 0 && errno == ENOENT) ::unlink(entry.c_str());
    }
  }
}

std::optional<TrashedFile> DesktopTrash::moveToTrash(const fs::path& file, std::string& error,
                                                     bool* vanished) {
  if (vanished != nullptr) *vanished = false;
  struct stat fileInfo {};
  if (::lstat(file.c_str(), &fileInfo) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (vanished != nullptr) *vanished = true;
    error = "cannot trash " + file.string() + ": " + errnoText(errno);
    return std::nullopt;
  }
  std::optional<fs::path> relativeTo;
  const auto trash = trashFor(file, relativeTo, error);
  if (!trash) return std::nullopt;
  // Room for the longer of the two names: the entry in info/ adds ".trashinfo".
  constexpr std::size_t kInfoSuffix = sizeof ".trashinfo" - 1;
  const std::size_t infoMax = nameMax(*trash / "info");
  const std::size_t maxBytes =
      std::min(nameMax(*trash / "files"), infoMax > kInfoSuffix ? infoMax - kInfoSuffix : 1);
  const std::string recorded =
      relativeTo ? file.lexically_relative(*relativeTo).generic_string() : file.string();
  const std::string info = "[Trash Info]\nPath=" + percentEncodePath(recorded) +
                           "\nDeletionDate=" + deletionDate() + "\n";
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string name = trashName(file, attempt, maxBytes);
    const fs::path infoPath = *trash / "info" / (name + ".trashinfo");
    const fs::path target = *trash / "files" / name;
    // Creating the .trashinfo exclusively is what claims a name in the trash.
    const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = "cannot write " + infoPath.string() + ": " + errnoText(errno);
      return std::nullopt;
    }
    const bool written = dd::base::writeAll(fd, info).ok();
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
    if (moved == ENOENT && vanished != nullptr) *vanished = true;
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
