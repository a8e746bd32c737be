/*
 * Exercises the SQLite-backed preferences store against real files in a temporary folder. The
 * usual pattern is to write through one store, close it, reopen the same path and compare, so that
 * values are read back from disk rather than from memory. An in-memory fake supplies the expected
 * reads, and small helpers plant damaged files, freeze folders or mount a tiny disk. Because one
 * user at a time may hold the file, a store is closed before the next one or a direct SQLite
 * connection opens it. The crash tests put the writer in a forked child and judge what it left
 * behind from the parent.
 */
#include "platform/linux/sqlite/sqlite_preferences_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/fake_preferences_store.h"
#include "platform/retrying_preferences_store.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using dd::testing::FakePreferencesStore;
using dd::testing::TempFolder;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Value = FakePreferencesStore::Value;
using Strings = std::vector<std::string>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A file that cannot be opened gives an empty string, not an error, so a caller that depends on
// the contents has to check for that itself.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file, but does not create missing folders; tests that plant a file before any
// store has run create the folder first.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same bytes on each run, since the output of mt19937 is fixed by the
// standard, so a failure with random contents can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Whether `name` is "preferences.sqlite3.damaged-YYYYMMDDTHHMMSSZ", perhaps with "-N" after.
bool isDamagedCopyName(std::string_view name) {
  constexpr std::string_view kPrefix = "preferences.sqlite3.damaged-";
  constexpr std::string_view kStamp = "ddddddddTddddddZ";  // d: a digit
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < kStamp.size()) return false;
  // Compares position by position: where the pattern has 'd' a digit is required, elsewhere the
  // exact character. The length check above keeps name[i] in range.
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kStamp[i] == 'd' ? !digit : name[i] != kStamp[i]) return false;
  }
  name.remove_prefix(kStamp.size());
  if (name.empty()) return true;
  // What is left must be '-' and at least one digit. After the stamp, "-12" passes, "-" alone
  // fails on its size, and "-wal" fails at 'w', which is how side files stay out of the count.
  return name.size() > 1 && name[0] == '-' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The files in `folder` that the store moved aside, main files only (no side files).
std::vector<fs::path> damagedCopies(const fs::path& folder) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (isDamagedCopyName(entry.path().filename().string())) copies.push_back(entry.path());
  }
  // Directory iteration has no defined order, so sorting makes the result the same from run to
  // run.
  std::sort(copies.begin(), copies.end());
  return copies;
}

// What PRAGMA integrity_check says of the file, read with SQLite directly, in the exclusive
// mode the store uses (which needs no -shm file, so it works on a full disk too).
std::string integrityCheck(const fs::path& file) {
  // The store must be closed before this runs, since this connection wants the file for itself.
  // Both pointers start as null so that the cleanup below is harmless whichever step fails.
  sqlite3* db = nullptr;
  std::string verdict;
  sqlite3_stmt* statement = nullptr;
  // Without the CREATE flag a missing file is an error; with it, SQLite would make a new empty
  // database that passes the check. The chain stops at the first failing step, so the error text
  // describes that step.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    // The text belongs to the statement, so it is copied into `verdict` before the statement is
    // finalized. Only the first row is kept, and that row is "ok" when nothing is wrong.
    verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  } else {
    verdict = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return verdict;
}

// Picks the setter from the kind held by the variant. Each overload takes one alternative exactly,
// so an int64 goes to setInteger and is not turned into a double on the way.
bool write(PreferencesStore& store, std::string_view key, const Value& value) {
  struct Writer {
    PreferencesStore& store;
    std::string_view key;
    bool operator()(const Strings& v) { return store.setStringArray(key, v); }
    bool operator()(const std::string& v) { return store.setData(key, v); }
    bool operator()(std::int64_t v) { return store.setInteger(key, v); }
    bool operator()(double v) { return store.setDouble(key, v); }
  };
  return std::visit(Writer{store, key}, value);
}

// Equal, with NaN equal to NaN and -0.0 different from 0.0.
bool sameDouble(double a, double b) {
  // NaN compares unequal even to itself, so it needs its own branch: two NaNs match, one NaN and a
  // number do not.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // 0.0 == -0.0 is true, so the sign bit is compared too; otherwise a store that drops the sign of
  // zero would go unnoticed.
  return a == b && std::signbit(a) == std::signbit(b);
}

// The in-memory fake is the reference for what each read gives for each kind.
void expectReadsMatch(const PreferencesStore& actual, const PreferencesStore& expected,
                      std::string_view key) {
  // All four reads are compared whatever kind the key holds, so a value that leaks out under a
  // wrong kind fails as well as a wrong value.
  EXPECT_EQ(actual.stringArray(key), expected.stringArray(key));
  EXPECT_EQ(actual.data(key), expected.data(key));
  EXPECT_EQ(actual.integer(key), expected.integer(key));
  EXPECT_PRED2(sameDouble, actual.doubleValue(key), expected.doubleValue(key));
}

std::unique_ptr<SqlitePreferencesStore> openStore(const fs::path& file) {
  auto store = SqlitePreferencesStore::open(file);
  // A non-fatal check, because the fatal gtest assertions can only be used in functions returning
  // void. Tests that expect the store to be unavailable call SqlitePreferencesStore::open
  // directly.
  EXPECT_TRUE(store->available());
  return store;
}

// Appends with += rather than /, which would insert a separator: "preferences.sqlite3" and "-wal"
// give the side file "preferences.sqlite3-wal", not a path inside a folder.
fs::path withSuffix(const fs::path& path, const std::string& suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

// gtest builds a new fixture for each test, so each one has its own temporary folder and no state
// passes between tests.
class SqlitePreferencesStoreTest : public ::testing::Test {
 protected:
  // In a folder that does not exist yet: open() makes it.
  fs::path folder() const { return temp_.path() / "Preferences"; }
  fs::path file() const { return folder() / "preferences.sqlite3"; }

  std::unique_ptr<SqlitePreferencesStore> open() const { return openStore(file()); }

 private:
  TempFolder temp_;
};

TEST_F(SqlitePreferencesStoreTest, EveryKindKeepsItsValueAndKindAcrossReopen) {
  std::string large(20 * 1024, '\0');  // spans several overflow pages
  // The pattern repeats after 251 bytes, which does not divide a power of two, so swapped or
  // shifted pages show up: byte 0 is 0, while byte 4096 is 28672 % 251 = 58.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  Strings many;
  for (int i = 0; i < 300; ++i) many.push_back("asset-" + std::to_string(i));
  // The first member is both the key and the trace label, so the names must stay distinct.
  // Literals with a NUL inside need the `s` suffix; without it the string would end at the first
  // NUL.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"empty array", Strings{}},
      {"one empty string", Strings{""}},
      {"two empty strings", Strings{"", ""}},
      {"one string ab", Strings{"ab"}},
      {"strings a and b", Strings{"a", "b"}},
      {"NUL and line breaks", Strings{"a\0b"s, "\0"s, "\n", "one\ntwo\r\n", ","}},
      {"UTF-8", Strings{"Straße", "日本語", "🙂", "e\u0301"}},
      {"not UTF-8", Strings{"\xff\xfe\x80", "\xc3"}},
      {"many strings", many},
      {"empty bytes", ""s},
      {"NUL bytes", "\0\0\x01\xff\0"s},
      {"large bytes", large},
      {"zero", std::int64_t{0}},
      {"minus one", std::int64_t{-1}},
      {"int64 min", kMin},
      {"int64 max", kMax},
      {"half", 0.5},
      {"minus zero", -0.0},
      {"whole double", 5.0},
      {"huge", 1e300},
      {"minus huge", -1e300},
      {"infinity", kInfinity},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
      {"NaN", kNaN},
  };
  // Receives the same writes as the real store and is then asked the same questions, so the
  // expected conversions need not be spelled out here.
  FakePreferencesStore expected;
  {
    auto store = open();
    for (const auto& [key, value] : cases) {
      ASSERT_TRUE(write(*store, key, value)) << key;
      write(expected, key, value);
    }
  }
  // The first store was closed at the end of the block above, so these reads come from the file.
  auto store = open();
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    expectReadsMatch(*store, expected, key);
  }
  // Reopening a healthy file must not be mistaken for damage.
  EXPECT_THAT(damagedCopies(folder()), IsEmpty());
}

TEST_F(SqlitePreferencesStoreTest, NumbersConvertBetweenIntegerAndDouble) {
  struct Case {
    Value stored;
    std::int64_t asInteger;
    double asDouble;
  };
  // Doubles read as integers are cut towards zero (2.9 gives 2, -2.9 gives -2), values out of
  // range are clamped to the nearest end, and NaN gives 0. In the last row the literal
  // 9223372036854775807.0 has no exact double and rounds to 2^63, which is also what converting
  // kMax gives.
  const Case cases[] = {
      {2.9, 2, 2.9},
      {-2.9, -2, -2.9},
      {0.999, 0, 0.999},
      {1e300, kMax, 1e300},
      {-1e300, kMin, -1e300},
      {kInfinity, kMax, kInfinity},
      {-kInfinity, kMin, -kInfinity},
      {9223372036854775808.0, kMax, 9223372036854775808.0},  // 2^63, just out of range
      {-9223372036854775808.0, kMin, -9223372036854775808.0},
      {kNaN, 0, kNaN},
      {std::int64_t{5}, 5, 5.0},
      {std::int64_t{-7}, -7, -7.0},
      {kMax, kMax, 9223372036854775807.0},
  };
  auto store = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored));
    // One key is reused for all cases, so each write also has to replace the one before it,
    // including changes from double to integer.
    ASSERT_TRUE(write(*store, "number", c.stored));
    EXPECT_EQ(store->integer("number"), c.asInteger);
    EXPECT_PRED2(sameDouble, store->doubleValue("number"), c.asDouble);
  }
}

TEST_F(SqlitePreferencesStoreTest, WriteOfAnotherKindReplacesTheEntry) {
  struct Step {
    Value written;
    std::optional<Strings> array;
    std::optional<std::string> bytes;
    std::int64_t asInteger;
    double asDouble;
  };
  // Each row lists what all four reads give after its write: nullopt or zero for the kinds that do
  // not apply, while a number answers both number reads (1.5 reads as 1 and 1.5).
  const Step steps[] = {
      {Strings{"a"}, Strings{"a"}, std::nullopt, 0, 0.0},
      {"b"s, std::nullopt, "b"s, 0, 0.0},
      {std::int64_t{7}, std::nullopt, std::nullopt, 7, 7.0},
      {1.5, std::nullopt, std::nullopt, 1, 1.5},
      {Strings{"c"}, Strings{"c"}, std::nullopt, 0, 0.0},
      {std::int64_t{-3}, std::nullopt, std::nullopt, -3, -3.0},
      {""s, std::nullopt, ""s, 0, 0.0},
  };
  auto expectReads = [](const PreferencesStore& store, const Step& step) {
    EXPECT_EQ(store.stringArray("k"), step.array);
    EXPECT_EQ(store.data("k"), step.bytes);
    EXPECT_EQ(store.integer("k"), step.asInteger);
    EXPECT_EQ(store.doubleValue("k"), step.asDouble);
  };
  {
    auto store = open();
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::PrintToString(step.written));
      ASSERT_TRUE(write(*store, "k", step.written));
      expectReads(*store, step);
    }
  }
  // The sequence ends with empty bytes on purpose for this check: after a reopen the entry must
  // still be present but empty, which differs from an absent one. The temporary store lives until
  // the call returns.
  expectReads(*open(), steps[std::size(steps) - 1]);
}

TEST_F(SqlitePreferencesStoreTest, SeveralNumbersAreWrittenTogetherWithTheirKinds) {
  {
    auto store = open();
    ASSERT_TRUE(store->setStringArray("files", {"not a number"}));
    // "files" held an array a line earlier, so the batch must replace an entry of another kind as
    // well as add new ones.
    ASSERT_TRUE(store->setNumbers({{"files", std::int64_t{3}}, {"bytes", 2.5}, {"kept", kMax}}));
  }
  auto store = open();
  EXPECT_EQ(store->stringArray("files"), std::nullopt);
  EXPECT_EQ(store->integer("files"), 3);
  EXPECT_EQ(store->doubleValue("bytes"), 2.5);
  EXPECT_EQ(store->integer("bytes"), 2);
  EXPECT_EQ(store->integer("kept"), kMax);
}

TEST_F(SqlitePreferencesStoreTest, AbsentKeysReadAsNothing) {
  auto store = open();
  ASSERT_TRUE(store->setInteger("present", 1));
  EXPECT_EQ(store->stringArray("absent"), std::nullopt);
  EXPECT_EQ(store->data("absent"), std::nullopt);
  // The number reads have no way to report absence, so a missing key looks the same as a stored 0;
  // the array and byte reads do tell the two apart.
  EXPECT_EQ(store->integer("absent"), 0);
  EXPECT_EQ(store->doubleValue("absent"), 0.0);
}

TEST_F(SqlitePreferencesStoreTest, KeysAreComparedByteForByte) {
  // Each key is chosen to collide with another or to be misread under sloppy handling: SQL text,
  // the empty key, case, a trailing space, bytes after a NUL, wildcards and a parameter name.
  const std::string keys[] = {
      "x'); DROP TABLE entries; --", "", "a", "A", "a ", "a\0b"s, "a\0c"s, "%", "_", "?1", "日本",
  };
  {
    auto store = open();
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      // Numbers start at 100, so none of them equals the 0 of an absent key. If two keys were
      // treated as one, the later write would replace the earlier and the loop below would find
      // the wrong number.
      ASSERT_TRUE(store->setInteger(keys[i], static_cast<std::int64_t>(i) + 100));
    }
  }
  auto store = open();
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(store->integer(keys[i]), static_cast<std::int64_t>(i) + 100) << keys[i];
  }
  // This key was not stored. If keys were cut at the NUL, it would find the entry for "a" instead
  // of giving 0.
  EXPECT_EQ(store->integer("a\0"s), 0);
}

TEST_F(SqlitePreferencesStoreTest, DamagedFileIsMovedAsideAndAFreshStoreStarts) {
  struct Case {
    const char* name;
    // Returns the bytes to plant. It gets the target path because the truncated case first has to
    // build a real store there.
    std::function<std::string(const fs::path& file)> contents;
  };
  const Case cases[] = {
      {"random bytes", [](const fs::path&) { return randomBytes(8192, 1); }},
      {"text", [](const fs::path&) { return "theme=dark\nsort=newest\n"s; }},
      {"SQLite header, then garbage",
       [](const fs::path&) { return "SQLite format 3\0"s + randomBytes(8176, 2); }},
      {"truncated store",
       [](const fs::path& file) {
         {
           // The inner block closes the store before the file is read, so the entries are in the
           // main file and not in a WAL. Twenty entries of 5000 bytes make about 100 KB, so
           // cutting the file in half removes pages still in use.
           auto store = SqlitePreferencesStore::open(file);
           for (int i = 0; i < 20; ++i) {
             store->setData("entry-" + std::to_string(i), std::string(5000, 'e'));
           }
         }
         const std::string whole = readFile(file);
         return whole.substr(0, whole.size() / 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder per case keeps the count of moved files at one for each.
    TempFolder temp;
    const fs::path file = temp.path() / "preferences.sqlite3";
    const std::string damaged = c.contents(file);
    writeFile(file, damaged);

    ::testing::internal::CaptureStderr();
    auto store = SqlitePreferencesStore::open(file);
    const std::string message = ::testing::internal::GetCapturedStderr();

    // Damage does not make the store unavailable: the old file is moved aside and a new one takes
    // its place within the same open().
    ASSERT_TRUE(store->available());
    // Nothing is salvaged into the new store, not even from the truncated file, which had held
    // this key.
    EXPECT_EQ(store->data("entry-0"), std::nullopt);
    EXPECT_TRUE(store->setInteger("after", 1));
    const auto copies = damagedCopies(temp.path());
    ASSERT_THAT(copies, SizeIs(1));
    // Compared through EXPECT_TRUE so that a failure prints the short message and not kilobytes of
    // binary data.
    EXPECT_TRUE(readFile(copies[0]) == damaged) << "the moved file's bytes changed";
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_THAT(message, ::testing::HasSubstr(copies[0].string()));

    // The replacement has to be a sound file itself: it is closed and opened again, must keep its
    // value and must not lead to a second moved file.
    store.reset();
    EXPECT_EQ(openStore(file)->integer("after"), 1);
    EXPECT_THAT(damagedCopies(temp.path()), SizeIs(1));
  }
}

TEST_F(SqlitePreferencesStoreTest, DamagedFileMovesAsideWithItsWal) {
  // The image a crash leaves: a checkpointed main file plus a WAL holding the latest writes.
  const fs::path image = folder() / "image";
  {
    auto store = open();
    for (int i = 0; i < 20; ++i) store->setData("old-" + std::to_string(i), std::string(4000, 'o'));
    // Closing folds the WAL into the main file, so that after the reopen only the "bag" write sits
    // in the new WAL. The explicit reset matters: assigning directly would open the second store
    // while the first still held the file.
    store.reset();
    store = open();
    ASSERT_TRUE(store->setStringArray("bag", {"latest"}));
    // Copied while the store is open, because closing it would remove the WAL this test needs.
    fs::copy_file(file(), image);
    fs::copy_file(withSuffix(file(), "-wal"), withSuffix(image, "-wal"));
  }
  // Pages in the middle of the main file turn to garbage, as on a failing disk.
  std::string main = readFile(image);
  // Makes sure the replaced range, bytes 8192 to 24575, lies inside the file. The replacement has
  // the same length, so the size stays as it was and only the contents are damaged.
  ASSERT_GT(main.size(), 40000u);
  main.replace(8192, 16384, randomBytes(16384, 6));
  const std::string wal = readFile(withSuffix(image, "-wal"));
  ASSERT_FALSE(wal.empty());
  // Clears any side files so that only the planted pair is present; removing a file that does not
  // exist is not an error here.
  fs::remove(withSuffix(file(), "-wal"));
  fs::remove(withSuffix(file(), "-shm"));
  writeFile(file(), main);
  writeFile(withSuffix(file(), "-wal"), wal);

  ::testing::internal::CaptureStderr();
  auto store = open();
  ::testing::internal::GetCapturedStderr();

  const auto copies = damagedCopies(folder());
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_TRUE(readFile(copies[0]) == main) << "the moved file's bytes changed";
  // The WAL must follow its main file under the new name. It may hold the latest writes, and left
  // behind it would lie next to a new database it does not belong to.
  EXPECT_TRUE(readFile(withSuffix(copies[0], "-wal")) == wal) << "the moved WAL's bytes changed";
  // The value existed only in the old WAL, so finding it here would mean the WAL had been applied
  // to the new store.
  EXPECT_EQ(store->stringArray("bag"), std::nullopt);
  ASSERT_TRUE(store->setStringArray("bag", {"fresh"}));
  store.reset();
  EXPECT_EQ(open()->stringArray("bag"), Strings{"fresh"});
}

TEST_F(SqlitePreferencesStoreTest, EveryDamagedCopyIsKept) {
  // Quick enough that some of the copies share their second, and so their time stamp.
  fs::create_directories(folder());
  // Keeps the planted contents, each from a different seed, so that a copy overwritten by a later
  // one can be noticed.
  std::vector<std::string> damaged;
  for (unsigned i = 0; i < 3; ++i) {
    damaged.push_back(randomBytes(4096, 10 + i));
    writeFile(file(), damaged.back());
    ::testing::internal::CaptureStderr();
    // The returned store is dropped at once, which closes the file before the next round
    // overwrites it with new garbage.
    open();
    ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> kept;
  for (const fs::path& copy : damagedCopies(folder())) kept.push_back(readFile(copy));
  // The order of the names need not match the order of planting, so both lists are sorted and
  // compared as sets of contents.
  std::sort(kept.begin(), kept.end());
  std::sort(damaged.begin(), damaged.end());
  EXPECT_EQ(kept.size(), damaged.size());
  EXPECT_TRUE(kept == damaged) << "a damaged copy is missing or changed";
}

TEST_F(SqlitePreferencesStoreTest, EmptyFileIsAFreshStoreNotDamage) {
  fs::create_directories(folder());
  // SQLite takes a file of zero length as an empty database, so nothing has been lost and nothing
  // is reported.
  writeFile(file(), "");
  ::testing::internal::CaptureStderr();
  auto store = open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(store->setInteger("n", 3));
  EXPECT_THAT(damagedCopies(folder()), IsEmpty());
}

TEST_F(SqlitePreferencesStoreTest, FileOfANewerVersionIsLeftAlone) {
  open()->setInteger("n", 3);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    // Raises the version stored in the file header without touching the entries, so the file is
    // healthy but marked as coming from a later format.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Taken after the direct connection has closed, so the snapshot holds the new version number.
  const std::string before = readFile(file());

  ::testing::internal::CaptureStderr();
  auto store = SqlitePreferencesStore::open(file());
  ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(store->available());
  EXPECT_FALSE(store->setInteger("n", 4));
  // The store is closed before the comparison so that anything written during closing would be
  // caught too.
  store.reset();
  EXPECT_TRUE(readFile(file()) == before) << "the file was changed";
  EXPECT_THAT(damagedCopies(folder()), IsEmpty());
}

TEST_F(SqlitePreferencesStoreTest, StoreThatCannotBeCreatedAnswersNothingAndRefusesWrites) {
  // A file where a folder should be stops even root, unlike permissions.
  fs::create_directories(folder());
  writeFile(folder() / "blocker", "not a folder");
  ::testing::internal::CaptureStderr();
  auto store = SqlitePreferencesStore::open(folder() / "blocker" / "preferences.sqlite3");
  const std::string message = ::testing::internal::GetCapturedStderr();

  // open() hands back an object even on failure. Callers need no null check, but they have to be
  // ready for false from writes and empty answers from reads.
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->available());
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_FALSE(store->setStringArray("bag", {"x"}));
  EXPECT_FALSE(store->setData("bytes", "x"));
  EXPECT_FALSE(store->setInteger("n", 1));
  EXPECT_FALSE(store->setDouble("d", 1.0));
  EXPECT_EQ(store->stringArray("bag"), std::nullopt);
  EXPECT_EQ(store->data("bytes"), std::nullopt);
  EXPECT_EQ(store->integer("n"), 0);
  EXPECT_EQ(store->doubleValue("d"), 0.0);
  // The failed attempts must not have replaced or altered the file that stands in the way.
  EXPECT_EQ(readFile(folder() / "blocker"), "not a folder");

  // Once the way is clear, the next write opens the file and succeeds.
  fs::remove(folder() / "blocker");
  // The same object recovers: a write tries the opening again, creating the "blocker" folder this
  // time, so callers need not build a new store.
  EXPECT_TRUE(store->setInteger("n", 2));
  EXPECT_TRUE(store->available());
  EXPECT_EQ(store->integer("n"), 2);
  store.reset();
  EXPECT_EQ(openStore(folder() / "blocker" / "preferences.sqlite3")->integer("n"), 2);
}

TEST_F(SqlitePreferencesStoreTest, AFolderWhereTheFileShouldBeRefusesWritesUntilItGoes) {
  // Creates a folder with the very name of the database file, which SQLite cannot open as a
  // database.
  fs::create_directories(file());
  ::testing::internal::CaptureStderr();
  auto store = SqlitePreferencesStore::open(file());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(store->setStringArray("junk_bag_keys", {"a"}));
  EXPECT_TRUE(fs::is_directory(file()));
  // Removes a folder only if it is empty and throws otherwise, so this also shows that the failed
  // write put nothing inside.
  fs::remove(file());
  EXPECT_TRUE(store->setStringArray("junk_bag_keys", {"a"}));
  EXPECT_EQ(store->stringArray("junk_bag_keys"), Strings{"a"});
}

// The WAL index must not be a mapped file: when such a file stops being writable, the next
// write through the mapping kills the process with SIGBUS instead of failing.
TEST_F(SqlitePreferencesStoreTest, KeepsNoMappedIndexFileBesideTheStore) {
  auto store = open();
  ASSERT_TRUE(store->setStringArray("junk_bag_keys", Strings(100, "key")));
  ASSERT_TRUE(store->setInteger("n", 1));
  EXPECT_EQ(store->integer("n"), 1);
  // Checked while the store is still open, since a clean close would remove such a file and hide
  // it.
  EXPECT_FALSE(fs::exists(withSuffix(file(), "-shm")));
}

// Sets or clears the immutable flag, which stops writes even by root; false where the file
// system or the rights do not allow it.
bool setImmutable(const fs::path& path, bool immutable) {
  // Read access is enough for the flag calls and works for folders too. O_NONBLOCK keeps the open
  // from waiting on special files such as pipes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes and the others are
  // written back as they were.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(SqlitePreferencesStoreTest, FilesThatStopBeingWritableFailTheWriteAndTheProcessLivesOn) {
  {
    auto store = open();
    ASSERT_TRUE(store->setStringArray("junk_bag_keys", {"before"}));
  }
  // The parent's own list, filled after the child has ended, because the child may die before it
  // can undo its freezing.
  std::vector<fs::path> frozen;
  auto thawAll = [&] {
    for (const fs::path& path : frozen) setImmutable(path, false);
  };
  // The child writes while the files are frozen; whatever it does, it cannot leave them so.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so the fixture's cleanup and gtest's own reporting do not
  // run twice. Its exit codes: 0 as expected, 10 first write failed, 11 wrong result while frozen,
  // 77 flag not supported.
  if (child == 0) {
    auto store = SqlitePreferencesStore::open(file());
    if (!store->setStringArray("junk_bag_keys", {"open"})) _exit(10);
    // Listed after the first write, with the store still open, so side files in use at that moment
    // are frozen along with the main file.
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder())) paths.push_back(entry.path());
    paths.push_back(folder());
    for (const fs::path& path : paths) {
      if (!setImmutable(path, true)) _exit(77);
    }
    // A large array, so that the write needs new space in the files. It must return false, while
    // the read that follows still has to answer.
    const bool written = store->setStringArray("junk_bag_keys", Strings(5000, "frozen"));
    const bool read = store->stringArray("junk_bag_keys").has_value();
    for (const fs::path& path : paths) setImmutable(path, false);
    _exit(!written && read ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (const auto& entry : fs::directory_iterator(folder())) frozen.push_back(entry.path());
  frozen.push_back(folder());
  // Thawing comes before the assertions below, since a fatal one returns early and would leave
  // files that the cleanup cannot delete.
  thawAll();
  // Checked before the exit status, which has a meaning only if the child ended normally.
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot set the immutable flag here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(integrityCheck(file()), "ok");
  // The child ended without closing its store, so this also covers recovery: the completed write
  // is there and the refused one left no trace.
  EXPECT_EQ(open()->stringArray("junk_bag_keys"), Strings{"open"});
}

// Makes a folder refuse new files: by its mode, or for root (whom modes do not stop) by the
// immutable flag; frozen() is false where neither works.
class FrozenFolder {
 public:
  explicit FrozenFolder(fs::path folder) : folder_(std::move(folder)) {
    // Mode 0500 lets the owner list and enter the folder but not add, rename or delete entries.
    frozen_ = ::geteuid() == 0 ? setImmutable(folder_, true) : ::chmod(folder_.c_str(), 0500) == 0;
  }
  // A copy would thaw the folder in its own destructor while the first object still counted on it
  // being frozen.
  FrozenFolder(const FrozenFolder&) = delete;
  FrozenFolder& operator=(const FrozenFolder&) = delete;
  // Covers an early return from a failed assertion. A local object goes before the fixture's
  // members, so the temporary folder is writable again when it is cleaned up.
  ~FrozenFolder() { thaw(); }
  bool frozen() const { return frozen_; }
  void thaw() {
    // Makes a second call do nothing, so the destructor after an explicit thaw() does not touch
    // the folder again.
    if (!frozen_) return;
    frozen_ = false;
    if (::geteuid() == 0) {
      setImmutable(folder_, false);
    } else {
      ::chmod(folder_.c_str(), 0700);
    }
  }

 private:
  fs::path folder_;
  bool frozen_ = false;
};

// A store that cannot be written at start still reads what it holds, so that totals added in
// this run add to the stored ones, and the sums reach the file once it can be written.
TEST_F(SqlitePreferencesStoreTest, AFolderThatCannotBeWrittenAtStartStillReadsTheStore) {
  {
    auto store = open();
    ASSERT_TRUE(store->setNumbers({{"swipes", std::int64_t{10}}, {"kept", std::int64_t{4}}}));
    ASSERT_TRUE(store->setStringArray("junk_bag_keys", {"a", "b"}));
    ASSERT_TRUE(store->setData("settings", "{\"x\":1}"));
  }
  // Confirms the starting point: a clean close left no WAL, so the stored values are all in the
  // main file and can be read without creating anything.
  ASSERT_FALSE(fs::exists(withSuffix(file(), "-wal")));
  FrozenFolder frozen(folder());
  if (!frozen.frozen()) GTEST_SKIP() << "cannot make the folder refuse new files here";

  std::vector<std::string> reports;
  ::testing::internal::CaptureStderr();
  // Shared between the test and the retrying wrapper, so the test can look at the file's own state
  // next to what the wrapper answers.
  auto inner = std::shared_ptr<SqlitePreferencesStore>(SqlitePreferencesStore::open(file()));
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_FALSE(inner->available());
  // Not available but readable: the stored values can be read although writes are refused.
  EXPECT_TRUE(inner->readable());
  // The callback writes to `reports` by reference, so that list is declared first and outlives the
  // wrapper.
  auto store = std::make_unique<dd::platform::RetryingPreferencesStore>(
      inner, [&](const std::string& line) { reports.push_back(line); });

  EXPECT_EQ(store->stringArray("junk_bag_keys"), (Strings{"a", "b"}));
  EXPECT_EQ(store->data("settings"), "{\"x\":1}");
  const std::int64_t swipes = store->integer("swipes") + 2;
  const std::int64_t kept = store->integer("kept");
  // False means not yet on disk, but the wrapper keeps the values and answers from them: 10 + 2
  // gives 12 in the next read, while the file still holds 10.
  EXPECT_FALSE(store->setNumbers({{"swipes", swipes}, {"kept", kept}}));
  EXPECT_EQ(store->integer("swipes"), 12);
  EXPECT_EQ(store->integer("kept"), 4);
  EXPECT_FALSE(store->setStringArray("junk_bag_keys", {"a", "b", "c"}));
  // Asking the inner store directly shows the array in the file is unchanged; only the wrapper
  // knows the new one.
  EXPECT_EQ(inner->stringArray("junk_bag_keys"), (Strings{"a", "b"}));
  // Two writes have failed by now, but a lasting problem is reported once and not for each write.
  EXPECT_THAT(reports, SizeIs(1));

  frozen.thaw();
  // One successful write carries the held ones with it, which is why the pending count is zero
  // right after.
  EXPECT_TRUE(store->setData("settings", "{\"x\":2}"));
  EXPECT_EQ(store->pendingCount(), 0u);
  EXPECT_TRUE(inner->available());
  // Both owners let go, the wrapper first, since the file stays open as long as either holds the
  // inner store.
  store.reset();
  inner.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->integer("swipes"), 12);
  EXPECT_EQ(reopened->integer("kept"), 4);
  EXPECT_EQ(reopened->stringArray("junk_bag_keys"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(reopened->data("settings"), "{\"x\":2}");
}

// A tmpfs of its own, so that a disk fills up without touching the real one. Mounting needs
// root and a system that allows it; mounted() says whether it worked.
class TinyVolume {
 public:
  TinyVolume(const fs::path& where, const char* options) : path_(where) {
    fs::create_directories(path_);
    // The mount covers the folder, so files created under that path use the small volume's space.
    // Without root the mount is not attempted.
    mounted_ = geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options) == 0;
  }
  TinyVolume(const TinyVolume&) = delete;
  TinyVolume& operator=(const TinyVolume&) = delete;
  ~TinyVolume() {
    // A detached unmount succeeds even if something still has a file open there, so the mount
    // point does not stay behind.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

TEST_F(SqlitePreferencesStoreTest, FullDiskFailsTheWriteAndKeepsEarlierValues) {
  // Declared before any store, so that it is destroyed after them and the files are closed when
  // the volume goes.
  TinyVolume volume(folder(), "size=256k");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);

  std::map<std::string, std::string> written;
  // Also ends the loop: it stays empty until a write fails.
  std::string failedKey;
  {
    auto store = open();
    ASSERT_TRUE(store->setData("anchor", "first value"));
    written["anchor"] = "first value";
    for (int i = 0; failedKey.empty(); ++i) {
      // 64 blocks of 16 KiB are 1 MiB, four times the volume, so reaching this limit means writes
      // are not really landing on it.
      ASSERT_LT(i, 64) << "256 KiB never filled up";
      const std::string key = "block-" + std::to_string(i);
      // Neighbouring blocks hold different letters, block-0 'a' and block-1 'b', so a value
      // returned for the wrong key is noticed.
      const std::string value(16 * 1024, static_cast<char>('a' + i % 26));
      if (store->setData(key, value)) {
        written[key] = value;
      } else {
        failedKey = key;
      }
    }
    EXPECT_EQ(store->data(failedKey), std::nullopt);
    // The new value is as large as the whole volume, so replacing must fail, and the loop below
    // checks that the old "first value" is still there.
    EXPECT_FALSE(store->setData("anchor", std::string(256 * 1024, 'z')));
    for (const auto& [key, value] : written) EXPECT_EQ(store->data(key), value) << key;
  }
  EXPECT_EQ(integrityCheck(file()), "ok");
  auto store = open();
  for (const auto& [key, value] : written) EXPECT_EQ(store->data(key), value) << key;
  EXPECT_EQ(store->data(failedKey), std::nullopt);
  // Running out of space must not be taken for damage, or the values would be moved aside with the
  // file.
  EXPECT_THAT(damagedCopies(folder()), IsEmpty());
}

TEST_F(SqlitePreferencesStoreTest, NumbersWrittenTogetherAreAllOrNone) {
  TinyVolume volume(folder(), "size=256k");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  auto store = open();
  ASSERT_TRUE(store->setInteger("a", 1));
  // The last entry's key cannot fit on the volume, so the whole write fails.
  const std::string huge(512 * 1024, 'k');
  // The entry that cannot fit comes last, behind two that could succeed. "a" staying 1 and "b"
  // staying absent show that they were not kept on their own.
  EXPECT_FALSE(store->setNumbers({{"a", std::int64_t{2}}, {"b", 2.0}, {huge, std::int64_t{2}}}));
  EXPECT_EQ(store->integer("a"), 1);
  EXPECT_EQ(store->doubleValue("b"), 0.0);
  // The failed batch must leave the store usable: a smaller write goes through on the same object.
  EXPECT_TRUE(store->setNumbers({{"a", std::int64_t{5}}}));
  store.reset();  // the file has one user at a time
  EXPECT_EQ(open()->integer("a"), 5);
}

TEST_F(SqlitePreferencesStoreTest, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  auto key = [](int thread, int round) {
    return "t" + std::to_string(thread) + "-" + std::to_string(round);
  };
  // Rounds stay below 1000, so no two pairs share a number: thread 3, round 7 gives 3007.
  auto number = [](int thread, int round) -> std::int64_t { return thread * 1000 + round; };
  // Holds its own key, so an array stored under another key is recognised, plus a line break and
  // an empty string, which a naive separator would mangle.
  auto bag = [&](int thread, int round) { return Strings{key(thread, round), "\n", ""}; };

  auto store = open();
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!store->setInteger(key(t, r), number(t, r))) ++faults;
        if (!store->setStringArray(key(t, r) + "-bag", bag(t, r))) ++faults;
        if (store->integer(key(t, r)) != number(t, r)) ++faults;
        // Another thread's entry, perhaps being written right now: absent or whole.
        const int other = (t + 1) % kThreads;
        // Thread 7 looks at thread 0, since (7 + 1) % 8 is 0. Absence is fine because the
        // neighbour may not have got that far, but a partial array counts as a fault.
        const auto seen = store->stringArray(key(other, r) + "-bag");
        if (seen && *seen != bag(other, r)) ++faults;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);

  store.reset();
  // Repeats the check from disk, for all 120 numbers and 120 arrays, after the threads have been
  // joined and the store closed.
  store = open();
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_EQ(store->integer(key(t, r)), number(t, r));
      EXPECT_EQ(store->stringArray(key(t, r) + "-bag"), bag(t, r));
    }
  }
}

// The state a killed writer may leave: see writeGenerations.
constexpr int kBagSize = 300;

// The child of the crash test. Each generation is three writes, in this order, each its own
// transaction; the generation goes down `progress` once all three have returned.
[[noreturn]] void writeGenerations(const fs::path& file, int progress) {
  auto store = SqlitePreferencesStore::open(file);
  if (!store->available()) _exit(2);
  // Continues from what an earlier child left in the file. The loop has no exit of its own: it
  // ends when the parent kills the process or a write fails.
  for (std::int64_t generation = store->integer("gen") + 1;; ++generation) {
    // || evaluates from left to right and stops at the first failure, which fixes the order array,
    // "gen", "progress" that the parent's checks rely on.
    if (!store->setStringArray("junk_bag_keys", Strings(kBagSize, std::to_string(generation))) ||
        !store->setInteger("gen", generation) ||
        !store->setDouble("progress", static_cast<double>(generation))) {
      _exit(3);
    }
    // Written with the global ::write, as this file has its own write() for stores. Sent only
    // after the three writes returned, so a number in the pipe stands for a generation the store
    // has confirmed.
    if (::write(progress, &generation, sizeof generation) != sizeof generation) _exit(4);
  }
}

// Reads exactly one number. False means the pipe ended or failed, and `generation` may then be
// partly overwritten.
bool readGeneration(int fd, std::int64_t& generation) {
  char* into = reinterpret_cast<char*>(&generation);
  std::size_t got = 0;
  while (got < sizeof generation) {
    // A read may return fewer bytes than asked for, so it continues at `into + got`. An
    // interrupted call is repeated; 0 means that no writer is left.
    const ssize_t n = ::read(fd, into + got, sizeof generation - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

TEST_F(SqlitePreferencesStoreTest, WriterKilledAtAnyMomentLeavesAConsistentStore) {
  // Kept across rounds, as all rounds use the same file. Numbers still waiting in the pipe at the
  // kill are not read, so the store may be further on than this but must not be behind.
  std::int64_t committed = 0;  // the last generation a child reported
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // From a kill during open (0) to one several generations in, in a scattered order.
    const int generationsBeforeKill = (round * 5) % 8;

    // Each run of eight rounds waits for 0, 5, 2, 7, 4, 1, 6 and 3 generations, as 5 and 8 share
    // no factor. Sixty rounds therefore hit each count at least seven times.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      // Does not return, so the child cannot run on into the parent's half of the test.
      writeGenerations(file(), pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // The parent has just closed its own write end; otherwise a child that stopped early would
    // leave readGeneration waiting for ever instead of seeing the end of the pipe.
    bool childAlive = true;
    for (int i = 0; i < generationsBeforeKill && childAlive; ++i) {
      childAlive = readGeneration(pipeFds[0], committed);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting until the child is gone matters beyond collecting its status: its locks on the file
    // are released only then, and the checks below open that file.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipeFds[0]);
    ASSERT_TRUE(childAlive) << "the writer stopped by itself, status " << status;

    // A kill during the very first open may come before the file exists.
    if (fs::exists(file())) {
      ASSERT_EQ(integrityCheck(file()), "ok");
    }
    auto store = open();
    const std::int64_t gen = store->integer("gen");
    const double progress = store->doubleValue("progress");
    const auto bag = store->stringArray("junk_bag_keys");
    // Stays 0 if no array was stored yet, matching the 0 that absent numbers give, so a kill
    // before the first write needs no special case.
    std::int64_t bagGeneration = 0;
    if (bag) {
      // The size is checked first because front() needs a non-empty array. Equal elements then
      // show that the array comes from a single write and not from a mix of two.
      ASSERT_THAT(*bag, SizeIs(kBagSize));
      ASSERT_THAT(*bag, ::testing::Each(bag->front()));
      bagGeneration = std::stoll(bag->front());
    }
    // Written in the order bag, gen, progress: each may be one generation ahead of the next.
    EXPECT_GE(static_cast<std::int64_t>(progress), committed);
    EXPECT_EQ(progress, std::floor(progress));
    EXPECT_THAT(gen - static_cast<std::int64_t>(progress), ::testing::AnyOf(0, 1));
    EXPECT_THAT(bagGeneration - gen, ::testing::AnyOf(0, 1));
    EXPECT_LE(bagGeneration - static_cast<std::int64_t>(progress), 1);
    // A sudden kill is ordinary recovery work for the store, so it must not treat the leftover
    // state as damage.
    ASSERT_THAT(damagedCopies(folder()), IsEmpty());
  }
  // Guards against a run that proves nothing because no child ever completed a generation.
  EXPECT_GT(committed, 0);
}

}  // namespace
}  // namespace dd::platform::linux_desktop
