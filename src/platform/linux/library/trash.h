// The freedesktop.org desktop trash, as file managers share it: the home trash in
// $XDG_DATA_HOME/Trash for files on its device, an administrator's $topdir/.Trash/$uid (only
// when $topdir/.Trash is a real folder with the sticky bit) or else our own $topdir/.Trash-$uid
// (a real folder owned by us, made owner-only) for files on other volumes. A volume without a
// trash that passes these checks is refused: files are moved, never copied or unlinked, and
// every move can be undone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace dd::platform::linux_desktop {

// A file of a library, named from the library's open folder so that no folder swapped for a
// symbolic link on the way can send the move elsewhere.
struct LibraryFile {
  std::shared_ptr<const base::unique_fd> root;  // the library's folder
  std::filesystem::path rootPath;               // where it was opened, for messages and Path=
  std::filesystem::path relativePath;           // below the root, no ".." in it
  // The device and inode the file must still have to be moved; nothing: any file.
  std::optional<std::pair<std::int64_t, std::int64_t>> identity;
};

struct TrashedFile {
  std::filesystem::path original;
  std::filesystem::path trashed;  // in the trash's files/
  std::filesystem::path info;     // its .trashinfo in the trash's info/
  // Where it came from, when it came from a library: it goes back below that folder.
  std::shared_ptr<const base::unique_fd> root;
  std::filesystem::path relativePath;
};

// Opens the folder `relative` below the open folder `root` (itself when empty) without
// following a symbolic link at any component and without leaving `root` (no ".."): with
// openat2 when the kernel has it, else one component at a time. On failure an empty
// descriptor and `error` set to the errno (ELOOP or ENOTDIR for a link on the way, ENOENT
// for a missing folder, EXDEV for a way out). `kernelResolution` false walks component-wise
// even where openat2 exists. Any thread.
base::unique_fd openFolderBeneath(int root, const std::filesystem::path& relative, int& error,
                                  bool kernelResolution = true);

class DesktopTrash {
 public:
  // 0 or an errno, as rename(2). Only tests give one, to make a move fail: it is then called
  // with the two paths in place of the move between open folders.
  using Rename =
      std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // `homeTrash` empty: $XDG_DATA_HOME/Trash (or ~/.local/share/Trash).
  explicit DesktopTrash(std::filesystem::path homeTrash = {}, Rename rename = {});
  DesktopTrash(const DesktopTrash&) = delete;
  DesktopTrash& operator=(const DesktopTrash&) = delete;

  // Moves `file` (an absolute path) into the trash under a name not yet taken there, shortened
  // (extension kept) when the name and its ".trashinfo" would be longer than names may be.
  // The error says why on failure, with the errno of the call that failed; `vanished`, when
  // given, tells whether the failure was that the file no longer exists (an ENOENT from the
  // trash's own folders is no such failure, so the code alone cannot tell).
  // The folder holding `file` is opened as named (links followed); see the overload below.
  base::Result<TrashedFile> moveToTrash(const std::filesystem::path& file,
                                        bool* vanished = nullptr);
  // As above for a file of a library: its folder is opened below the root without following
  // any link, the file is checked against `file.identity` there (never moved when it is
  // another), and it is moved relative to that folder into the trash's files/, itself opened
  // without following links. A failure to reach the folder through real folders is no
  // vanishing, so a swapped link always fails the move. Any thread; one move at a time per
  // file.
  base::Result<TrashedFile> moveToTrash(const LibraryFile& file, bool* vanished = nullptr);
  // Puts a trashed file back where it was (below its library's open folder when it came from
  // one) and drops its .trashinfo. Never replaces a file that has since appeared at the
  // original path; the error carries the move's errno.
  base::Status restore(const TrashedFile& file);

  // Removes the .trashinfo entries whose file never arrived in files/ (a process killed
  // between the two steps), from the home trash and the volume trash of `folder`: an empty one
  // at once, a written one once older than a minute (a younger one may be another program's
  // move still under way). Failures leave the entry. Any thread.
  void removeOrphanedEntries(const std::filesystem::path& folder);

  const std::filesystem::path& homeTrash() const { return homeTrash_; }

  // The trash of the volume whose top folder is `top`, for the current user: $top/.Trash/$uid
  // when $top/.Trash is a real folder with the sticky bit, else $top/.Trash-$uid; either must
  // be a real folder that we own, and is made owner-only when `create` and missing. An error
  // saying why the last one tried failed when neither passes.
  static base::Result<std::filesystem::path> volumeTrash(const std::filesystem::path& top,
                                                         bool create);

 private:
  // The trash folder for `file`, on device `device`; `relativeTo` is set for a volume's trash,
  // whose Path= lines are relative to the volume's top folder.
  base::Result<std::filesystem::path> trashFor(const std::filesystem::path& file, dev_t device,
                                               std::optional<std::filesystem::path>& relativeTo);
  const std::filesystem::path homeTrash_;
  const Rename rename_;
};

// The name under which `file` is put in a trash on the `attempt`th try (1, 2, ...): at most
// `maxBytes` bytes, its extension kept, cut on a UTF-8 character boundary.
std::string trashName(const std::filesystem::path& file, int attempt, std::size_t maxBytes);

// RFC 2396 escaping of a path for a Path= line: every byte but unreserved ones and '/'.
std::string percentEncodePath(const std::string& path);

}  // namespace dd::platform::linux_desktop
