/*
 * Runs FolderCacheKeeper over two real folders with a hand-driven clock and checks which files it
 * removes, in what order, and what it remembers between runs. A test lays out files with chosen
 * ages, starts a keeper with a byte budget, reports uses and writes to it, then looks at the disk
 * and at the keeper's own order and totals. The keeper works in the background, so a test waits
 * until it is idle before looking. Time moves only when a test advances the clock, which
 * successive keepers share.
 */
#include "platform/linux/files/folder_cache_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/manual_clock.h"
#include "fakes/temp_folder.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

class FolderCacheKeeperTest : public ::testing::Test {
 protected:
  FolderCacheKeeperTest() {
    fs::create_directories(thumbs_);
    fs::create_directories(previews_);
  }

  // Returns once the first scan is finished, so a test can ask for order and usage right away.
  std::unique_ptr<FolderCacheKeeper> start(std::uintmax_t budget) {
    FolderCacheKeeperOptions options;
    options.folders = {thumbs_, previews_};
    options.indexFile = index_;
    options.budgetBytes = budget;
    options.clock = clock_;
    auto keeper = std::make_unique<FolderCacheKeeper>(std::move(options));
    keeper->waitUntilIdleForTesting();
    return keeper;
  }

  // A file of `size` bytes last modified `age` before the clock's start.
  static fs::path put(const fs::path& file, std::size_t size, seconds age = seconds(0)) {
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    // Must follow the write, which would itself set the time to now. The stream is a temporary,
    // closed by the end of the line above.
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(ManualClockStart() - age));
    return file;
  }
  static std::chrono::system_clock::time_point ManualClockStart() {
    return testing::ManualClock::kStart;
  }

  // Made through the keeper, as a render writes its file.
  static fs::path write(FolderCacheKeeper& keeper, const fs::path& file, std::size_t size) {
    keeper.beginWriting(file);
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    // Called after the stream is closed, so the file has its full size by then. The wait below
    // lets any sweep this sets off finish before the test looks at the disk.
    keeper.endWriting(file);
    keeper.waitUntilIdleForTesting();
    return file;
  }

  // A missing file reads as an empty string.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void clearFolders() {
    for (const fs::path& folder : {thumbs_, previews_}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    // Without this, the next keeper would take up the order of use left by the last one.
    fs::remove(index_);
  }

  testing::TempFolder folder_;
  // The two folder names and their order in start() also appear in the index text that the damaged
  // index test writes by hand.
  const fs::path thumbs_ = folder_.path() / "thumbs2";
  const fs::path previews_ = folder_.path() / "video_preview";
  const fs::path index_ = folder_.path() / "cache-index";
  const std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
};

TEST_F(FolderCacheKeeperTest, TheFilesUsedLongestAgoGoFirstAcrossTheFolders) {
  const fs::path a = put(thumbs_ / "a.jpg", 300, std::chrono::hours(3));
  const fs::path b = put(previews_ / "b.mov", 300, std::chrono::hours(2));
  const fs::path c = put(thumbs_ / "c.jpg", 300, std::chrono::hours(1));
  // Files being written by their owners: never counted, never removed, however old.
  const fs::path partial = put(thumbs_ / ".d.jpg.tmp-Ab12Cd", 5000, std::chrono::hours(10));
  const fs::path export_ = put(previews_ / "0F8C-TEMPORARY.tmp", 5000, std::chrono::hours(10));
  auto keeper = start(1000);
  // The two 5000-byte files would break the budget of 1000 on their own if they counted.
  EXPECT_EQ(keeper->usageForTesting().files, 3u);
  EXPECT_EQ(keeper->usageForTesting().bytes, 900u);
  EXPECT_EQ(keeper->orderForTesting(), (std::vector<fs::path>{a, b, c})) << "by file times";

  // Used again: the newest now.
  keeper->noteAnswered(a);
  keeper->waitUntilIdleForTesting();
  clock_->advance(minutes(2));
  // Four files of 300 make 1200; removing b alone gives 900, exactly the 90% mark. The file a has
  // the oldest time on disk but stays, because noteAnswered moved it to the end of the order.
  const fs::path d = write(*keeper, previews_ / "d.mov", 300);
  // Over 1000: down to 90% of it, the oldest first.
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(keeper->orderForTesting(), (std::vector<fs::path>{c, a, d}));
  EXPECT_EQ(keeper->usageForTesting().bytes, 900u);

  clock_->advance(minutes(2));
  const fs::path e = write(*keeper, thumbs_ / "e.jpg", 300);
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(keeper->orderForTesting(), (std::vector<fs::path>{a, d, e}));
  for (const fs::path& kept : {a, d, e, partial, export_}) EXPECT_TRUE(fs::exists(kept)) << kept;

  // A file its owner replaced counts at its new size; one its owner removed no more.
  clock_->advance(minutes(2));
  write(*keeper, a, 100);
  fs::remove(d);
  keeper->noteRemoved(d);
  keeper->waitUntilIdleForTesting();
  EXPECT_EQ(keeper->orderForTesting(), (std::vector<fs::path>{e, a}));
  // What is left is e with 300 and a with its new 100.
  EXPECT_EQ(keeper->usageForTesting().bytes, 400u);
}

TEST_F(FolderCacheKeeperTest, AFileBeingWrittenOrAnsweredInTheLastMinuteStays) {
  using Use = void (*)(FolderCacheKeeper&, const fs::path&, testing::ManualClock&);
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and get all they need as
    // arguments.
    Use use;
    seconds then;  // from the use to the sweep
    bool stays;
    bool writing = false;  // a write still going
  } cases[] = {
      {"being written", [](auto& k, const auto& f, auto&) { k.beginWriting(f); }, minutes(10), true,
       true},
      {"answered 59 s before", [](auto& k, const auto& f, auto&) { k.noteAnswered(f); },
       seconds(59), true},
      {"answered 61 s before", [](auto& k, const auto& f, auto&) { k.noteAnswered(f); },
       seconds(61), false},
      {"written 59 s before",
       [](auto& k, const auto& f, auto&) {
         k.beginWriting(f);
         k.endWriting(f);
       },
       seconds(59), true},
      {"written 61 s before",
       [](auto& k, const auto& f, auto&) {
         k.beginWriting(f);
         k.endWriting(f);
       },
       seconds(61), false},
      {"answered twice, the last 30 s before",
       [](auto& k, const auto& f, auto& clock) {
         // The first answer is 70 s old at the sweep, the second 30 s: the last use is what
         // counts.
         k.noteAnswered(f);
         clock.advance(seconds(40));
         k.noteAnswered(f);
       },
       seconds(30), true},
      {"two writes, one still going",
       [](auto& k, const auto& f, auto&) {
         // Two begins and one end leave one write open, so writes to a file have to be counted; a
         // simple flag would be cleared too early.
         k.beginWriting(f);
         k.beginWriting(f);
         k.endWriting(f);
       },
       minutes(10), true, true},
  };
  for (const auto& c : cases) {
    clearFolders();
    const fs::path old = put(thumbs_ / "old.jpg", 300, std::chrono::hours(1));
    // Each case puts 600 bytes against a budget of 500. If old.jpg is in use, both files stay and
    // the total remains over the budget: protection comes before the limit.
    auto keeper = start(500);
    c.use(*keeper, old, *clock_);
    keeper->waitUntilIdleForTesting();
    clock_->advance(c.then);
    // Over the budget with the newest file: the old one is the one to go, unless in use.
    write(*keeper, previews_ / "new.mov", 300);
    EXPECT_EQ(fs::exists(old), c.stays) << c.name;
    EXPECT_TRUE(fs::exists(previews_ / "new.mov")) << c.name << ": written just now";
    if (c.stays) {
      // Its use over, the next sweep takes the oldest file: this one, unless the write that
      // ended just now made it newer than the other.
      clock_->advance(minutes(1));
      if (c.writing) keeper->endWriting(old);
      clock_->advance(minutes(2));
      // Three files make 700 bytes; losing one of the 300-byte files gives 400, below the 450 to
      // reach, so exactly one of the two older files goes.
      write(*keeper, previews_ / "newer.mov", 100);
      EXPECT_EQ(fs::exists(old), c.writing) << c.name;
      EXPECT_EQ(fs::exists(previews_ / "new.mov"), !c.writing) << c.name;
    }
  }
}

TEST_F(FolderCacheKeeperTest, TheOrderOfUseSurvivesARestart) {
  const fs::path a = put(thumbs_ / "a.jpg", 100, std::chrono::hours(3));
  const fs::path b = put(thumbs_ / "b.jpg", 100, std::chrono::hours(2));
  const fs::path c = put(previews_ / "c.mov", 100, std::chrono::hours(1));
  // A budget of 1 MiB, far above the few hundred bytes here, so no sweep disturbs the order.
  auto keeper = start(1 << 20);
  keeper->noteAnswered(a);
  // Destroying the keeper writes the index. Nothing waits after noteAnswered, so the use just
  // reported has to be taken in before that.
  keeper.reset();
  ASSERT_TRUE(fs::exists(index_));

  // While the program was not running: one file gone, one new.
  fs::remove(b);
  const fs::path d = put(thumbs_ / "d.jpg", 100, minutes(30));
  keeper = start(1 << 20);
  // By last use, c is an hour before the clock's start, d half an hour, and a was answered at the
  // start itself.
  EXPECT_EQ(keeper->orderForTesting(), (std::vector<fs::path>{c, d, a}))
      << "the index for the files it knows, the file times for the others";
  EXPECT_EQ(keeper->usageForTesting().bytes, 300u);
  keeper.reset();
  EXPECT_NE(read(index_).find("d.jpg"), std::string::npos) << "written again with the new file";
}

TEST_F(FolderCacheKeeperTest, ADamagedIndexIsRebuiltFromTheFileTimes) {
  const fs::path a = put(thumbs_ / "a.jpg", 100, std::chrono::hours(3));
  const fs::path b = put(thumbs_ / "b.jpg", 100, std::chrono::hours(2));
  const fs::path c = put(previews_ / "c.mov", 100, std::chrono::hours(1));
  auto keeper = start(1 << 20);
  keeper->noteAnswered(a);
  keeper.reset();
  const std::string good = read(index_);
  // The intact index puts a last. The damaged ones below must give a, b, c instead, which shows
  // that nothing of them was used.
  ASSERT_EQ(start(1 << 20)->orderForTesting(), (std::vector<fs::path>{b, c, a}));
  const std::string withoutEnd = good.substr(0, good.rfind("end "));
  const std::string header = good.substr(0, good.find('\n') + 1);
  const std::string folders = "folder thumbs2\nfolder video_preview\n";

  // The index is a header line, one line per folder, entries of time, folder number and file name,
  // then "end" and the entry count. Each case breaks one rule, and the whole index is then
  // dropped: "cut short" still holds three good entries but lacks the end line, and cutting four
  // characters turns "end 3" into "en".
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"not an index", "PNG\x89 garbage\n"},
      {"cut short", withoutEnd},
      {"cut within a line", good.substr(0, good.size() - 4)},
      {"count disagrees", withoutEnd + "end 7\n"},
      {"an entry without a name", header + folders + "1767225600 0\nend 1\n"},
      {"an unknown folder number", header + folders + "1767225600 5 a.jpg\nend 1\n"},
      {"a time that is no number", header + folders + "soon 0 a.jpg\nend 1\n"},
      {"a name with a slash", header + folders + "1767225600 0 ../a.jpg\nend 1\n"},
      {"lines after the end", good + "1767225600 0 a.jpg\n"},
  };
  for (const auto& d : damaged) {
    std::ofstream(index_, std::ios::binary | std::ios::trunc) << d.text;
    keeper = start(1 << 20);
    EXPECT_EQ(keeper->orderForTesting(), (std::vector<fs::path>{a, b, c})) << d.name;
    // The keeper has to be gone before the index is read back.
    keeper.reset();
    EXPECT_EQ(read(index_).substr(0, header.size()), header) << d.name << ": written anew";
    EXPECT_TRUE(read(index_).ends_with("end 3\n")) << d.name;
  }
}

// The share is a twentieth: 20 GiB of disk gives 1 GiB, 40 GiB gives exactly 2, and 4 TiB is held
// at 2. An unknown, zero or negative size also gives 2 GiB.
TEST(DefaultCacheBudget, IsTheSmallerOfTwoGibibytesAndAShareOfTheDisk) {
  constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
  const struct {
    std::optional<std::int64_t> disk;
    std::uintmax_t budget;
  } cases[] = {
      {std::nullopt, 2 * kGiB},
      {0, 2 * kGiB},
      {-1, 2 * kGiB},
      {std::int64_t{20} * kGiB, kGiB},
      {std::int64_t{40} * kGiB, 2 * kGiB},
      {std::int64_t{4} << 40, 2 * kGiB},
  };
  for (const auto& c : cases) {
    // The -2 is just a label for the unknown size in a failure message; -1 is already a case of
    // its own.
    EXPECT_EQ(defaultCacheBudget(c.disk), c.budget) << (c.disk ? *c.disk : -2);
  }
}

}  // namespace
}  // namespace dd::platform::linux_desktop
