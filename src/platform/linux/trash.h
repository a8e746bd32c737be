// The freedesktop.org desktop trash, as file managers share it: the home trash in
// $XDG_DATA_HOME/Trash for files on its device, a $topdir/.Trash-$uid (or an administrator's
// $topdir/.Trash/$uid) for files on other volumes. Files are moved, never copied or unlinked,
// and every move can be undone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dd::platform::linux_desktop {

struct TrashedFile {
  std::filesystem::path original;
  std::filesystem::path trashed;  // in the trash's files/
  std::filesystem::path info;     // its .trashinfo in the trash's info/
};

class DesktopTrash {
 public:
  // 0 or an errno, as rename(2); replaceable so that tests can make a move fail.
  using Rename =
      std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // `homeTrash` empty: $XDG_DATA_HOME/Trash (or ~/.local/share/Trash).
  explicit DesktopTrash(std::filesystem::path homeTrash = {}, Rename rename = {});
  DesktopTrash(const DesktopTrash&) = delete;
  DesktopTrash& operator=(const DesktopTrash&) = delete;

  // Moves `file` (an absolute path) into the trash under a name not yet taken there.
  std::optional<TrashedFile> moveToTrash(const std::filesystem::path& file, std::string& error);
  // Puts a trashed file back where it was and drops its .trashinfo. Never replaces a file
  // that has since appeared at the original path.
  bool restore(const TrashedFile& file, std::string& error);

  const std::filesystem::path& homeTrash() const { return homeTrash_; }

 private:
  // The trash folder for a file on device `device`; `relativeTo` is set for a volume's trash,
  // whose Path= lines are relative to the volume's top folder.
  std::optional<std::filesystem::path> trashFor(const std::filesystem::path& file,
                                                std::optional<std::filesystem::path>& relativeTo,
                                                std::string& error);

  const std::filesystem::path homeTrash_;
  const Rename rename_;
};

// RFC 2396 escaping of a path for a Path= line: every byte but unreserved ones and '/'.
std::string percentEncodePath(const std::string& path);

}  // namespace dd::platform::linux_desktop
