// The desktop trash's own rules: names that fit, volume trashes that no other user controls,
// entries left behind by a kill, and folders reached below a library only through real folders.
#include "platform/linux/library/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

// Works on whole pieces, so a character of several bytes is repeated intact. Zero times gives an
// empty string.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

bool validUtf8Prefix(const std::string& text) {
  // A cut inside a character leaves a lead byte without all its continuation bytes.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length. "я" starts with 0xD1 and so counts 2, and a text
    // ending right after that byte fails the check below.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return false;
    i += length;
  }
  return true;
}

// The second argument is the attempt: the first keeps the name and later ones put their number
// before the extension, or at the end if there is none. The third is the limit in bytes. With the
// 10 bytes of ".trashinfo" added, 245 makes 255, the longest file name the usual Linux filesystems
// take.
TEST(TrashNameTest, ShortNamesStayAndLongOnesAreCutKeepingTheExtension) {
  EXPECT_EQ(trashName("/p/a.jpg", 1, 245), "a.jpg");
  EXPECT_EQ(trashName("/p/a.jpg", 2, 245), "a.2.jpg");
  EXPECT_EQ(trashName("/p/noextension", 3, 245), "noextension.3");
  // 125 characters of 2 bytes each and 5 bytes of extension.
  const std::string longName = repeated("я", 125) + ".jpeg";  // 255 bytes
  // The longer the number, the less of the stem can stay: ".10000.jpeg" takes 11 bytes and leaves
  // at most 234 for it, where ".jpeg" alone leaves 240.
  for (const int attempt : {1, 2, 10000}) {
    SCOPED_TRACE(attempt);
    const std::string name = trashName("/p/" + longName, attempt, 245);
    EXPECT_LE(name.size(), 245u);
    EXPECT_TRUE(name.ends_with(attempt == 1 ? ".jpeg" : "." + std::to_string(attempt) + ".jpeg"))
        << name;
    EXPECT_TRUE(validUtf8Prefix(name)) << name;
  }
  // The number has to survive the cut. If both attempts gave the same name, trying again after a
  // collision would collide again.
  EXPECT_NE(trashName("/p/" + longName, 1, 245), trashName("/p/" + longName, 2, 245));
}

class TrashTest : public FolderLibraryTest {};

TEST_F(TrashTest, FilesWithTheLongestNamesCanBeTrashedAndPutBack) {
  // 251 + 4 = 255 bytes, which fits in the library but leaves no room for ".trashinfo", so the
  // trash has to shorten it.
  const std::string name = repeated("x", 251) + ".jpg";
  DesktopTrash trash(dataHome() / "Trash");
  std::vector<TrashedFile> trashed;
  // The second round trashes a new file from the same path while the first is still in the trash,
  // so the two compete for one shortened name. Their contents differ to show later which one came
  // back.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(writeBytes(root() / name, "photo " + std::to_string(round)));
    auto moved = trash.moveToTrash(root() / name);
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_FALSE(fs::exists(root() / name));
    EXPECT_TRUE(moved->trashed.filename().string().ends_with(".jpg"));
    EXPECT_TRUE(fs::exists(moved->info));
    trashed.push_back(*moved);
  }
  EXPECT_NE(trashed[0].trashed, trashed[1].trashed);
  // The name in the trash has been cut, so the full original path, percent-encoded, must be kept
  // in the info file.
  EXPECT_NE(readBytes(trashed[1].info).find("Path=" + percentEncodePath((root() / name).string())),
            std::string::npos);
  const base::Status restored = trash.restore(trashed[1]);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(readBytes(root() / name), "photo 1");

  // Starts out false, so only the call itself can make the check below pass.
  bool vanished = false;
  EXPECT_FALSE(trash.moveToTrash(root() / "never-there.jpg", &vanished).ok());
  EXPECT_TRUE(vanished);
}

struct FailureCase {
  const char* name;
  // The home trash, relative to the test's base folder.
  std::string homeTrash;
  // What the move into files/ answers; 0 lets it happen.
  int renameAnswer;
  // Whether the file is written before the attempt. It is also what must hold afterwards, since a
  // failed move may not take the file away.
  bool fileExists;
  // The message, with FILE and BASE standing for the file and the base folder.
  std::string message;
  // The errno that the error carries beside its message.
  int code;
  bool vanished;
};

// GoogleTest finds this by its name and signature and prints the case's name in messages, where it
// would otherwise dump the struct's bytes.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class TrashFailureTest : public FolderLibraryTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// The library counts a vanished file as deleted and anything else as a failed deletion, so a
// trash it cannot make must never read as a vanished file, whatever errno it ends with.
TEST_P(TrashFailureTest, AFailureSaysWhyKeepsItsErrnoAndLeavesTheFileInPlace) {
  const FailureCase& failure = GetParam();
  const fs::path file = root() / "a.jpg";
  // A plain file where a folder would be needed: making "blocker/Trash" below it fails with
  // ENOTDIR.
  ASSERT_TRUE(writeBytes(base_ / "blocker", "a file, not a folder"));
  if (failure.fileExists) {
    ASSERT_TRUE(writeBytes(file, "photo"));
  }
  const int answer = failure.renameAnswer;
  // The second argument is called for the move. This one touches no file and just answers an
  // errno, so EXDEV can be tested without a second filesystem.
  DesktopTrash trash(base_ / failure.homeTrash,
                     [answer](const fs::path&, const fs::path&) { return answer; });
  // Starts as the opposite of what is expected, so a call that leaves the flag untouched fails the
  // test in either direction.
  bool vanished = !failure.vanished;
  const base::Result<TrashedFile> moved = trash.moveToTrash(file, &vanished);
  ASSERT_FALSE(moved.ok());
  std::string expected = failure.message;
  // Both placeholders are four letters long, which is the 4 in the replace below. Only the first
  // occurrence of each is filled in.
  for (const auto& [name, path] : {std::pair{"FILE", file}, std::pair{"BASE", base_}}) {
    if (const auto at = expected.find(name); at != std::string::npos) {
      expected.replace(at, 4, path.string());
    }
  }
  EXPECT_EQ(moved.error().message(), expected);
  EXPECT_EQ(moved.error().code(), failure.code);
  EXPECT_EQ(vanished, failure.vanished);
  EXPECT_EQ(fs::exists(file), failure.fileExists);
  // A failed move must leave no info entry behind. With the trash behind a plain file, the info
  // folder does not exist and is_empty reports an error, which counts as nothing left behind too.
  std::error_code ignored;
  EXPECT_TRUE(fs::is_empty(base_ / failure.homeTrash / "info", ignored) || ignored);
}

// ENOENT from the move counts as vanished even though the first check found the file, because it
// can go in between. EXDEV and ENOTDIR say nothing about the file being gone, so those rows expect
// the flag to be false.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrashFailureTest,
    ::testing::Values(
        FailureCase{"neverThere", "Trash", 0, false,
                    std::string("cannot trash FILE: ") + std::strerror(ENOENT), ENOENT, true},
        FailureCase{"goneBeforeItsMove", "Trash", ENOENT, true,
                    std::string("cannot move FILE to the trash: ") + std::strerror(ENOENT), ENOENT,
                    true},
        FailureCase{"moveRefused", "Trash", EXDEV, true,
                    std::string("cannot move FILE to the trash: ") + std::strerror(EXDEV), EXDEV,
                    false},
        FailureCase{"homeTrashBehindAFile", "blocker/Trash", 0, true,
                    std::string("cannot create BASE/blocker/Trash: ") + std::strerror(ENOTDIR),
                    ENOTDIR, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(TrashTest, PuttingBackNeverReplacesAFileThatHasSinceAppeared) {
  const fs::path file = root() / "a.jpg";
  ASSERT_TRUE(writeBytes(file, "trashed"));
  DesktopTrash trash(dataHome() / "Trash");
  const auto moved = trash.moveToTrash(file);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // Takes the original path again, so putting the trashed file back would overwrite this one.
  ASSERT_TRUE(writeBytes(file, "new"));
  const base::Status restored = trash.restore(*moved);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(),
            "cannot put " + file.string() + " back: " + std::strerror(EEXIST));
  EXPECT_EQ(restored.error().code(), EEXIST);
  EXPECT_EQ(readBytes(file), "new");
  // The refusal must leave the trashed file and its info entry as they were, so that it can still
  // be put back once the path is free.
  EXPECT_EQ(readBytes(moved->trashed), "trashed");
  EXPECT_TRUE(fs::exists(moved->info));
}

struct VolumeCase {
  const char* name;
  // Prepares the volume's top folder.
  std::function<void(const fs::path& top)> prepare;
  // The trash chosen, relative to the top folder; "" for a refusal.
  std::string chosen;
};

// A user id other than the one running the tests. Giving a folder to it takes the right to change
// owners, so the cases that use it need a privileged run.
const uid_t kStranger = 4242;

// The mode is set by a separate chmod because the one given when a folder is made is narrowed by
// the umask. The owner changes last, and a failure there is recorded but only leaves this helper.
void folder(const fs::path& path, mode_t mode, uid_t owner = ::getuid()) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  if (owner != ::getuid()) {
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
}

class VolumeTrashTest : public FolderLibraryTest,
                        public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTrashTest, OnlyTrashesNoOtherUserControlsAreUsed) {
  const std::string uid = std::to_string(::getuid());
  const fs::path top = base_ / "volume";
  fs::create_directories(top);
  GetParam().prepare(top);
  // In the "nothingThere" case the volume is empty, yet the trash and its two subfolders must
  // exist afterwards, so this call makes what is missing as well as choosing.
  const auto trash = DesktopTrash::volumeTrash(top, true);
  std::string expected = GetParam().chosen;
  // For user 1000, ".Trash/UID" becomes ".Trash/1000".
  if (const auto at = expected.find("UID"); at != std::string::npos) expected.replace(at, 3, uid);
  if (expected.empty()) {
    ASSERT_FALSE(trash.ok()) << *trash;
    EXPECT_FALSE(trash.error().message().empty());
    return;
  }
  ASSERT_TRUE(trash.ok()) << trash.error().message();
  EXPECT_EQ(*trash, top / expected);
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link to a folder would fail the next check,
  // where stat would follow it and pass.
  ASSERT_EQ(::lstat(trash->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::getuid());
  EXPECT_TRUE(fs::is_directory(*trash / "files"));
  EXPECT_TRUE(fs::is_directory(*trash / "info"));
}

// The rows show the order of choice. A folder in the shared .Trash is taken if .Trash is a real
// folder with the sticky bit and the user's folder in it is not someone else's. Otherwise
// .Trash-UID is used, and if that is a link or has another owner the volume is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeTrashTest,
    ::testing::Values(
        VolumeCase{"nothingThere", [](const fs::path&) {}, ".Trash-UID"},
        VolumeCase{"ownTrash",
                   [](const fs::path& top) {
                     folder(top / (".Trash-" + std::to_string(::getuid())), 0700);
                   },
                   ".Trash-UID"},
        VolumeCase{"ownTrashIsALink",
                   [](const fs::path& top) {
                     folder(top / "elsewhere", 0700);
                     fs::create_directory_symlink(top / "elsewhere",
                                                  top / (".Trash-" + std::to_string(::getuid())));
                   },
                   ""},
        VolumeCase{"ownTrashMadeByAnotherUser",
                   [](const fs::path& top) {
                     // Mode 0777 lets everyone write here, so ownership alone is the reason for
                     // the refusal.
                     folder(top / (".Trash-" + std::to_string(::getuid())), 0777, kStranger);
                   },
                   ""},
        VolumeCase{"sharedStickyTrash", [](const fs::path& top) { folder(top / ".Trash", 01777); },
                   ".Trash/UID"},
        VolumeCase{"sharedTrashWithoutStickyBit",
                   [](const fs::path& top) { folder(top / ".Trash", 0777); }, ".Trash-UID"},
        VolumeCase{"sharedTrashIsALink",
                   [](const fs::path& top) {
                     // The link's target has the right mode, so being a link is all that rules
                     // this .Trash out.
                     folder(top / "sticky", 01777);
                     fs::create_directory_symlink(top / "sticky", top / ".Trash");
                   },
                   ".Trash-UID"},
        VolumeCase{"ourFolderInTheSharedTrashIsAnotherUsers",
                   [](const fs::path& top) {
                     // The shared folder itself qualifies here. Only the subfolder with our id
                     // belongs to another user, which leads to the fallback and not to a refusal.
                     folder(top / ".Trash", 01777);
                     folder(top / ".Trash" / std::to_string(::getuid()), 0700, kStranger);
                   },
                   ".Trash-UID"}),
    [](const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.name; });

TEST_F(TrashTest, ANewVolumeTrashIsOwnerOnly) {
  const fs::path top = base_ / "volume";
  fs::create_directories(top);
  const auto trash = DesktopTrash::volumeTrash(top, true);
  ASSERT_TRUE(trash.ok()) << trash.error().message();
  for (const fs::path& made : {*trash, *trash / "files", *trash / "info"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so an extra one of those fails the check too.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
}

TEST_F(TrashTest, EntriesWhoseFileNeverArrivedAreRemovedOnceSettledOrWhenEmpty) {
  const fs::path trash = dataHome() / "Trash";
  // Makes one trash entry: its info file, with the trashed file beside it if withFile is set.
  // Settled dates the info file back an hour, and written false leaves it empty.
  const auto entry = [&](const std::string& name, bool withFile, bool settled,
                         bool written = true) {
    const fs::path info = trash / "info" / (name + ".trashinfo");
    ASSERT_TRUE(writeBytes(info, written ? "[Trash Info]\nPath=/x/" + name + "\n" : ""));
    if (withFile) {
      ASSERT_TRUE(writeBytes(trash / "files" / name, "photo"));
    }
    if (settled) {
      // The order is access time, then modification time. This has to come after the content is
      // written, because writing would set the modification time to now again.
      const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, info.c_str(), old, 0), 0);
    }
  };
  entry("orphan.jpg", false, true);
  entry("kept.jpg", true, true);
  // A fresh info file without its file may belong to a move that is still under way, since the
  // entry is written before the file arrives. It must therefore stay.
  entry("in-flight.jpg", false, false);
  // Killed between claiming the name and writing it: no need to wait for it to settle.
  entry("claimed.jpg", false, false, false);
  // Empty but with its file: no orphan, whoever wrote it.
  entry("claimed-and-moved.jpg", true, false, false);
  ::chmod(trash.c_str(), 0700);
  ::chmod((trash / "info").c_str(), 0700);
  DesktopTrash(trash).removeOrphanedEntries(root());
  // Of the five entries only two may go: the one that is settled and lacks its file, and the one
  // that is empty and lacks its file. Having the file keeps an entry whatever its age or content.
  EXPECT_FALSE(fs::exists(trash / "info" / "orphan.jpg.trashinfo"));
  EXPECT_TRUE(fs::exists(trash / "info" / "kept.jpg.trashinfo"));
  EXPECT_TRUE(fs::exists(trash / "files" / "kept.jpg"));
  EXPECT_TRUE(fs::exists(trash / "info" / "in-flight.jpg.trashinfo"));
  EXPECT_FALSE(fs::exists(trash / "info" / "claimed.jpg.trashinfo"));
  EXPECT_TRUE(fs::exists(trash / "info" / "claimed-and-moved.jpg.trashinfo"));
}

struct BeneathCase {
  const char* name;
  std::string relative;
  // The folder expected open, relative to the root; nothing for a refusal.
  std::optional<std::string> opened;
  // The errno of a refusal; a link on the way may answer either.
  std::set<int> errors;
};

void PrintTo(const BeneathCase& beneath, std::ostream* out) { *out << beneath.name; }

// The bool chooses between resolution by the kernel and a walk component by component. Both must
// give the same answers, so the seven cases run as fourteen tests.
class FolderBeneathTest : public FolderLibraryTest,
                          public ::testing::WithParamInterface<std::tuple<BeneathCase, bool>> {};

TEST_P(FolderBeneathTest, OnlyRealFoldersBelowTheRootAreOpened) {
  const auto& [beneath, kernelResolution] = GetParam();
  fs::create_directories(root() / "Camera/2023");
  fs::create_directories(base_ / "outside/2023");
  fs::create_directory_symlink(base_ / "outside", root() / "link");
  // Unlike the link above, this one stays inside the root. It must be refused all the same: what
  // counts is that a link is met, not where it leads.
  fs::create_directory_symlink(root() / "Camera/2023", root() / "Camera/inner");
  ASSERT_TRUE(writeBytes(root() / "file", "not a folder"));
  const base::unique_fd rootFd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(rootFd);
  // Starts at a value that is no errno, so the later check for 0 shows that success sets it too.
  int error = -1;
  const base::unique_fd opened =
      openFolderBeneath(rootFd.get(), beneath.relative, error, kernelResolution);
  if (!beneath.opened) {
    EXPECT_FALSE(opened);
    // On failure this prints the errno that came back, as the set may allow more than one.
    EXPECT_TRUE(beneath.errors.contains(error)) << std::strerror(error);
    return;
  }
  ASSERT_TRUE(opened) << std::strerror(error);
  EXPECT_EQ(error, 0);
  struct stat got {
  }, want{};
  ASSERT_EQ(::fstat(opened.get(), &got), 0);
  ASSERT_EQ(::stat((root() / *beneath.opened).c_str(), &want), 0);
  // A descriptor does not tell its path, so the folder is recognised by its inode number. That is
  // enough here because the folders compared lie under the same root.
  EXPECT_EQ(got.st_ino, want.st_ino);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderBeneathTest,
    ::testing::Combine(
        ::testing::Values(BeneathCase{"theRootItself", "", "", {}},
                          BeneathCase{"nestedFolders", "Camera/2023", "Camera/2023", {}},
                          BeneathCase{"aLinkOnTheWay", "link/2023", std::nullopt, {ELOOP, ENOTDIR}},
                          BeneathCase{
                              "aLinkAtTheEnd", "Camera/inner", std::nullopt, {ELOOP, ENOTDIR}},
                          BeneathCase{"aFileOnTheWay", "file/x", std::nullopt, {ENOTDIR}},
                          BeneathCase{"aMissingFolder", "gone/x", std::nullopt, {ENOENT}},
                          BeneathCase{"aWayOut", "../Photos", std::nullopt, {EXDEV}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<BeneathCase, bool>>& info) {
      // The suffix keeps the two runs of a case apart: "aWayOut" gives "aWayOutByTheKernel" and
      // "aWayOutComponentWise".
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "ByTheKernel" : "ComponentWise");
    });

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
