/*
 * Checks where the app's folders lie under the home folder, and that asking for one also creates
 * it. The parameterised suite runs the same tests for each row of kFolders, calling the row's
 * function on a fake environment rooted in a temporary folder. A folder that cannot be created
 * still yields its path, without an exception. The rest of the tests cover how the two cache
 * folders relate and the form and values of sha256Hex.
 */
#include "storage/folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_environment.h"
#include "fakes/fake_platform.h"

namespace dd::storage {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
  const char* name;
  // The function under test, held as a plain pointer so that one set of tests serves all the
  // folders.
  fs::path (*locate)(const platform::Environment&);
  fs::path relative;  // under the home folder
};

const FolderCase kFolders[] = {
    {"appSupport", appSupportDir, "Library/Application Support/Quillmere"},
    {"thumbs", thumbsCacheDir, "Library/Caches/thumbs2"},
    {"videoPreview", videoCacheDir, "Library/Caches/video_preview"},
};

// Makes missing parents first, since an ofstream creates a file but not the folders above it.
void writeFile(const fs::path& file, const std::string& contents) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

class FolderTest : public ::testing::TestWithParam<FolderCase> {
 protected:
  fs::path locate() const { return GetParam().locate(environment_); }
  fs::path expected() const { return root_.path() / GetParam().relative; }

  testing::TempFolder root_;
  // Reads root_ in its initialiser, so it must stay declared after it.
  testing::FakeEnvironment environment_{root_.path()};
};

TEST_P(FolderTest, FirstCallCreatesTheFolderWithItsParents) {
  // Guards the test itself: if the fixture had made Library already, the checks below would not
  // show that locate() creates the parents.
  ASSERT_FALSE(fs::exists(root_.path() / "Library"));
  const fs::path folder = locate();
  EXPECT_EQ(folder, expected());
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_P(FolderTest, LaterCallsGiveTheSamePathAndKeepTheContents) {
  const fs::path first = locate();
  writeFile(first / "kept", "data");
  EXPECT_EQ(locate(), first);
  EXPECT_TRUE(fs::exists(first / "kept"));
}

// The path must not be remembered as already created: a user or a cleaner may delete a cache
// folder while the program runs.
TEST_P(FolderTest, RecreatesTheFolderAfterItWasRemoved) {
  const fs::path folder = locate();
  fs::remove_all(folder);
  ASSERT_FALSE(fs::exists(folder));
  EXPECT_EQ(locate(), folder);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_P(FolderTest, CreationFailureStillGivesThePath) {
  struct Blocker {
    const char* name;
    fs::path relative;  // a regular file put where a folder must go
  };
  // The first row blocks the last path component while its parents exist; the second blocks
  // Library, so nothing below it can be made.
  const Blocker blockers[] = {
      {"the folder itself", GetParam().relative},
      {"a parent", "Library"},
  };
  for (const auto& blocker : blockers) {
    SCOPED_TRACE(blocker.name);
    // Clears the row before, whether it left Library as a folder or as a regular file.
    fs::remove_all(root_.path() / "Library");
    writeFile(root_.path() / blocker.relative, "in the way");
    fs::path folder;
    EXPECT_NO_THROW(folder = locate());
    EXPECT_EQ(folder, expected());
    // Creating the folder must not remove the file in its way, even though the returned path is
    // then unusable as a folder.
    EXPECT_TRUE(fs::is_regular_file(root_.path() / blocker.relative));
  }
}

TEST_P(FolderTest, WithoutStandardFoldersUsesTheHomeFolderNotTheWorkingDirectory) {
  environment_.setNoStandardDirectories(true);
  const fs::path folder = locate();
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_EQ(folder, expected());
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_P(FolderTest, ConcurrentFirstCallsAllSucceed) {
  // Thumbnail and export work ask for their folders from several threads at once.
  std::vector<fs::path> paths(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own element of a vector that no longer grows, so the results need no
    // lock. The jthreads join when the block ends, before the paths are read.
    for (auto& path : paths) threads.emplace_back([&] { path = locate(); });
  }
  for (const auto& path : paths) EXPECT_EQ(path, expected());
  EXPECT_TRUE(fs::is_directory(expected()));
}

// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Folders, FolderTest, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CacheFoldersTest, AreSiblingsInTheCachesFolder) {
  testing::TempFolder root;
  testing::FakeEnvironment environment(root.path());
  const fs::path thumbs = thumbsCacheDir(environment);
  const fs::path videos = videoCacheDir(environment);
  EXPECT_NE(thumbs, videos);
  EXPECT_EQ(thumbs.parent_path(), root.path() / "Library" / "Caches");
  EXPECT_EQ(videos.parent_path(), thumbs.parent_path());
}

TEST(Sha256HexTest, MatchesKnownDigests) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {"A", "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"},
      // "é" as its two UTF-8 bytes.
      {"\xc3\xa9", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},
      // The bytes after an embedded NUL count too.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(sha256Hex(c.text), c.digest);
  }
}

TEST(Sha256HexTest, IsAlways64LowercaseHexDigits) {
  // The inputs include a text of 1 MiB and three bytes that are not valid UTF-8, one of them NUL;
  // the explicit length keeps that NUL in the string.
  for (const auto& text :
       {std::string("ph://X/L0/001"), std::string(1 << 20, 'z'), std::string("\xff\xfe\x00", 3)}) {
    const std::string hex = sha256Hex(text);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << hex;
  }
}

}  // namespace
}  // namespace dd::storage
