#include "platform/linux/library/trash.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

// Set once openat2 turns out missing (an old kernel, or a sandbox refusing the call).
std::atomic<bool> noOpenat2{false};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// 0 or the errno of renameat2 without replacing; file systems without RENAME_NOREPLACE get a
// look first, racing only with another program making the same name at the same moment.
int renameBetween(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat existing {};
  if (::fstatat(toFolder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}

// A trash folder, or one of its files/ and info/, opened without following a link and
// checked to be a real folder of ours: what we put there is readable by whoever owns it.
base::Result<base::unique_fd> openOwnFolder(int at, const fs::path& folder) {
  base::unique_fd fd(::openat(at, folder.c_str(), kFolderFlags));
  if (!fd) {
    const int failure = errno;
    return base::systemError("cannot open " + folder.string(), failure);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return base::Error(folder.string() + " is not a folder");
  }
  if (info.st_uid != ::getuid()) return base::Error(folder.string() + " belongs to another user");
  return fd;
}

struct OpenTrash {
  base::unique_fd files;
  base::unique_fd info;
};

base::Result<OpenTrash> openTrash(const fs::path& trash) {
  base::Result<base::unique_fd> top = openOwnFolder(AT_FDCWD, trash);
  if (!top) return top.error();
  base::Result<base::unique_fd> files = openOwnFolder(top->get(), "files");
  if (!files) return files.error();
  base::Result<base::unique_fd> info = openOwnFolder(top->get(), "info");
  if (!info) return info.error();
  return OpenTrash{*std::move(files), *std::move(info)};
}

// The longest file name an open folder takes.
std::size_t nameMax(int folder) {
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::unique_fd openFolderBeneath(int root, const fs::path& relative, int& error,
                                  bool kernelResolution) {
  error = 0;
  for (const fs::path& part : relative) {
    if (part == "..") {
      error = EXDEV;
      return {};
    }
  }
  const std::string path = relative.empty() ? "." : relative.string();
  if (kernelResolution && !noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kFolderFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return base::unique_fd(static_cast<int>(fd));
    if (errno != ENOSYS && errno != EPERM) {
      error = errno;
      return {};
    }
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  base::unique_fd folder(::openat(root, ".", kFolderFlags));
  for (const fs::path& part : relative) {
    if (!folder) break;
    if (part.empty() || part == ".") continue;
    folder.reset(::openat(folder.get(), part.c_str(), kFolderFlags));
  }
  if (!folder) error = errno;
  return folder;
}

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
      rename_(std::move(rename)) {}

base::Result<fs::path> DesktopTrash::trashFor(const fs::path& file, dev_t device,
                                              std::optional<fs::path>& relativeTo) {
  // The home trash's device is that of its nearest existing folder: the trash itself may not
  // exist yet.
  fs::path probe = homeTrash_;
  struct stat homeInfo {};
  while (::stat(probe.c_str(), &homeInfo) != 0 && probe.has_relative_path()) {
    probe = probe.parent_path();
  }
  if (homeInfo.st_dev == device) {
    // A fresh account may have no $XDG_DATA_HOME yet; the base-directory rules have it made,
    // owner-only, when something is first written there.
    makeMissingFolders(homeTrash_.parent_path());
    if (base::Status made = makeTrashFolders(homeTrash_); !made) return made.error();
    relativeTo.reset();
    return homeTrash_;
  }
  const fs::path top = topFolder(file, device);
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
      // An empty entry is a name claimed by a process killed before it wrote a line: a move
      // under way is empty only between its create and its first write, so it need not settle.
      if (::lstat(entry.c_str(), &entryInfo) != 0 || !S_ISREG(entryInfo.st_mode) ||
          (entryInfo.st_size != 0 && entryInfo.st_mtime > settled)) {
        continue;
      }
      const fs::path file = trash / "files" / entry.stem();
      if (::lstat(file.c_str(), &fileInfo) != 0 && errno == ENOENT) ::unlink(entry.c_str());
    }
  }
}

base::Result<TrashedFile> DesktopTrash::moveToTrash(const fs::path& file, bool* vanished) {
  if (vanished != nullptr) *vanished = false;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  auto root = std::make_shared<base::unique_fd>(::open(folder.c_str(), kFolderFlags & ~O_NOFOLLOW));
  if (!*root) {
    const int failure = errno;
    if (vanished != nullptr) *vanished = failure == ENOENT || failure == ENOTDIR;
    return base::systemError("cannot trash " + file.string(), failure);
  }
  return moveToTrash(LibraryFile{std::move(root), folder, file.filename(), std::nullopt}, vanished);
}

base::Result<TrashedFile> DesktopTrash::moveToTrash(const LibraryFile& libraryFile,
                                                    bool* vanished) {
  if (vanished != nullptr) *vanished = false;
  const fs::path file = libraryFile.rootPath / libraryFile.relativePath;
  const std::string name = libraryFile.relativePath.filename().string();
  int failure = 0;
  const base::unique_fd folder =
      openFolderBeneath(libraryFile.root->get(), libraryFile.relativePath.parent_path(), failure);
  struct stat fileInfo {};
  if (folder && ::fstatat(folder.get(), name.c_str(), &fileInfo, AT_SYMLINK_NOFOLLOW) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    // Only a name that is no longer there is a vanished file: a link or a file where a
    // folder was is something else standing in its place.
    if (vanished != nullptr) *vanished = failure == ENOENT;
    return base::systemError("cannot trash " + file.string(), failure);
  }
  const auto& identity = libraryFile.identity;
  if (identity && (static_cast<std::int64_t>(fileInfo.st_dev) != identity->first ||
                   static_cast<std::int64_t>(fileInfo.st_ino) != identity->second)) {
    return base::Error(
        "cannot trash " + file.string() + ": it is no longer the file the library indexed", ESTALE);
  }
  std::optional<fs::path> relativeTo;
  const base::Result<fs::path> trash = trashFor(file, fileInfo.st_dev, relativeTo);
  if (!trash) return trash.error();
  base::Result<OpenTrash> open = openTrash(*trash);
  if (!open) return open.error();
  const int filesFd = open->files.get();
  const int infoFd = open->info.get();
  // Room for the longer of the two names: the entry in info/ adds ".trashinfo".
  constexpr std::size_t kInfoSuffix = sizeof ".trashinfo" - 1;
  const std::size_t infoMax = nameMax(infoFd);
  const std::size_t maxBytes =
      std::min(nameMax(filesFd), infoMax > kInfoSuffix ? infoMax - kInfoSuffix : 1);
  const std::string recorded =
      relativeTo ? file.lexically_relative(*relativeTo).generic_string() : file.string();
  const std::string info = "[Trash Info]\nPath=" + percentEncodePath(recorded) +
                           "\nDeletionDate=" + deletionDate() + "\n";
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string trashedName = trashName(file, attempt, maxBytes);
    const std::string infoName = trashedName + ".trashinfo";
    const fs::path infoPath = *trash / "info" / infoName;
    const fs::path target = *trash / "files" / trashedName;
    // Creating the .trashinfo exclusively is what claims a name in the trash.
    base::unique_fd fd(::openat(infoFd, infoName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      const int failed = errno;
      return base::systemError("cannot write " + infoPath.string(), failed);
    }
    const bool written = dd::base::writeAll(fd.get(), info).ok();
    if (!written || fd.close() != 0) {
      ::unlinkat(infoFd, infoName.c_str(), 0);
      return base::Error("cannot write " + infoPath.string());
    }
    int moved =
        rename_ ? rename_(file, target) : renameBetween(folder.get(), name, filesFd, trashedName);
    struct stat movedInfo {};
    if (moved == 0 &&
        (::fstatat(filesFd, trashedName.c_str(), &movedInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
         !sameFile(movedInfo, fileInfo))) {
      // Swapped between the look and the move: what went is not what was checked, so it goes
      // back where it was and the file counts as changed.
      renameBetween(filesFd, trashedName, folder.get(), name);
      ::unlinkat(infoFd, infoName.c_str(), 0);
      return base::Error("cannot trash " + file.string() + ": it changed while it was being moved",
                         ESTALE);
    }
    if (moved == 0) {
      return TrashedFile{file, target, infoPath, libraryFile.root, libraryFile.relativePath};
    }
    ::unlinkat(infoFd, infoName.c_str(), 0);
    // A leftover in files/ without its info: that name is taken, try the next.
    if (moved == EEXIST || moved == ENOTEMPTY) continue;
    if (moved == ENOENT && vanished != nullptr) *vanished = true;
    return base::systemError("cannot move " + file.string() + " to the trash", moved);
  }
  return base::Error("no free name in the trash for " + file.string());
}

base::Status DesktopTrash::restore(const TrashedFile& file) {
  int moved = 0;
  if (rename_ || !file.root) {
    moved = rename_ ? rename_(file.trashed, file.original)
                    : base::renameWithoutReplacing(file.trashed, file.original);
  } else {
    // Back below the library's folder as it was opened, never through a link put there since.
    const base::unique_fd folder =
        openFolderBeneath(file.root->get(), file.relativePath.parent_path(), moved);
    base::Result<base::unique_fd> files = openOwnFolder(AT_FDCWD, file.trashed.parent_path());
    if (folder && !files) moved = files.error().code() != 0 ? files.error().code() : EACCES;
    if (folder && files) {
      moved = renameBetween(files->get(), file.trashed.filename().string(), folder.get(),
                            file.relativePath.filename().string());
    }
  }
  if (moved != 0) return base::systemError("cannot put " + file.original.string() + " back", moved);
  if (base::Result<base::unique_fd> info = openOwnFolder(AT_FDCWD, file.info.parent_path())) {
    ::unlinkat(info->get(), file.info.filename().c_str(), 0);
  }
  return base::okStatus();
}

}  // namespace dd::platform::linux_desktop
