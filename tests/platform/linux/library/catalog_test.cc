// The catalog's reads as a scan makes them: the rows of a query in date order, and the assets of
// rows asked for in any order, any number, repeated or gone.
#include "platform/linux/library/catalog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/temp_folder.h"
#include "platform/linux/library/folder_library_fixture.h"
#include "platform/linux/library/folder_photo_library.h"
#include "platform/linux/sqlite/sqlite_analysis_store.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Catalog::open(folder_ / "catalog.sqlite3");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    catalog_ = *std::move(opened);
  }
  void TearDown() override { catalog_.reset(); }

  // Entry `i` in folder "A" or "B", with the given date (creation date, or the file's time when
  // there is none) and kind.
  static CatalogEntry entry(int i, std::optional<double> created, double mtimeSeconds,
                            int mediaType) {
    CatalogEntry e;
    e.localIdentifier = "ID-" + std::to_string(i);
    e.identity.relativePath = std::string(i % 2 == 0 ? "A/" : "B/") + std::to_string(i) + ".jpg";
    e.identity.device = 1;
    e.identity.inode = 100 + i;
    e.identity.size = i;
    e.identity.mtimeNs = static_cast<std::int64_t>(mtimeSeconds * 1e9);
    e.mediaType = mediaType;
    e.facts.creationDate = created;
    e.uti = mediaType == media_type::kVideo ? "com.apple.quicktime-movie" : "public.jpeg";
    e.fileName = std::to_string(i) + ".jpg";
    return e;
  }

  const dd::testing::TempFolder temp_{"catalog-test"};
  const fs::path folder_ = temp_.path();
  std::shared_ptr<Catalog> catalog_;
};

std::vector<std::string> identifiersOf(const Catalog& catalog,
                                       const std::vector<std::int64_t>& rows) {
  std::vector<std::string> out;
  for (const auto& asset : catalog.assets(rows)) out.push_back(asset ? asset->localIdentifier : "");
  return out;
}

TEST_F(CatalogTest, QueriesInDateOrderBreakTiesByCatalogOrderInBothDirections) {
  // Dates out of insertion order, with ties, integral and fractional values (SQLite keeps the
  // integral ones as integers), dates before 1970, and file times standing in for none.
  const std::vector<std::tuple<std::optional<double>, double, int>> facts = {
      {5.5, 0, media_type::kImage},   {std::nullopt, 3, media_type::kImage},
      {-2.25, 0, media_type::kVideo}, {5.5, 0, media_type::kVideo},
      {1e9, 0, media_type::kImage},   {std::nullopt, 5.5, media_type::kAudio},
      {3, 0, media_type::kImage},     {-2.25, 0, media_type::kImage},
      {0, 0, media_type::kVideo},     {1700000000.123, 0, media_type::kImage},
  };
  IndexChanges changes;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto& [created, mtime, type] = facts[i];
    changes.added.push_back(entry(static_cast<int>(i), created, mtime, type));
  }
  ASSERT_TRUE(catalog_->applyIndexChanges(changes));

  // Insertion order is catalog order: the expected order is a stable sort by date.
  auto expected = [&](bool ascending, auto keep) {
    std::vector<std::size_t> order(facts.size());
    std::iota(order.begin(), order.end(), 0);
    auto date = [&](std::size_t i) {
      const auto& [created, mtime, type] = facts[i];
      return created.value_or(mtime);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return ascending ? date(a) < date(b) : date(a) > date(b);
    });
    std::vector<std::string> ids;
    for (const std::size_t i : order) {
      if (keep(std::get<2>(facts[i]), i)) ids.push_back("ID-" + std::to_string(i));
    }
    return ids;
  };
  auto any = [](int, std::size_t) { return true; };
  auto visual = [](int type, std::size_t) { return type != media_type::kAudio; };
  auto videos = [](int type, std::size_t) { return type == media_type::kVideo; };
  auto folderA = [](int, std::size_t i) { return i % 2 == 0; };

  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    AssetQuery all;
    all.ascending = ascending;
    EXPECT_EQ(identifiersOf(*catalog_, catalog_->assetRows(all)), expected(ascending, any));

    AssetQuery shown = all;
    shown.mediaTypes = std::vector<int>{media_type::kImage, media_type::kVideo};
    EXPECT_EQ(identifiersOf(*catalog_, catalog_->assetRows(shown)), expected(ascending, visual));

    AssetQuery video = all;
    video.scope = AssetQuery::Scope::kVideos;
    EXPECT_EQ(identifiersOf(*catalog_, catalog_->assetRows(video)), expected(ascending, videos));

    const auto folders = catalog_->folders(Visibility::kEverything);
    const auto a = std::find_if(folders.begin(), folders.end(),
                                [](const CatalogFolder& f) { return f.relativePath == "A"; });
    ASSERT_NE(a, folders.end());
    AssetQuery inA = all;
    inA.scope = AssetQuery::Scope::kFolder;
    inA.folder = a->row;
    EXPECT_EQ(identifiersOf(*catalog_, catalog_->assetRows(inA)), expected(ascending, folderA));
  }

  AssetQuery nothing;
  nothing.visibility = Visibility::kNothing;
  EXPECT_TRUE(catalog_->assetRows(nothing).empty());
}

// Lookups of one file read through the second connection: they see every write of the first
// as soon as it is committed, and only what the visibility shows.
TEST_F(CatalogTest, LocateSeesTheWritesAndHonoursTheVisibility) {
  EXPECT_FALSE(catalog_->locate("ID-0", Visibility::kEverything));
  IndexChanges changes;
  changes.added = {entry(0, 0, 0, media_type::kImage), entry(1, 0, 0, media_type::kVideo)};
  ASSERT_TRUE(catalog_->applyIndexChanges(changes));
  ASSERT_TRUE(catalog_->setLimitedAlbums({"B"}));
  const std::optional<LocatedFile> found = catalog_->locate("ID-1", Visibility::kEverything);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->relativePath, "B/1.jpg");
  EXPECT_EQ(found->mediaType, media_type::kVideo);
  EXPECT_EQ(found->facts.inode, 101);
  EXPECT_TRUE(catalog_->locate("ID-0", Visibility::kEverything));
  EXPECT_FALSE(catalog_->locate("ID-0", Visibility::kLimitedAlbums));
  EXPECT_TRUE(catalog_->locate("ID-1", Visibility::kLimitedAlbums));
  EXPECT_FALSE(catalog_->locate("ID-1", Visibility::kNothing));

  const std::vector<std::int64_t> rows = catalog_->assetRows(AssetQuery{});
  ASSERT_TRUE(catalog_->applyChange({}, rows));
  EXPECT_FALSE(catalog_->locate("ID-1", Visibility::kEverything));
}

// The WAL index is a file of its own that SQLite grows before the first read; a disk too full
// for it must not keep the catalog, nor the analysis results inside it, from being read.
TEST_F(CatalogTest, AFullDiskStillOpensTheCatalogAndTheAnalysisInIt) {
  const fs::path file = folder_ / "catalog.sqlite3";
  IndexChanges changes;
  changes.added = {entry(0, 0, 0, media_type::kImage), entry(1, 0, 0, media_type::kVideo)};
  ASSERT_TRUE(catalog_->applyIndexChanges(changes));
  catalog_.reset();
  {
    auto analysis = SqliteAnalysisStore::open(file);
    ASSERT_NE(analysis, nullptr);
    AnalysisRecord record;
    record.key = "1:101";
    record.size = 1;
    record.sharpness = 0.5;
    ASSERT_TRUE(analysis->save({record}));
  }
  // A WAL left with a frame in it by a program that died: reading it needs the WAL index.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "INSERT OR REPLACE INTO library(key, value) VALUES ('probe', 1)", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
  fs::remove(file.string() + "-shm");

  // Standard error into a pipe: the limit would keep it out of a file.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  std::fflush(stderr);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(pipeEnds[1], STDERR_FILENO);
  ::close(pipeEnds[1]);
  std::optional<FullDisk> full(std::in_place);
  auto opened = Catalog::open(file);
  auto analysis = SqliteAnalysisStore::open(file);
  std::fflush(stderr);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  std::string message(4096, '\0');
  const ssize_t got = ::read(pipeEnds[0], message.data(), message.size());
  ::close(pipeEnds[0]);
  message.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<Catalog> catalog = *std::move(opened);
  EXPECT_EQ(catalog->assetRows(AssetQuery{}).size(), 2u);
  const std::optional<LocatedFile> found = catalog->locate("ID-1", Visibility::kEverything);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->relativePath, "B/1.jpg");
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2) << message;

  ASSERT_NE(analysis, nullptr);
  const std::vector<AnalysisRecord> records = analysis->loadAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key, "1:101");
  EXPECT_FALSE(analysis->save(records));
  analysis.reset();
  catalog.reset();

  // The library opens on it too: a program starts and serves what the catalog holds.
  FolderPhotoLibraryOptions options;
  options.root = folder_;
  options.catalog = file;
  options.showProgress = false;
  options.watch = false;
  const auto library = FolderPhotoLibrary::open(options);
  EXPECT_TRUE(library.ok()) << library.error().message();
  full.reset();
}

// What the person does on a full disk (a favourite, the access granted) and what the indexer
// finds must hold for the run, and reach the file once it takes them.
TEST_F(CatalogTest, WritesOnAFullDiskLiveInMemoryAndReachTheFileWhenItTakesThem) {
  const fs::path file = folder_ / "catalog.sqlite3";
  IndexChanges first;
  first.added = {entry(0, 0, 0, media_type::kImage), entry(1, 0, 0, media_type::kVideo)};
  ASSERT_TRUE(catalog_->applyIndexChanges(first));
  const std::vector<std::int64_t> rows = catalog_->assetRows(AssetQuery{});
  ASSERT_EQ(rows.size(), 2u);
  // Enough rows that the change cannot fit in pages the file already has.
  IndexChanges more;
  for (int i = 2; i < 400; ++i) more.added.push_back(entry(i, i, 0, media_type::kImage));
  {
    FullDisk full;
    EXPECT_FALSE(catalog_->unsaved());
    ASSERT_TRUE(catalog_->applyChange({{rows[0], true}}, {}));
    EXPECT_TRUE(catalog_->unsaved());
    ASSERT_TRUE(catalog_->applyIndexChanges(more));
    ASSERT_TRUE(catalog_->setStatus(authorization::kLimited));
    ASSERT_TRUE(catalog_->setLimitedAlbums({"A"}));
    // Every reader sees the run's changes, the lookups' own connection included.
    EXPECT_EQ(catalog_->assetRows(AssetQuery{}).size(), 400u);
    const auto favorite = catalog_->assets(std::vector<std::int64_t>{rows[0]});
    ASSERT_TRUE(favorite[0]);
    EXPECT_TRUE(favorite[0]->isFavorite);
    EXPECT_TRUE(catalog_->locate("ID-398", Visibility::kLimitedAlbums));
    EXPECT_EQ(catalog_->status(), authorization::kLimited);
  }
  // Closing offers the file everything once more.
  catalog_.reset();
  auto reopened = Catalog::open(file);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  std::shared_ptr<Catalog> catalog = *std::move(reopened);
  EXPECT_FALSE(catalog->unsaved());
  EXPECT_EQ(catalog->assetRows(AssetQuery{}).size(), 400u);
  EXPECT_EQ(catalog->status(), authorization::kLimited);
  EXPECT_EQ(catalog->limitedAlbums(), std::vector<std::string>{"A"});
  const auto favorite = catalog->assets(std::vector<std::int64_t>{rows[0]});
  ASSERT_TRUE(favorite[0]);
  EXPECT_TRUE(favorite[0]->isFavorite);
  // The file is the WAL-mode database it was, and whole.
  std::string mode;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string integrity;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &integrity, nullptr);
  sqlite3_exec(
      db, "PRAGMA journal_mode",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &mode, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(integrity, "ok");
  EXPECT_EQ(mode, "wal");
}

TEST_F(CatalogTest, AssetsComeInTheOrderAskedHoweverManyRowsAndWithTheirResources) {
  constexpr int kAssets = 150;
  IndexChanges changes;
  for (int i = 0; i < kAssets; ++i) {
    changes.added.push_back(entry(i, i, 0, i % 3 == 0 ? media_type::kVideo : media_type::kImage));
  }
  ASSERT_TRUE(catalog_->applyIndexChanges(changes));
  AssetQuery byRow;
  byRow.byDate = false;
  const std::vector<std::int64_t> rows = catalog_->assetRows(byRow);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kAssets));
  const std::int64_t gone = rows.back() + 1000;

  // Lengths around the sizes in which rows are looked up together, each list scrambled, with
  // repeats and a row that is not there.
  for (const std::size_t length : {0, 1, 2, 7, 8, 9, 63, 64, 65, 129, 200}) {
    SCOPED_TRACE(length);
    std::vector<std::int64_t> asked;
    for (std::size_t i = 0; i < length; ++i) {
      if (i % 11 == 5) {
        asked.push_back(gone);
      } else if (i % 13 == 7) {
        const std::int64_t again = asked[i / 2];
        asked.push_back(again);
      } else {
        asked.push_back(rows[(i * 37 + 11) % rows.size()]);
      }
    }
    std::vector<std::optional<StoredResource>> resources;
    const auto found = catalog_->assets(asked, &resources);
    ASSERT_EQ(found.size(), asked.size());
    ASSERT_EQ(resources.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i] == gone) {
        EXPECT_FALSE(found[i]) << i;
        EXPECT_FALSE(resources[i]) << i;
        continue;
      }
      const auto at = std::find(rows.begin(), rows.end(), asked[i]) - rows.begin();
      ASSERT_TRUE(found[i] && resources[i]) << i;
      EXPECT_EQ(found[i]->localIdentifier, "ID-" + std::to_string(at)) << i;
      EXPECT_EQ(found[i]->creationDate, static_cast<double>(at)) << i;
      EXPECT_EQ(resources[i]->fileName, std::to_string(at) + ".jpg") << i;
      EXPECT_EQ(resources[i]->size, at) << i;
      EXPECT_EQ(resources[i]->mediaType, found[i]->mediaType) << i;
      EXPECT_EQ(resources[i]->uti, at % 3 == 0 ? "com.apple.quicktime-movie" : "public.jpeg") << i;
    }
  }
}

// The schema version SQLite reads from `file`; -1 when it cannot.
int userVersion(const fs::path& file) {
  sqlite3* db = nullptr;
  int version = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      version = sqlite3_column_int(query, 0);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return version;
}

std::string contentsOf(const fs::path& file) {
  if (fs::is_directory(file)) return "a folder";
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RefusedCatalog {
  const char* name;
  // Puts something at `file` that no catalog can be opened on.
  std::function<void(const fs::path& file)> prepare;
  // The reason given, with FILE standing for the catalog's path.
  std::string message;
  // Whether what was there is still there, untouched by the attempts.
  std::function<bool(const fs::path& file, const std::string& before)> untouched;
};

bool sameContents(const fs::path& file, const std::string& before) {
  return contentsOf(file) == before;
}

void PrintTo(const RefusedCatalog& refused, std::ostream* out) { *out << refused.name; }

class RefusedCatalogTest : public ::testing::TestWithParam<RefusedCatalog> {
 protected:
  const dd::testing::TempFolder temp_{"refused-catalog-test"};
};

// The program prints the reason and stops, so it must reach the person unchanged through the
// library; and what is there must be left as it was, for whatever wrote it.
TEST_P(RefusedCatalogTest, OpeningFailsWithTheReasonAndLeavesTheFileAlone) {
  const fs::path file = temp_.path() / "catalog" / "catalog.sqlite3";
  fs::create_directories(file.parent_path());
  GetParam().prepare(file);
  const std::string before = contentsOf(file);
  std::string expected = GetParam().message;
  expected.replace(expected.find("FILE"), 4, file.string());

  const auto catalog = Catalog::open(file);
  ASSERT_FALSE(catalog.ok());
  EXPECT_EQ(catalog.error().message(), expected);

  FolderPhotoLibraryOptions options;
  options.root = temp_.path() / "Photos";
  options.catalog = file;
  options.showProgress = false;
  options.watch = false;
  const auto library = FolderPhotoLibrary::open(options);
  ASSERT_FALSE(library.ok());
  EXPECT_EQ(library.error().message(), expected);
  EXPECT_TRUE(GetParam().untouched(file, before));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCatalogTest,
    ::testing::Values(
        RefusedCatalog{"notADatabase",
                       [](const fs::path& file) {
                         std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
                       },
                       "cannot read the catalog FILE: file is not a database", sameContents},
        RefusedCatalog{
            "writtenByANewerVersion",
            [](const fs::path& file) {
              sqlite3* db = nullptr;
              ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
              EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr),
                        SQLITE_OK);
              sqlite3_close(db);
            },
            "the catalog FILE was written by a newer version",
            // Opening turns on write-ahead logging, which rewrites the header.
            [](const fs::path& file, const std::string&) { return userVersion(file) == 99; }},
        RefusedCatalog{"aFolderInItsPlace",
                       [](const fs::path& file) { fs::create_directories(file); },
                       "cannot open the catalog FILE: unable to open database file", sameContents}),
    [](const ::testing::TestParamInfo<RefusedCatalog>& info) { return info.param.name; });

}  // namespace
}  // namespace dd::platform::linux_desktop::testing

namespace dd::platform::linux_desktop::testing {
namespace {

TEST_F(CatalogTest, JoinedAssetsLeaveAliasesThatFollowEveryLaterJoin) {
  IndexChanges added;
  for (int i = 0; i < 3; ++i) added.added.push_back(entry(i, 1.0 + i, 0, media_type::kImage));
  added.added[1].favorite = true;
  CatalogResource clip;
  clip.identity = {"A/0.mov", 1, 500, 7, 0};
  clip.type = resource_type::kPairedVideo;
  clip.mediaType = media_type::kVideo;
  clip.uti = "com.apple.quicktime-movie";
  clip.fileName = "0.mov";
  added.added[0].companions.push_back(clip);
  ASSERT_TRUE(catalog_->applyIndexChanges(added));
  const auto row = [&](int i) {
    return *catalog_->rowOf("ID-" + std::to_string(i), Visibility::kEverything);
  };
  const std::int64_t first = row(0), second = row(1), third = row(2);

  // 1 joins 0, then 0 joins 2: every identifier ends up naming 2, which is favourite because
  // 1 was; 0's clip left with 0's row.
  IndexChanges join;
  join.merged = {{second, first}};
  ASSERT_TRUE(catalog_->applyIndexChanges(join));
  EXPECT_EQ(row(1), first);
  join.merged = {{first, third}};
  ASSERT_TRUE(catalog_->applyIndexChanges(join));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(row(i), third) << i;
  EXPECT_TRUE(catalog_->assets(std::vector<std::int64_t>{third}).front()->isFavorite);
  EXPECT_EQ(catalog_->resources("ID-0", Visibility::kEverything).size(), 1u);
  for (const auto& file : catalog_->indexedFiles()) EXPECT_EQ(file.row, third);

  // The aliases are told by the files they were given to, and go when their asset goes.
  const FileIdentity ofOne = entry(1, 0, 0, media_type::kImage).identity;
  const auto aliases = catalog_->aliasesFor(std::span(&ofOne, 1));
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].localIdentifier, "ID-1");
  ASSERT_TRUE(catalog_->applyChange({}, {third}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(catalog_->rowOf("ID-" + std::to_string(i), Visibility::kEverything)) << i;
  }
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
