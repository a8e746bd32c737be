#include "platform/linux/library/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "base/io.h"
#include "base/result.h"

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

// A trash folder someone else owns, or a link to one, would let that someone read or delete
// for good what is put there.
base::Status isOwnFolder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return base::Error(folder.string() + " is not a folder");
  }
  if (info.st_uid != ::getuid()) return base::Error(folder.string() + " belongs to another user");
  return base::okStatus();
}

base::Status makeTrashFolders(const fs::path& trash) {
  for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      const int failure = errno;
      return base::systemError("cannot create " + folder.string(), failure);
    }
    if (base::Status own = isOwnFolder(folder); !own) return own;
  }
  return base::okStatus();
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

base::Result<fs::path> DesktopTrash::trashFor(const fs::path& file,
                                              std::optional<fs::path>& relativeTo) {
  struct stat fileInfo {};
  if (::lstat(file.c_str(), &fileInfo) != 0) {
    const int failure = errno;
    return base::systemError("cannot trash " + file.string(), failure);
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
    if (base::Status made = makeTrashFolders(homeTrash_); !made) return made.error();
    relativeTo.reset();
    return homeTrash_;
  }
  const fs::path top = topFolder(file, fileInfo.st_dev);
  base::Result<fs::path> trash = volumeTrash(top, true);
  if (!trash) {
    return base::Error("cannot trash " + file.string() + ": no usable trash on its volume (" +
                           trash.error().message() + ")",
                       trash.error().code());
  }
  relativeTo = top;
  return trash;
}

base::Result<fs::path> DesktopTrash::volumeTrash(const fs::path& top, bool create) {
  const std::string uid = std::to_string(::getuid());
  // An administrator's shared .Trash counts only when it is a real sticky folder, so that
  // no user can remove or replace another's folder in it.
  const fs::path shared = top / ".Trash";
  struct stat sharedInfo {};
  if (::lstat(shared.c_str(), &sharedInfo) == 0 && S_ISDIR(sharedInfo.st_mode) &&
      (sharedInfo.st_mode & S_ISVTX) != 0) {
    if ((create ? makeTrashFolders(shared / uid) : isOwnFolder(shared / uid)).ok()) {
      return shared / uid;
    }
  }
  const fs::path own = top / (".Trash-" + uid);
  if (base::Status usable = create ? makeTrashFolders(own) : isOwnFolder(own); !usable) {
    return usable.error();
  }
  return own;
}

void DesktopTrash::removeOrphanedEntries(const fs::path& folder) {
  std::vector<fs::path> trashes = {homeTrash_};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (auto volume = volumeTrash(topFolder(folder / ".", info.st_dev), false)) {
      trashes.push_back(*std::move(volume));
    }
  }
  const std::time_t settled = std::time(nullptr) - 60;
  for (const fs::path& trash : trashes) {
    if (!isOwnFolder(trash / "info").ok()) continue;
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

base::Result<TrashedFile> DesktopTrash::moveToTrash(const fs::path& file, bool* vanished) {
  if (vanished != nullptr) *vanished = false;
  struct stat fileInfo {};
  if (::lstat(file.c_str(), &fileInfo) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    const int gone = errno;
    if (vanished != nullptr) *vanished = true;
    return base::systemError("cannot trash " + file.string(), gone);
  }
  std::optional<fs::path> relativeTo;
  const base::Result<fs::path> trash = trashFor(file, relativeTo);
  if (!trash) return trash.error();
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
      const int failure = errno;
      return base::systemError("cannot write " + infoPath.string(), failure);
    }
    const bool written = dd::base::writeAll(fd, info).ok();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      ::unlink(infoPath.c_str());
      return base::Error("cannot write " + infoPath.string());
    }
    const int moved = rename_(file, target);
    if (moved == 0) return TrashedFile{file, target, infoPath};
    ::unlink(infoPath.c_str());
    // A leftover in files/ without its info: that name is taken, try the next.
    if (moved == EEXIST || moved == ENOTEMPTY) continue;
    if (moved == ENOENT && vanished != nullptr) *vanished = true;
    return base::systemError("cannot move " + file.string() + " to the trash", moved);
  }
  return base::Error("no free name in the trash for " + file.string());
}

base::Status DesktopTrash::restore(const TrashedFile& file) {
  const int moved = rename_(file.trashed, file.original);
  if (moved != 0) return base::systemError("cannot put " + file.original.string() + " back", moved);
  ::unlink(file.info.c_str());
  return base::okStatus();
}

}  // namespace dd::platform::linux_desktop
