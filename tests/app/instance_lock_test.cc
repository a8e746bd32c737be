/*
 * Exercises the single-instance lock on real files in temporary folders. A path can be locked
 * directly with acquire, or through acquireInFolder, which may place the lock in a runtime folder
 * instead. Both return null on refusal and report through out-parameters: the words of the current
 * holder and, for the second call, the path of the fallback lock. Several tests preset those
 * parameters to "stale" so that a call which leaves them untouched is noticed. A lock lasts as
 * long as the returned object, so resets and scopes decide who can take it next.
 */
#include "app/instance_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fakes/fake_platform.h"

namespace dd::app {
namespace {

using ::testing::HasSubstr;

TEST(InstanceLockTest, OneHolderAtATimeAndTheSecondIsToldWhichOne) {
  testing::TempFolder temp;
  // The two folders do not exist in the fresh temporary folder, so success below also shows that
  // missing parents are created.
  const auto file = temp.path() / "Library" / "Preferences" / "dedodurur.lock";
  std::string holder;
  std::unique_ptr<InstanceLock> first = InstanceLock::acquire(file, holder);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holder, "");
  first->describe("http://127.0.0.1:8741/");

  // A lock is held by an open file, so a second open in this process is refused like another
  // process would be.
  EXPECT_EQ(InstanceLock::acquire(file, holder), nullptr);
  // The first holder is this very process, so its own number is what the refused call must report,
  // next to the address given to describe.
  EXPECT_THAT(holder, HasSubstr("process " + std::to_string(::getpid())));
  EXPECT_THAT(holder, HasSubstr("http://127.0.0.1:8741/"));
  // The words form one line, without a line break even at the end.
  EXPECT_EQ(holder.find('\n'), std::string::npos);
  EXPECT_EQ(InstanceLock::processOf(holder), ::getpid());

  // Let go, however the holder ends: the next one gets it.
  first.reset();
  // `holder` still carries the words of the refused call, so finding it empty afterwards shows
  // that success clears it.
  std::unique_ptr<InstanceLock> second = InstanceLock::acquire(file, holder);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(holder, "");
}

// What a holder says is read back only as a process number: other words name no process.
TEST(InstanceLockTest, AHoldersProcessIsReadOnlyFromItsOwnWords) {
  // The number ends at the comma or at the end of the text, and what follows a comma does not
  // matter: both forms give 42.
  EXPECT_EQ(InstanceLock::processOf("process 42, at http://127.0.0.1:1"), 42);
  EXPECT_EQ(InstanceLock::processOf("process 42"), 42);
  // The match is anchored at the first character, so a leading space is refused too. The
  // twenty-digit number is beyond a signed 64-bit integer (about 9.2e18) and must give nothing
  // rather than a wrapped or clamped value.
  const std::string refused[] = {"",
                                 "process ",
                                 "process x1",
                                 "a process that has not said which",
                                 "process ../42",
                                 "process 12345678901234567890",
                                 " process 42"};
  for (const std::string& holder : refused)
    EXPECT_EQ(InstanceLock::processOf(holder), std::nullopt) << holder;
}

TEST(InstanceLockTest, ALockFileThatCannotBeOpenedIsNoHolder) {
  testing::TempFolder temp;
  // A link where the file should be is never followed.
  std::filesystem::create_symlink(temp.path() / "elsewhere", temp.path() / "dedodurur.lock");
  std::string holder = "stale";
  // Null with an empty holder means the lock could not be opened; null with words means somebody
  // has it. A caller can tell the two apart only by `holder`.
  EXPECT_EQ(InstanceLock::acquire(temp.path() / "dedodurur.lock", holder), nullptr);
  EXPECT_EQ(holder, "");
  // The link dangles, so opening through it with creation would have made its target. The missing
  // target shows that this did not happen.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "elsewhere"));
}

namespace fs = std::filesystem;

// A preferences folder that cannot hold the lock, even for root: a file stands where one of
// its folders should be.
fs::path unusableFolder(const fs::path& base, const std::string& name) {
  // The unnamed stream closes at the end of this statement, so the file exists before the path
  // through it is returned. Calling again with the same name just rewrites the file.
  std::ofstream(base / (name + "-file")) << "not a folder";
  return base / (name + "-file") / "Library" / "Preferences";
}

// Gathered in a set because a directory iterator gives its entries in no particular order.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(InstanceLockTest, AFolderThatCannotHoldTheLockHasItHeldInTheRuntimeFolder) {
  testing::TempFolder temp;
  const fs::path runtime = temp.path() / "runtime";
  fs::create_directory(runtime);
  const fs::path folder = unusableFolder(temp.path(), "readonly");
  std::string holder;
  fs::path fallback;
  std::unique_ptr<InstanceLock> first =
      InstanceLock::acquireInFolder(folder, "dedodurur.lock", runtime, holder, fallback);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(fallback.parent_path(), runtime);
  // The stem and extension of the lock name are kept around 64 hex digits, which differ between
  // preferences folders so that their locks can share one runtime folder.
  EXPECT_THAT(fallback.filename().string(),
              ::testing::MatchesRegex("dedodurur-[0-9a-f]{64}\\.lock"));
  first->describe("http://127.0.0.1:8741/");

  // Another spelling of the same folder meets the same lock.
  const fs::path spelledOtherwise =
      temp.path() / "." / "readonly-file" / "Library" / "." / "Preferences";
  fs::path second;
  EXPECT_EQ(
      InstanceLock::acquireInFolder(spelledOtherwise, "dedodurur.lock", runtime, holder, second),
      nullptr);
  EXPECT_THAT(holder, HasSubstr("http://127.0.0.1:8741/"));
  // A refusal reports no fallback path, although the lock that refused lies in the runtime folder.
  EXPECT_TRUE(second.empty());

  // Another folder is another lock.
  fs::path other;
  std::unique_ptr<InstanceLock> elsewhere = InstanceLock::acquireInFolder(
      unusableFolder(temp.path(), "other"), "dedodurur.lock", runtime, holder, other);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_NE(other, fallback);
  // Exactly two names: the refused attempt with the other spelling left no third file.
  EXPECT_EQ(namesIn(runtime),
            (std::set<std::string>{fallback.filename().string(), other.filename().string()}));
}

TEST(InstanceLockTest, AFolderThatHoldsTheLockLeavesTheRuntimeFolderAlone) {
  testing::TempFolder temp;
  const fs::path runtime = temp.path() / "runtime";
  fs::create_directory(runtime);
  const fs::path folder = temp.path() / "Library" / "Preferences";
  std::string holder;
  fs::path fallback = "stale";
  std::unique_ptr<InstanceLock> lock =
      InstanceLock::acquireInFolder(folder, "dedodurur.lock", runtime, holder, fallback);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(fallback.empty());
  EXPECT_TRUE(fs::is_regular_file(folder / "dedodurur.lock"));
  EXPECT_TRUE(fs::is_empty(runtime));

  // Held there by another, the second program is refused rather than sent elsewhere.
  EXPECT_EQ(InstanceLock::acquireInFolder(folder, "dedodurur.lock", runtime, holder, fallback),
            nullptr);
  // describe was not called in this test, so the process number is recorded by taking the lock
  // itself.
  EXPECT_THAT(holder, HasSubstr("process " + std::to_string(::getpid())));
  EXPECT_TRUE(fallback.empty());
  EXPECT_TRUE(fs::is_empty(runtime));
}

TEST(InstanceLockTest, NoRuntimeFolderOfOursMeansNoLock) {
  testing::TempFolder temp;
  fs::create_directory(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  std::ofstream(temp.path() / "plain") << "a file";
  // None of these is an absolute path to a real folder, and the preferences folder is unusable in
  // each round, so no place for a lock remains.
  const struct {
    const char* name;
    fs::path runtime;
  } cases[] = {
      {"unset", {}},
      {"relative", "runtime"},
      {"missing", temp.path() / "missing"},
      {"a link to a folder", temp.path() / "link"},
      {"a file", temp.path() / "plain"},
  };
  for (const auto& given : cases) {
    std::string holder = "stale";
    fs::path fallback = "stale";
    EXPECT_EQ(InstanceLock::acquireInFolder(unusableFolder(temp.path(), "prefs"), "dedodurur.lock",
                                            given.runtime, holder, fallback),
              nullptr)
        << given.name;
    EXPECT_EQ(holder, "") << given.name;
    EXPECT_TRUE(fallback.empty()) << given.name;
  }
  // The target of the link stays empty, so the lock was not made through the link either.
  EXPECT_TRUE(fs::is_empty(temp.path() / "real"));
}

}  // namespace
}  // namespace dd::app
