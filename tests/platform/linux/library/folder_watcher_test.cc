// What inotify's events are boiled down to: which folders to look at again, and when the
// whole tree must be walked.
#include "platform/linux/library/folder_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a watcher over a root holding folders A and B, with nothing pending. The folders
// and old.jpg are made before the first watch, so their creation is never reported as a change.
class FolderWatcherTest : public FolderLibraryTest {
 protected:
  void SetUp() override {
    FolderLibraryTest::SetUp();
    fs::create_directories(root() / "A");
    fs::create_directories(root() / "B");
    ASSERT_TRUE(writeBytes(root() / "A" / "old.jpg", "x"));
    WatchTrouble trouble = WatchTrouble::kNone;
    watcher_ = FolderWatcher::create(root(), trouble);
    ASSERT_NE(watcher_, nullptr);
    // Watches are renewed as a set: every folder named between beginRewatch and endRewatch is
    // watched, and one left out is dropped. The last test in this file relies on that.
    watcher_->beginRewatch();
    // An inotify watch covers one folder and not those below it, so each gets its own call. Paths
    // are relative to the root, which is itself the empty string.
    for (const char* folder : {"", "A", "B"}) ASSERT_TRUE(watcher_->watch(folder));
    watcher_->endRewatch();
  }

  // Runs the change and then reads the events in the same thread. No waiting is needed, since
  // inotify has queued an event by the time the call that caused it returns.
  PendingChanges after(const std::function<void()>& change) {
    change();
    PendingChanges pending;
    watcher_->drain(pending);
    return pending;
  }

  std::unique_ptr<FolderWatcher> watcher_;
};

struct EventCase {
  const char* name;
  std::function<void(const fs::path& root)> change;
  std::set<std::string> folders;
  // Filled when something already in a folder was deleted, moved, replaced or had its attributes
  // changed. A newly written file puts its folder in the other set only. Where the whole tree is
  // asked for, both sets are expected empty.
  std::set<std::string> removalFolders;
  bool wholeTree;
};

class FolderWatcherEventTest : public FolderWatcherTest,
                               public ::testing::WithParamInterface<EventCase> {};

TEST_P(FolderWatcherEventTest, SaysWhereToLookAgain) {
  const EventCase& c = GetParam();
  const PendingChanges pending = after([&] { c.change(root()); });
  EXPECT_EQ(pending.folders, c.folders);
  EXPECT_EQ(pending.removalFolders, c.removalFolders);
  EXPECT_EQ(pending.wholeTree, c.wholeTree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderWatcherEventTest,
    ::testing::Values(
        EventCase{"created",
                  [](const fs::path& r) { writeBytes(r / "B" / "new.jpg", "x"); },
                  {"B"},
                  {},
                  false},
        EventCase{"createdAtTheRoot",
                  [](const fs::path& r) { writeBytes(r / "top.jpg", "x"); },
                  {""},
                  {},
                  false},
        EventCase{"deleted",
                  [](const fs::path& r) { fs::remove(r / "A" / "old.jpg"); },
                  {"A"},
                  {"A"},
                  false},
        EventCase{"movedBetweenFolders",
                  [](const fs::path& r) { fs::rename(r / "A" / "old.jpg", r / "B" / "old.jpg"); },
                  {"A", "B"},
                  {"A", "B"},
                  false},
        EventCase{"attributes",
                  [](const fs::path& r) { fs::permissions(r / "A" / "old.jpg", fs::perms::none); },
                  {"A"},
                  {"A"},
                  false},
        EventCase{"hiddenFilesAreNoAssets",
                  [](const fs::path& r) { writeBytes(r / "A" / ".partial", "x"); },
                  {},
                  {},
                  false},
        EventCase{"aHiddenTemporaryRenamedIntoPlace",
                  [](const fs::path& r) {
                    // Writing the hidden name reports nothing by itself. The rename onto old.jpg
                    // is what counts, and because it replaces an existing file, A is expected in
                    // both sets.
                    writeBytes(r / "A" / ".old.jpg.tmp", "y");
                    fs::rename(r / "A" / ".old.jpg.tmp", r / "A" / "old.jpg");
                  },
                  {"A"},
                  {"A"},
                  false},
        EventCase{
            "folderMade", [](const fs::path& r) { fs::create_directory(r / "C"); }, {}, {}, true},
        EventCase{
            "folderRenamed", [](const fs::path& r) { fs::rename(r / "B", r / "D"); }, {}, {}, true},
        EventCase{"folderRemoved", [](const fs::path& r) { fs::remove(r / "B"); }, {}, {}, true}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

TEST_F(FolderWatcherTest, EventsTheKernelDroppedAskForTheWholeTree) {
  // More events than the kernel queues (fs.inotify.max_queued_events), none read meanwhile.
  std::size_t limit = 16384;
  // If the file cannot be opened, the extraction leaves limit at 16384.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // A test with a larger queue would have to create more than 100000 files.
  if (limit > 100000) GTEST_SKIP() << "the kernel queues " << limit << " events";
  const PendingChanges pending = after([&] {
    // The loop makes limit + 1 files, one more than the queue holds even at a single event each.
    // Every file has its own name because inotify merges identical events that follow one another.
    for (std::size_t i = 0; i <= limit; ++i) {
      const fs::path file = root() / "B" / std::to_string(i);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  });
  EXPECT_TRUE(watcher_->overflowed());
  EXPECT_TRUE(pending.wholeTree);
}

TEST_F(FolderWatcherTest, AFolderNoLongerMetInAWalkIsNoLongerWatched) {
  watcher_->beginRewatch();
  ASSERT_TRUE(watcher_->watch(""));
  ASSERT_TRUE(watcher_->watch("A"));
  watcher_->endRewatch();
  // The same write reports B in the "created" case above, so an empty result here comes from the
  // second walk having left B out.
  const PendingChanges pending = after([&] { writeBytes(root() / "B" / "new.jpg", "x"); });
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
