/*
 * Checks the list of kept keys: how updates change it, how it is stored as lines in kept.txt, and
 * what happens when that file is damaged, changed from outside or cannot be written. Calls go
 * through the store queue, and a test reads an answer once the queue has run it. The fixture gives
 * KeptList a write function that can be told to fail and a report function that collects messages.
 * Tests compare three views that should agree after a successful write: the answer, a later read,
 * and the file, which a second KeptList can read as after a restart. While writes fail, the list
 * in memory is ahead of the file and later updates build on it.
 */
#include "storage/kept_list.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include "storage/atomic_file.h"
#include "storage/store_fixture.h"

namespace dd::storage {
namespace {

using bridge::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Keys = std::vector<std::string>;

class KeptListTest : public testing::StoreFixture {
 protected:
  std::filesystem::path keptFile() const { return supportFolder() / "kept.txt"; }

  Json getKept() {
    return call([&](const bridge::CallPtr& c) { kept_.getKept(c); });
  }
  Json updateKept(Json options) {
    return call([&](const bridge::CallPtr& c) { kept_.updateKept(c); }, std::move(options));
  }
  // Files in the support folder other than kept.txt.
  std::vector<std::filesystem::path> otherFiles() const {
    // Shows what a write leaves beside the list: temporary files, or damaged files that were moved
    // aside.
    std::vector<std::filesystem::path> others;
    for (const auto& entry : std::filesystem::directory_iterator(supportFolder())) {
      if (entry.path().filename() != "kept.txt") others.push_back(entry.path());
    }
    return others;
  }

  // The real write, or a failure while failWrites_ is set, as a full disk would give.
  bool write(const std::filesystem::path& path, std::string_view text) const {
    // The flag is tested first, so a simulated failure touches nothing on disk and the old file
    // stays as it was.
    return !failWrites_ && replaceFileAtomically(path, text);
  }
  // What a new run would read from the file.
  Keys readAfterRestart() {
    // A new object shares nothing in memory with kept_, so its answer shows what really reached
    // the disk. It is a local, which works because call() has its answer before this returns.
    KeptList restarted(fake_.environment, *storeQueue_);
    return call([&](const bridge::CallPtr& c) { restarted.getKept(c); })["keys"].get<Keys>();
  }

  // This flag and reports_ are declared before kept_, whose callbacks use them through `this`, so
  // they are built before it and destroyed after it.
  bool failWrites_ = false;
  std::vector<std::string> reports_;
  KeptList kept_{fake_.environment, *storeQueue_,
                 [this](const std::filesystem::path& path, std::string_view text) {
                   return write(path, text);
                 },
                 [this](const std::string& line) { reports_.push_back(line); }};
};

TEST_F(KeptListTest, NoFileReadsAsEmptyAndFirstUpdateCreatesIt) {
  EXPECT_EQ(getKept(), (Json{{"keys", Json::array()}, {"sharedCopy", false}}));
  EXPECT_FALSE(std::filesystem::exists(keptFile()));
  // Even an update that changes nothing writes the file, whereas the read above left none behind.
  EXPECT_EQ(updateKept(Json::object())["keys"], Json::array());
  EXPECT_TRUE(std::filesystem::exists(keptFile()));
  EXPECT_EQ(readFile(keptFile()), "");
}

struct UpdateCase {
  const char* name;
  // No value means that there is no file at all, which is a different start from an empty file.
  std::optional<std::string> fileBefore;
  Json options;
  Keys answer;
  std::string fileAfter;
};

class KeptUpdateTest : public KeptListTest, public ::testing::WithParamInterface<UpdateCase> {};

// The file is compared byte for byte: keys are joined by a single line feed, with none at the end,
// so an empty list is an empty file.
TEST_P(KeptUpdateTest, AnswersTheListAndWritesItsNormalForm) {
  const UpdateCase& c = GetParam();
  if (c.fileBefore) writeFile(keptFile(), *c.fileBefore);
  const Json answer = updateKept(c.options);
  EXPECT_EQ(answer["keys"].get<Keys>(), c.answer);
  EXPECT_EQ(answer["sharedCopy"], false);
  EXPECT_EQ(readFile(keptFile()), c.fileAfter);
}

// The same visible text in two encodings. The list treats them as one key, though their bytes
// differ.
const std::string kPrecomposed = "caf\xC3\xA9";     // é as U+00E9
const std::string kDecomposed = "cafe\xCC\x81";     // e + U+0301
const std::string kLineSeparator = "\xE2\x80\xA8";  // U+2028
const std::string kNextLine = "\xC2\x85";           // U+0085
const std::string kNoBreakSpace = "\xC2\xA0";       // U+00A0, a space separator

// The order within one update is clear, then remove, then add. From "a\nb", removing and adding
// "a" first leaves b and then appends a, giving "b\na"; adding before removing would lose the key.
// An option of the wrong type, or an array holding one number, counts as absent as a whole: adding
// "c" and 7 adds neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptUpdateTest,
    ::testing::Values(
        UpdateCase{"AddDropsRepeatsAndEmpty",
                   std::nullopt,
                   {{"add", {"a", "b", "a", ""}}},
                   {"a", "b"},
                   "a\nb"},
        UpdateCase{"RemoveThenAddMovesToEnd",
                   "a\nb",
                   {{"remove", {"a"}}, {"add", {"a"}}},
                   {"b", "a"},
                   "b\na"},
        UpdateCase{"ClearWithAdd", "a\nb", {{"clear", true}, {"add", {"x"}}}, {"x"}, "x"},
        UpdateCase{"ClearAlone", "a\nb", {{"clear", true}}, {}, ""},
        UpdateCase{"ClearWithRemove", "a\nb", {{"clear", true}, {"remove", {"a"}}}, {}, ""},
        UpdateCase{
            "NoOptionsNormalisesTheFile", "  a \r\n\r\nb\na\n", Json::object(), {"a", "b"}, "a\nb"},
        UpdateCase{
            "AddWithANumberCountsAsEmpty", "a\nb", {{"add", Json{"c", 7}}}, {"a", "b"}, "a\nb"},
        UpdateCase{"RemoveWithANumberCountsAsEmpty",
                   "a\nb",
                   {{"remove", Json{"a", 7}}},
                   {"a", "b"},
                   "a\nb"},
        UpdateCase{"AddAsAStringCountsAsEmpty", "", {{"add", "a"}}, {}, ""},
        UpdateCase{"ClearOfAnotherKindIsFalse", "a", {{"clear", 1}}, {"a"}, "a"},
        UpdateCase{"EveryUnicodeNewlineSeparates",
                   "a\x0B"
                   "b\x0C"
                   "c\r"
                   "d" +
                       kNextLine + "e" + kLineSeparator + "f\xE2\x80\xA9g",
                   Json::object(),
                   {"a", "b", "c", "d", "e", "f", "g"},
                   "a\nb\nc\nd\ne\nf\ng"},
        UpdateCase{"UnicodeSpaceAndTabsAreTrimmed",
                   "\t" + kNoBreakSpace + "a" + kNoBreakSpace +
                       "\t\n\xE3\x80\x80"
                       "b",
                   Json::object(),
                   {"a", "b"},
                   "a\nb"},
        UpdateCase{"InnerSpaceStays", "a  b\n", Json::object(), {"a  b"}, "a  b"},
        UpdateCase{"CanonicallyEquivalentKeysAreOne",
                   kPrecomposed + "\n" + kDecomposed,
                   {{"add", {kDecomposed}}},
                   {kPrecomposed},
                   kPrecomposed},
        UpdateCase{"RemoveMatchesCanonicalEquivalent",
                   kPrecomposed + "\nz",
                   {{"remove", {kDecomposed}}},
                   {"z"},
                   "z"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OddKey {
  const char* name;
  std::string key;
  bool kept;  // else refused: the file could not give it back as sent
};

// GoogleTest finds this by its name and uses it to print the parameter, so messages show the case
// name instead of the raw bytes of the key.
void PrintTo(const OddKey& c, std::ostream* out) { *out << c.name; }

class KeptOddKeyTest : public KeptListTest, public ::testing::WithParamInterface<OddKey> {};

// The answer is the list a later read, or a restart, gives; removing the key sent removes it.
TEST_P(KeptOddKeyTest, AnswerIsWhatIsReadBackAndRemoveOfTheSameInputRemovesIt) {
  const OddKey& c = GetParam();
  const Keys added = updateKept({{"add", {"before", c.key, "after"}}})["keys"].get<Keys>();
  // A refused key is dropped alone: its neighbours "before" and "after" are still added, in order.
  const Keys expected = c.kept ? Keys{"before", c.key, "after"} : Keys{"before", "after"};
  EXPECT_EQ(added, expected);
  EXPECT_EQ(getKept()["keys"].get<Keys>(), added);
  EXPECT_EQ(readAfterRestart(), added);

  const Keys removed = updateKept({{"remove", {c.key}}})["keys"].get<Keys>();
  // Holds for both kinds of key. A kept one is taken out, and a refused one was never in the list,
  // so removing it must not disturb the others, for instance by matching a trimmed form.
  EXPECT_EQ(removed, (Keys{"before", "after"}));
  EXPECT_EQ(getKept()["keys"].get<Keys>(), removed);
  EXPECT_EQ(readAfterRestart(), removed);
}

// Refused keys are those that reading would split, trim or fail to decode. "a\nb" would come back
// as two keys and " padded " as "padded", so the answer would differ from the next read.
// Whitespace inside a key survives, as does a NUL, whose string needs an explicit length because
// the literal would otherwise end there.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeptOddKeyTest,
    ::testing::Values(OddKey{"LineFeed", "a\nb", false}, OddKey{"TrailingLineFeed", "k\n", false},
                      OddKey{"CarriageReturnLineFeed", "a\r\nb", false},
                      OddKey{"CarriageReturn", "a\rb", false}, OddKey{"VerticalTab", "a\vb", false},
                      OddKey{"FormFeed", "a\fb", false},
                      OddKey{"NextLine", "a" + kNextLine + "b", false},
                      OddKey{"LineSeparator", "x" + kLineSeparator + "y", false},
                      OddKey{"ParagraphSeparator", "x\xE2\x80\xA9y", false},
                      OddKey{"Padded", " padded ", false}, OddKey{"LeadingTab", "\tk", false},
                      OddKey{"TrailingNoBreakSpace", "k" + kNoBreakSpace, false},
                      OddKey{"LeadingIdeographicSpace", "\xE3\x80\x80k", false},
                      OddKey{"OnlySpaces", "   ", false},
                      // Would make the whole file unreadable, and so every other key lost.
                      OddKey{"NotUtf8",
                             "a\xFF"
                             "b",
                             false},
                      OddKey{"InnerSpace", "a b", true}, OddKey{"InnerTab", "a\tb", true},
                      OddKey{"Decomposed", kDecomposed, true},
                      OddKey{"ZeroWidthSpaceIsNoWhiteSpace", "\xE2\x80\x8Bk", true},
                      OddKey{"Nul", std::string("a\0b", 3), true}, OddKey{"Quotes", "\"q\"", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The new content is written beside the file and then put in its place, so no temporary file may
// remain in the folder afterwards.
TEST_F(KeptListTest, FileIsReplacedWholeWithoutTemporaryLeftovers) {
  writeFile(keptFile(), "old");
  updateKept({{"add", {"new"}}});
  EXPECT_EQ(readFile(keptFile()), "old\nnew");
  EXPECT_THAT(otherFiles(), IsEmpty());
}

TEST_F(KeptListTest, TemporariesOfKilledWritesGoWithTheNextWrite) {
  namespace fs = std::filesystem;
  const fs::path folder = supportFolder();
  fs::create_directories(folder);
  // An hour to either side of now puts each file clearly before or after the coming write,
  // whatever the resolution of the file system's clock.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
  // One file planted in the folder, and whether the next write should delete it. Deletion needs
  // the exact name pattern, a regular file and an age older than the write.
  struct Leftover {
    const char* name;
    bool symlink;
    fs::file_time_type modified;
    bool removed;
  };
  const Leftover leftovers[] = {
      {".kept.txt.tmp-a1B2c3", false, past, true},
      {".kept.txt.tmp-Zz9yX8", false, past, true},
      // Newer than the write: another writer's, still in use.
      {".kept.txt.tmp-inuse1", false, future, false},
      // Not ours by name, or a link to something that is not ours.
      {".kept.txt.tmp-", false, past, false},
      {".other.txt.tmp-a1B2c3", false, past, false},
      {"kept.txt.tmp-a1B2c3", false, past, false},
      {".kept.txt.tmp-link00", true, past, false},
  };
  writeFile(folder / "target", "someone else's");
  for (const Leftover& l : leftovers) {
    // The time is set on regular files alone: last_write_time follows links, so on the link it
    // would change the target instead.
    if (l.symlink) {
      fs::create_symlink(folder / "target", folder / l.name);
    } else {
      writeFile(folder / l.name, "half a list");
      fs::last_write_time(folder / l.name, l.modified);
    }
  }
  // Reading does not clean up; writing does.
  getKept();
  // is_symlink looks at the name itself while exists follows a link, so together they also notice
  // a link whose target has gone.
  for (const Leftover& l : leftovers)
    EXPECT_TRUE(fs::is_symlink(folder / l.name) || fs::exists(folder / l.name)) << l.name;
  updateKept({{"add", {"k"}}});
  for (const Leftover& l : leftovers) {
    EXPECT_EQ(!fs::is_symlink(folder / l.name) && !fs::exists(folder / l.name), l.removed)
        << l.name;
  }
  EXPECT_EQ(readFile(folder / "target"), "someone else's");
  EXPECT_EQ(readFile(keptFile()), "k");
}

// A file that is not UTF-8 reads as empty, as before, but the next write keeps its bytes.
TEST_F(KeptListTest, UnreadableFileIsMovedAsideNotOverwritten) {
  // Run with and without clear, because a clear does not need the old content and could easily
  // skip the step that saves the damaged bytes.
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "with clear" : "without clear");
    // Starts the second round without the file moved aside in the first, so that exactly one is
    // expected again.
    std::filesystem::remove_all(supportFolder());
    const std::string damaged = "a\n\xFF\xFE\nb";
    writeFile(keptFile(), damaged);
    EXPECT_THAT(getKept()["keys"].get<Keys>(), IsEmpty());

    Json options = {{"add", {"x"}}};
    if (clear) options["clear"] = true;
    EXPECT_THAT(updateKept(options)["keys"].get<Keys>(), ElementsAre("x"));
    EXPECT_EQ(readFile(keptFile()), "x");
    const auto others = otherFiles();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_THAT(others[0].filename().string(), ::testing::StartsWith("kept.txt.unreadable-"));
    EXPECT_EQ(readFile(others[0]), damaged);

    // A readable file is never moved aside.
    updateKept({{"add", {"y"}}});
    // The file found by this update was the readable "x" written just before, so the count stays
    // at one.
    EXPECT_EQ(otherFiles().size(), 1u);
  }
}

TEST_F(KeptListTest, TwoUnreadableFilesInOneSecondBothSurvive) {
  // The literal is in two pieces because a hex escape takes in all hex digits that follow: "\xFF1"
  // would be one escape, too large for a char.
  writeFile(keptFile(),
            "\xFF"
            "1");
  // An update without options is enough: it finds the file unreadable, moves it aside and writes
  // an empty list in its place. The second round must then choose a different name, or the first
  // file's bytes would be replaced.
  updateKept(Json::object());
  writeFile(keptFile(),
            "\xFF"
            "2");
  updateKept(Json::object());
  std::vector<std::string> kept;
  for (const auto& path : otherFiles()) kept.push_back(readFile(path));
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre("\xFF"
                                                    "1",
                                                    "\xFF"
                                                    "2"));
}

// A folder named kept.txt cannot be read as a list, so it is moved aside whole, with what is
// inside it, and the new file takes its name.
TEST_F(KeptListTest, AFolderWhereTheFileShouldBeIsNotDestroyed) {
  std::filesystem::create_directories(keptFile() / "inner");
  EXPECT_THAT(updateKept({{"add", {"x"}}})["keys"].get<Keys>(), ElementsAre("x"));
  EXPECT_EQ(readFile(keptFile()), "x");
  ASSERT_EQ(otherFiles().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(otherFiles()[0] / "inner"));
}

// A file-size limit makes writes fail as a full disk does, also for root.
class FileSizeLimit {
 public:
  // Lowers the soft limit and leaves the hard one, so the destructor can raise it again without
  // privileges. The limit applies to the whole process, so the object should live no longer than
  // the writes it is meant to stop.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write fails with EFBIG and the code under test sees an ordinary error.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back before the handler does, so no write can meet the low limit while the
    // signal is deadly again.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(KeptListTest, AFullDiskKeepsTheListInMemoryUntilAWriteFits) {
  writeFile(keptFile(), "a");
  {
    // The old content is 1 byte; the new list needs 30: "a", a line feed and a key of 28. It
    // cannot fit into 4, so the replacement fails part way.
    FileSizeLimit limit(4);
    EXPECT_THAT(updateKept({{"add", {"a long key that does not fit"}}})["keys"].get<Keys>(),
                ElementsAre("a", "a long key that does not fit"));
    // The failure hits the temporary file, not kept.txt, so the old list is intact and the
    // half-written copy has been cleaned up.
    EXPECT_EQ(readFile(keptFile()), "a");
    EXPECT_THAT(otherFiles(), IsEmpty());
    EXPECT_THAT(getKept()["keys"].get<Keys>(), ElementsAre("a", "a long key that does not fit"));
  }
  // The limit ended with the block, so this write stores the key that failed earlier together with
  // the new one.
  EXPECT_THAT(updateKept({{"add", {"b"}}})["keys"].get<Keys>(),
              ElementsAre("a", "a long key that does not fit", "b"));
  EXPECT_EQ(readFile(keptFile()), "a\na long key that does not fit\nb");
}

TEST_F(KeptListTest, AFailedWriteIsKeptForTheRunAndSavedByTheNextWriteThatWorks) {
  // The flag is shared and atomic, so it can be fetched once and read later from outside the store
  // queue.
  const auto unsaved = kept_.unsavedFlag();
  updateKept({{"add", {"a"}}});
  EXPECT_FALSE(unsaved->load());
  failWrites_ = true;
  EXPECT_THAT(updateKept({{"add", {"k"}}})["keys"].get<Keys>(), ElementsAre("a", "k"));
  // What the page reports as "Not saved yet".
  EXPECT_TRUE(unsaved->load());
  EXPECT_THAT(getKept()["keys"].get<Keys>(), ElementsAre("a", "k"));
  // Later updates start from the unsaved list, not from the file.
  EXPECT_THAT(updateKept({{"remove", {"a"}}, {"add", {"m"}}})["keys"].get<Keys>(),
              ElementsAre("k", "m"));
  // Two updates have failed by now, and the file still holds the list of the last write that
  // worked.
  EXPECT_EQ(readFile(keptFile()), "a");
  ASSERT_EQ(reports_.size(), 1u);  // once, however many writes fail
  EXPECT_THAT(reports_[0], HasSubstr("cannot be written"));

  failWrites_ = false;
  // Reads do not write.
  EXPECT_THAT(getKept()["keys"].get<Keys>(), ElementsAre("k", "m"));
  EXPECT_EQ(readFile(keptFile()), "a");
  // No options are needed to save: the update starts from the unsaved list in memory and writes
  // it.
  EXPECT_THAT(updateKept(Json::object())["keys"].get<Keys>(), ElementsAre("k", "m"));
  EXPECT_EQ(readFile(keptFile()), "k\nm");
  EXPECT_THAT(readAfterRestart(), ElementsAre("k", "m"));
  EXPECT_FALSE(unsaved->load());
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_THAT(reports_[1], HasSubstr("written again"));
  updateKept({{"add", {"n"}}});
  // Reports mark a change of state, failing or working again, so one more good write adds none.
  EXPECT_EQ(reports_.size(), 2u);

  // A clear that cannot be written empties the list all the same.
  failWrites_ = true;
  EXPECT_THAT(updateKept({{"clear", true}})["keys"].get<Keys>(), IsEmpty());
  EXPECT_THAT(getKept()["keys"].get<Keys>(), IsEmpty());
  // Memory and file now disagree completely: the list is empty while the file still has three
  // keys.
  EXPECT_EQ(readFile(keptFile()), "k\nm\nn");
  failWrites_ = false;
  updateKept({{"add", {"z"}}});
  // Had this update started from the file, it would have written "k\nm\nn\nz"; the cleared list in
  // memory wins.
  EXPECT_EQ(readFile(keptFile()), "z");
  // The failed clear gave the third report and this successful write the fourth.
  EXPECT_EQ(reports_.size(), 4u);
}

// The list in memory from one update may serve the next only while the file is the one that
// update wrote: every kind of outside change is read.
TEST_F(KeptListTest, OutsideChangesBetweenUpdatesAreRead) {
  struct Case {
    const char* what;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*change)(const std::filesystem::path& file);
    Keys answer;  // of an update adding "z" after the change
  };
  const std::vector<Case> cases = {
      {"edited in place, longer",
       [](const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << "\nc"; },
       {"a", "b", "c", "z"}},
      {"replaced by another file of the same size",
       [](const std::filesystem::path& file) {
         const auto other = file.parent_path() / "other.txt";
         // Three bytes, like the "a\nb" it replaces, so comparing sizes would miss the change; the
         // rename puts a different file under the name.
         std::ofstream(other, std::ios::binary) << "x\ny";
         std::filesystem::rename(other, file);
       },
       {"x", "y", "z"}},
      {"rewritten in place with the same size and another time",
       [](const std::filesystem::path& file) {
         // Opened for reading and writing, so the file is not truncated and the first byte alone
         // changes: "a\nb" becomes "q\nb".
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "q";
         // Sets a fixed time long past, since a rewrite this soon after the update might otherwise
         // carry the same timestamp on a coarse clock.
         const timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       {"q", "b", "z"}},
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, {"z"}},
      {"made unreadable",
       [](const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << "\xff"; },
       {"z"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(supportFolder());
    // A new list for each case, so nothing remembered from the case before can take part in the
    // answer.
    KeptList kept(fake_.environment, *storeQueue_);
    auto update = [&](Json options) {
      return call([&](const bridge::CallPtr& cp) { kept.updateKept(cp); }, std::move(options));
    };
    // Leaves the file as "a\nb" and the same list in memory, the starting point that each change
    // then makes out of date.
    update({{"clear", true}, {"add", {"a", "b"}}});
    c.change(keptFile());
    EXPECT_EQ(update({{"add", {"z"}}})["keys"].get<Keys>(), c.answer) << c.what;
    EXPECT_EQ(call([&](const bridge::CallPtr& cp) { kept.getKept(cp); })["keys"].get<Keys>(),
              c.answer)
        << c.what;
  }
}

// Updates that follow each other reuse what the one before left; the file must still hold
// exactly the answered list after every one of them.
TEST_F(KeptListTest, EveryUpdateInARowLeavesTheFileOfItsAnswer) {
  // Mixes steps that can extend the previous text with steps that cannot: repeated keys, removals,
  // a removal of a missing key, a clear, and " g", which is refused for its leading space and
  // leaves the list as it was.
  const std::vector<Json> steps = {
      {{"add", {"a"}}},
      {{"add", {"b", "a", "c"}}},
      {{"remove", {"a"}}},
      {{"add", {"a", "d"}}},
      {{"remove", {"x"}}, {"add", {"e"}}},
      {{"clear", true}},
      {{"add", {"f"}}},
      {{"add", {" g"}}},
      {{"add", {"h"}}},
      {{"remove", {"f", "g", "h"}}},
      {{"add", {"i"}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Keys answer = updateKept(steps[i])["keys"].get<Keys>();
    std::string joined;
    // Builds the expected file from the answer, with a separator before each key but the first; an
    // empty answer gives an empty string.
    for (std::size_t k = 0; k < answer.size(); ++k) joined += (k ? "\n" : "") + answer[k];
    EXPECT_EQ(readFile(keptFile()), joined) << "after step " << i;
    EXPECT_EQ(getKept()["keys"].get<Keys>(), *parseKeptFile(joined)) << "after step " << i;
  }
}

// What the wire receives: the text of the same answer built as a tree.
TEST_F(KeptListTest, TextAnswersAreTheDumpsOfTheirTrees) {
  const std::string cafe = "caf\xC3\xA9";
  updateKept({{"add", {"a", "\"q\"", cafe}}});
  std::optional<std::string> text;
  // Each answer overwrites the last, so the text must be checked before the next call is made.
  auto record = [&](std::optional<std::string> answer) { text = std::move(answer); };
  kept_.updateKept(bridge::makeTextCall("updateKept", Json{{"add", {"z\tw", "\\"}}}, record));
  // The call is answered on the store queue; waiting for it to go idle makes sure that text is set
  // before it is read here.
  storeQueue_->waitUntilIdleForTesting();
  // The keys hold a tab, a backslash and quotes, which JSON must escape, and an é, which dump()
  // leaves as UTF-8. The comparison is of exact text, so spacing and member order count too.
  EXPECT_EQ(text,
            (Json{{"keys", {"a", "\"q\"", cafe, "z\tw", "\\"}}, {"sharedCopy", false}}).dump());
  kept_.getKept(bridge::makeTextCall("getKept", Json::object(), record));
  storeQueue_->waitUntilIdleForTesting();
  EXPECT_EQ(text,
            (Json{{"keys", {"a", "\"q\"", cafe, "z\tw", "\\"}}, {"sharedCopy", false}}).dump());
  // Adds to a list whose text has already been answered twice; the new key must appear at the end
  // and the earlier ones stay escaped as before.
  kept_.updateKept(bridge::makeTextCall("updateKept", Json{{"add", {"b"}}}, record));
  storeQueue_->waitUntilIdleForTesting();
  EXPECT_EQ(
      text,
      (Json{{"keys", {"a", "\"q\"", cafe, "z\tw", "\\", "b"}}, {"sharedCopy", false}}).dump());
}

TEST_F(KeptListTest, AFileInPlaceOfAFolderOnTheWayIsLeftAlone) {
  std::filesystem::create_directories(folder_.path());
  // Library is on the way to the support folder, so with a regular file there the folder cannot be
  // made and the write fails. The list then lives in memory, as with a full disk.
  writeFile(folder_.path() / "Library", "not a folder");
  EXPECT_THAT(updateKept({{"add", {"b"}}})["keys"].get<Keys>(), ElementsAre("b"));
  EXPECT_THAT(getKept()["keys"].get<Keys>(), ElementsAre("b"));
  EXPECT_EQ(readFile(folder_.path() / "Library"), "not a folder");
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(KeptListTest, CallsFromSeveralThreadsApplyInArrivalOrder) {
  std::mutex order;
  std::vector<std::string> issued;
  // Held by pointer so that a capture keeps its address when the vector grows while its call is
  // still waiting.
  std::vector<std::unique_ptr<testing::CallCapture>> captures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        // Held across both the call and the note of its key, so `issued` has the same order as the
        // queue. Without it, two threads could queue in one order and record in the other. It also
        // guards the two vectors.
        std::lock_guard lock(order);
        captures.push_back(std::make_unique<testing::CallCapture>(Json{{"add", {key}}}));
        kept_.updateKept(captures.back()->call());
        issued.push_back(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Joining the threads shows that the calls were made, not that they were answered; the queue
  // must drain before the results are read.
  storeQueue_->waitUntilIdleForTesting();
  EXPECT_EQ(getKept()["keys"].get<Keys>(), issued);
  // Each answer shows the list as it was after that call, in order.
  for (std::size_t i = 0; i < captures.size(); ++i) {
    // The 100 keys all differ, so each call adds exactly one: the first answer has 1 key and the
    // last has 100.
    EXPECT_EQ(captures[i]->result()["keys"].size(), i + 1);
  }
}

TEST(ParseKeptFile, NotUtf8IsNothing) {
  // Covers a byte that cannot occur in UTF-8, a lead byte with its continuation missing, and two
  // sequences of the right shape that the standard forbids.
  for (const std::string bytes :
       {"\xFF", "a\xC3", "\xED\xA0\x80" /* a surrogate */, "\xC0\xAF" /* overlong */}) {
    EXPECT_EQ(parseKeptFile(bytes), std::nullopt) << ::testing::PrintToString(bytes);
  }
  // An empty file is a readable list of no keys, distinct from nullopt, which makes the next write
  // move the file aside.
  EXPECT_EQ(parseKeptFile(""), Keys{});
  EXPECT_EQ(parseKeptFile(std::string("a\0b", 3)), Keys{std::string("a\0b", 3)});
}

}  // namespace
}  // namespace dd::storage
