// What we write is this user's alone, whatever the process umask, and writing never changes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fakes/fake_platform.h"
#include "storage/atomic_file.h"

namespace dd::storage {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The umask as /proc tells it, without setting it to read it.
std::string processUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return line;
  return "no Umask line";
}

TEST(FileModes, FoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
  testing::TempFolder temp;
  fs::create_directory(temp.path() / "kept");
  fs::permissions(temp.path() / "kept", fs::perms(0755));
  ASSERT_TRUE(base::createPrivateFolders(temp.path() / "kept/a/b"));
  EXPECT_EQ(modeOf(temp.path() / "kept"), 0755u);
  EXPECT_EQ(modeOf(temp.path() / "kept/a"), 0700u);
  EXPECT_EQ(modeOf(temp.path() / "kept/a/b"), 0700u);
  EXPECT_TRUE(base::createPrivateFolders(temp.path() / "kept/a/b"));
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_FALSE(base::createPrivateFolders(temp.path() / "file"));
}

// Five threads replacing files at once, as the queues do: every file is 0600 and the process
// umask is what it was.
TEST(FileModes, ConcurrentReplacementsLeaveTheUmaskAlone) {
  testing::TempFolder temp;
  const std::string before = processUmask();
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const fs::path file = temp.path() / ("f" + std::to_string(t) + "-" + std::to_string(i));
        ASSERT_TRUE(replaceFileAtomically(file, "content"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(processUmask(), before);
  for (const auto& entry : fs::directory_iterator(temp.path()))
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
}

}  // namespace
}  // namespace dd::storage
