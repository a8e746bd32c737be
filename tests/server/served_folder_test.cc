#include "server/served_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fakes/fake_platform.h"

namespace dd::server {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << bytes;
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
  return bytes;
}

// A cache with a file, a folder, and every kind of thing that is not a file of its own.
class ServedFolderTest : public ::testing::Test {
 protected:
  ServedFolderTest() : root_(fs::canonical(temp_.path())) {
    writeFile(root_ / "cache/a.jpg", "inside");
    writeFile(root_ / "cache/sub/b.jpg", "below");
    writeFile(root_ / "outside/secret.txt", "secret");
    fs::create_symlink(root_ / "outside/secret.txt", root_ / "cache/out.jpg");
    fs::create_symlink(root_ / "cache/a.jpg", root_ / "cache/in.jpg");
    fs::create_symlink(root_ / "outside", root_ / "cache/outdir");
    fs::create_symlink(root_ / "cache/sub", root_ / "cache/subdir");
    ::mkfifo((root_ / "cache/fifo.jpg").c_str(), 0600);
  }

  testing::TempFolder temp_;
  fs::path root_;
};

TEST_F(ServedFolderTest, OpensOnlyRegularFilesBeneathWithoutLinks) {
  const struct {
    const char* relative;
    const char* expected;  // the contents, or "refused"
  } cases[] = {
      {"a.jpg", "inside"},
      {"sub/b.jpg", "below"},
      {"out.jpg", "refused"},
      {"in.jpg", "refused"},  // a link is refused wherever it points
      {"outdir/secret.txt", "refused"},
      {"subdir/b.jpg", "refused"},
      {"fifo.jpg", "refused"},  // and the open does not wait for a writer
      {"sub", "refused"},
      {"missing.jpg", "refused"},
      {"../outside/secret.txt", "refused"},
      {"sub/../a.jpg", "refused"},
  };
  base::unique_fd folder(::open((root_ / "cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (Resolution resolution : {Resolution::kBest, Resolution::kSegmentWalk}) {
    for (const auto& c : cases) {
      base::unique_fd file = openBeneath(folder.get(), c.relative, resolution);
      EXPECT_EQ(file ? readAll(file.get()) : "refused", c.expected)
          << c.relative << (resolution == Resolution::kBest ? " (best)" : " (walk)");
    }
  }
}

TEST_F(ServedFolderTest, AFolderMustBeARealFolderOfOurs) {
  const auto opens = [](const fs::path& path, ServedFolder::Owner owner) {
    return ServedFolder::open(path, owner).ok();
  };
  EXPECT_TRUE(opens(root_ / "cache", ServedFolder::Owner::kThisUser));
  fs::create_symlink("/", root_ / "root-link");
  const base::Result<ServedFolder> link =
      ServedFolder::open(root_ / "root-link", ServedFolder::Owner::kThisUser);
  ASSERT_FALSE(link.ok());
  EXPECT_NE(link.error().message().find("not a folder"), std::string::npos)
      << link.error().message();
  EXPECT_FALSE(opens(root_ / "cache/a.jpg", ServedFolder::Owner::kThisUser));
  EXPECT_FALSE(opens(root_ / "missing", ServedFolder::Owner::kThisUser));
  if (::geteuid() != 0) {
    EXPECT_FALSE(opens("/", ServedFolder::Owner::kThisUser));
  } else {
    ASSERT_EQ(::chown((root_ / "outside").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(opens(root_ / "outside", ServedFolder::Owner::kThisUser));
    EXPECT_TRUE(opens(root_ / "outside", ServedFolder::Owner::kAnyone));
  }
  // The folders above it may be links: the container may live behind one.
  fs::create_symlink(root_, root_ / "linked-root");
  base::Result<ServedFolder> linked =
      ServedFolder::open(root_ / "linked-root/cache", ServedFolder::Owner::kThisUser);
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->realPath(), root_ / "cache");
}

TEST_F(ServedFolderTest, FollowsACacheMadeAgainButNotALinkPutInItsPlace) {
  base::Result<ServedFolder> folder =
      ServedFolder::open(root_ / "cache", ServedFolder::Owner::kThisUser);
  ASSERT_TRUE(folder.ok());
  fs::rename(root_ / "cache", root_ / "old-cache");
  writeFile(root_ / "cache/new.jpg", "new");
  base::unique_fd made = folder->openFile("new.jpg");
  ASSERT_TRUE(made);
  EXPECT_EQ(readAll(made.get()), "new");

  fs::rename(root_ / "cache", root_ / "newer-cache");
  fs::create_symlink(root_ / "outside", root_ / "cache");
  EXPECT_FALSE(folder->openFile("secret.txt"));
  EXPECT_TRUE(folder->openFile("new.jpg")) << "the folder held stays the one it was";
}

// A link swapped in for a file while files are opened: every open gives the file or nothing,
// never what the link points to.
TEST_F(ServedFolderTest, ALinkSwappedInIsNeverFollowed) {
  base::Result<ServedFolder> folder =
      ServedFolder::open(root_ / "cache", ServedFolder::Owner::kThisUser);
  ASSERT_TRUE(folder.ok());
  const fs::path target = root_ / "cache/x.jpg";
  const fs::path link = root_ / "cache/x.link";
  const fs::path regular = root_ / "cache/x.regular";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      fs::create_symlink(root_ / "outside/secret.txt", link);
      fs::rename(link, target);
      writeFile(regular, "inside");
      fs::rename(regular, target);
    }
  });
  for (int i = 0; i < 4000; ++i) {
    base::unique_fd file = folder->openFile("x.jpg");
    if (!file) continue;
    ASSERT_EQ(readAll(file.get()), "inside");
  }
  done = true;
  swapper.join();
  // The swapper always leaves the regular file in place, and that one opens: what was refused
  // above was the link, not the name.
  base::unique_fd last = folder->openFile("x.jpg");
  ASSERT_TRUE(last);
  EXPECT_EQ(readAll(last.get()), "inside");
}

}  // namespace
}  // namespace dd::server
