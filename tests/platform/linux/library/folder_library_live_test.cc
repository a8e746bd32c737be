// The folder library following its folder while it runs: the watcher's worker applying changes
// on its own and telling its observers, lookups that see deletions and moves at once, the walk
// where watching is off, an offline root, tombstones, and a catalog written by the previous
// version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "demo_media.h"
#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

// The path's length goes in as the last argument, so a.jpg and b.jpg in one folder are written
// with the same arguments apart from the path. Tests must not count on their contents to differ.
bool photo(const fs::path& file, int width = 16, int height = 12) {
  return demo::writeJpeg(file, width, height, static_cast<int>(file.string().size()));
}

// Adds readers for the open library. Tests change files under root() behind the library's back,
// then either wait for the watcher or look up at once, and the reader has to match: catalogByName
// shows what the watcher did by itself, while assetsByName may apply pending changes first and so
// hide a watcher that did nothing.
class LiveLibraryTest : public FolderLibraryTest {
 protected:
  // Read without applying anything first: what the catalog holds right now.
  std::map<std::string, Asset> catalogByName() {
    std::map<std::string, Asset> assets;
    // Goes through the user library's smart album instead of fetchAssets, the call behind
    // assetsByName.
    const auto all = library_->fetchAssetCollections(collection_type::kSmartAlbum,
                                                     collection_subtype::kSmartAlbumUserLibrary);
    library_->fetchAssetsInCollection(*all->firstObject())
        ->enumerateObjects(
            [&](const Asset& asset, std::size_t) { assets.emplace(nameOf(asset), asset); });
    return assets;
  }

  // Titles are folder paths relative to the root, such as "WhatsApp/Sent". An album without a
  // title counts as an empty string.
  std::set<std::string> albumTitles() {
    std::set<std::string> titles;
    library_->fetchAssetCollections(collection_type::kAlbum, collection_subtype::kAny)
        ->enumerateObjects([&](const AssetCollection& album, std::size_t) {
          titles.insert(album.localizedTitle.value_or(""));
        });
    return titles;
  }

  // An identifier that no longer leads to an asset lowers the count instead of failing, so 0 for a
  // single identifier means it is gone.
  std::size_t found(const std::vector<std::string>& identifiers) {
    return library_->fetchAssetsWithLocalIdentifiers(identifiers)->count();
  }
};

TEST_F(LiveLibraryTest, TheWatchersWorkerAppliesChangesWithoutBeingAsked) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/c.jpg"));
  ASSERT_TRUE(photo(root() / "Trip/d.jpg"));
  open();
  ASSERT_TRUE(library_->watching());
  // The identifiers as they are before any change; the checks below compare against them to tell a
  // kept asset from a new one.
  const auto before = assetsByName();

  // A messenger's nested folders, a new file, a move between folders, a deletion, a rewrite.
  const fs::path sent = root() / "WhatsApp/Media/WhatsApp Images/Sent";
  ASSERT_TRUE(photo(sent / "IMG-20211101-WA0001.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/new.jpg"));
  // Trip exists already because d.jpg is in it, so the rename has a folder to land in.
  fs::rename(root() / "Camera/a.jpg", root() / "Trip/a.jpg");
  fs::remove(root() / "Camera/b.jpg");
  ASSERT_TRUE(photo(root() / "Camera/c.jpg", 40, 30));
  library_->waitForWatcherForTesting();

  const auto now = catalogByName();
  // Four files at open, two added and one deleted make five; the move and the rewrite leave the
  // count alone.
  EXPECT_EQ(now.size(), 5u);
  EXPECT_TRUE(now.contains("IMG-20211101-WA0001.jpg"));
  EXPECT_TRUE(now.contains("new.jpg"));
  EXPECT_FALSE(now.contains("b.jpg"));
  ASSERT_TRUE(now.contains("a.jpg"));
  // A move keeps the identifier and changes just the path it leads to.
  EXPECT_EQ(now.at("a.jpg").localIdentifier, before.at("a.jpg").localIdentifier);
  EXPECT_EQ(library_->locate(before.at("a.jpg").localIdentifier)->path, root() / "Trip/a.jpg");
  // A rewrite in place keeps the identifier too, while the width goes from 16 to 40, which shows
  // that the file was read again.
  EXPECT_EQ(now.at("c.jpg").localIdentifier, before.at("c.jpg").localIdentifier);
  EXPECT_EQ(now.at("c.jpg").pixelWidth, 40);
  // Folders that hold no files of their own, such as WhatsApp and WhatsApp/Media, make no album.
  EXPECT_EQ(albumTitles(),
            (std::set<std::string>{"Camera", "Trip", "WhatsApp/Media/WhatsApp Images/Sent"}));

  // A folder renamed and one deleted with its files.
  fs::rename(root() / "Trip", root() / "Holiday");
  // Removes "WhatsApp Images" with Sent inside it. WhatsApp/Media stays on disk but is empty, so
  // no WhatsApp album is expected afterwards.
  fs::remove_all(sent.parent_path());
  library_->waitForWatcherForTesting();
  EXPECT_EQ(albumTitles(), (std::set<std::string>{"Camera", "Holiday"}));
  // The files were not touched themselves: their new path follows from the rename of the folder
  // above them.
  EXPECT_EQ(library_->locate(before.at("d.jpg").localIdentifier)->path, root() / "Holiday/d.jpg");
  EXPECT_FALSE(catalogByName().contains("IMG-20211101-WA0001.jpg"));

  // Files made in the renamed folder are seen there: it is watched under its new name.
  ASSERT_TRUE(photo(root() / "Holiday/e.jpg"));
  library_->waitForWatcherForTesting();
  const auto e = catalogByName();
  ASSERT_TRUE(e.contains("e.jpg"));
  EXPECT_EQ(library_->locate(e.at("e.jpg").localIdentifier)->path, root() / "Holiday/e.jpg");
}

TEST_F(LiveLibraryTest, ABurstLargerThanTheWorkersBatchIsAppliedWhole) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  open();
  // Into a known folder (file events) and into a new one (a walk of the tree).
  for (int i = 0; i < 300; ++i) {
    // One byte under a .jpg name is enough to count as an asset, which keeps 600 files cheap to
    // write.
    ASSERT_TRUE(writeBytes(root() / "Camera" / ("copy" + std::to_string(i) + ".jpg"), "x"));
    ASSERT_TRUE(writeBytes(root() / "Sent" / ("sent" + std::to_string(i) + ".jpg"), "x"));
  }
  library_->waitForWatcherForTesting();
  // 300 copies, 300 in Sent and a.jpg: a lost event or a folder walked too early would leave
  // fewer.
  EXPECT_EQ(catalogByName().size(), 601u);
}

TEST_F(LiveLibraryTest, LookupsSeeDeletionsAndMovesAtOnce) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  ASSERT_TRUE(photo(root() / "Trip/c.jpg"));
  open();
  const auto before = assetsByName();
  const std::string a = before.at("a.jpg").localIdentifier;
  const std::string b = before.at("b.jpg").localIdentifier;

  fs::remove(root() / "Camera/a.jpg");
  fs::rename(root() / "Camera/b.jpg", root() / "Trip/b.jpg");
  // No waiting: the lookup itself applies what is queued.
  EXPECT_EQ(found({a}), 0u);
  // Asking for both gives 1, not 0: the missing identifier does not spoil the answer for the
  // other.
  EXPECT_EQ(found({a, b}), 1u);
  EXPECT_EQ(library_->locate(b)->path, root() / "Trip/b.jpg");
  // For a file that is gone, locate answers nullopt instead of its last known path.
  EXPECT_EQ(library_->locate(a), std::nullopt);
  EXPECT_EQ(assetsByName().size(), 2u);
}

TEST_F(LiveLibraryTest, WithoutWatchingTheFolderIsWalkedBeforeFetchesAndLookups) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  FolderPhotoLibraryOptions options = defaults();
  // With no watcher nothing reports changes, so the calls below have to find them by walking the
  // folder themselves.
  options.watch = false;
  open(options);
  EXPECT_FALSE(library_->watching());
  const auto before = assetsByName();

  fs::remove(root() / "Camera/a.jpg");
  // The deletion is followed directly by a lookup by identifier and the new file by a fetch, so
  // each kind of call has to do its own walk.
  EXPECT_EQ(found({before.at("a.jpg").localIdentifier}), 0u);
  ASSERT_TRUE(photo(root() / "Sent/new.jpg"));
  EXPECT_TRUE(assetsByName().contains("new.jpg"));
  EXPECT_TRUE(albumTitles().contains("Sent"));
}

TEST_F(LiveLibraryTest, AnEmptiedRootIsOfflineAndEveryIdentifierComesBack) {
  // Runs once with the watcher and once with the walk, as either has to notice the empty root. The
  // trace names the round that failed.
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch);
    ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
    ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
    ASSERT_TRUE(photo(root() / "top.jpg"));
    FolderPhotoLibraryOptions options = defaults();
    options.watch = watch;
    // Passes a copy, so the same options serve for reopening while the root is away.
    open(options);
    const auto before = assetsByName();
    ASSERT_EQ(before.size(), 3u);
    // A favorite is kept by the library, so finding it again later shows that the asset's record
    // survived and was not built anew from the file.
    ASSERT_TRUE(change([&](ChangeRequests& r) { r.setFavorite(before.at("b.jpg"), true); }).first);

    // The disk unmounted, or an empty folder mounted over the library.
    const fs::path away = base_ / "away";
    fs::rename(root(), away);
    fs::create_directory(root());
    EXPECT_TRUE(assetsByName().empty());
    EXPECT_TRUE(library_->offline());
    EXPECT_EQ(found({before.at("a.jpg").localIdentifier}), 0u);
    // Started while it is away, the library keeps waiting.
    open(options);
    EXPECT_TRUE(library_->offline());
    EXPECT_TRUE(assetsByName().empty());

    // Removes an empty folder but throws on one with content, so this also fails if something was
    // written to the root while it was offline.
    fs::remove(root());
    fs::rename(away, root());
    // No reopening here: the fetch itself has to notice that the files are back.
    const auto after = assetsByName();
    EXPECT_FALSE(library_->offline());
    ASSERT_EQ(after.size(), 3u);
    for (const auto& [name, asset] : before) {
      EXPECT_EQ(after.at(name).localIdentifier, asset.localIdentifier) << name;
    }
    EXPECT_TRUE(after.at("b.jpg").isFavorite);
    close();
    fs::remove_all(root());
    // Without this the second round would open the first round's catalog and start with its
    // assets. The library is closed before its files are deleted.
    fs::remove(catalogFile());
    fs::create_directory(root());
  }
}

TEST_F(LiveLibraryTest, AFileSystemMountedOverTheRootIsOfflineUntilItIsGone) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "b.jpg"));
  open();
  const auto before = assetsByName();
  // Mounting sends no event to the watches of the folder underneath.
  if (::mount("none", root().c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "mounting needs privileges this test does not have";
  }
  // Whatever fails below, no mount outlives the test.
  struct Unmount {
    fs::path at;
    // Cleared once the test has unmounted by itself, so the destructor does not unmount a second
    // time.
    bool mounted = true;
    ~Unmount() {
      // Detaching works even while something on the mount is in use, where a plain unmount would
      // fail as busy. It runs on an early return from an ASSERT as well.
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } guard{root()};
  EXPECT_TRUE(assetsByName().empty());
  EXPECT_TRUE(library_->offline());
  EXPECT_EQ(found({before.at("b.jpg").localIdentifier}), 0u);
  // A plain unmount on purpose: it fails as busy if a file or folder on the mount is still held
  // open.
  ASSERT_EQ(::umount(root().c_str()), 0);
  guard.mounted = false;
  const auto after = assetsByName();
  EXPECT_FALSE(library_->offline());
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [name, asset] : before) {
    EXPECT_EQ(after.at(name).localIdentifier, asset.localIdentifier) << name;
  }
}

TEST_F(LiveLibraryTest, AnotherDiskAtTheRootIsOfflineUnlessItHoldsTheLibrarysFiles) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  open();
  const auto before = assetsByName();
  // The library must be closed before the test edits the catalog behind it.
  close();
  // As if the library had been on another disk: the device recorded for the root differs.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(catalogFile().c_str(), &db), SQLITE_OK);
  // Adding 1 gives a number that differs from the real device whatever that is, so the test needs
  // no second disk.
  EXPECT_EQ(sqlite3_exec(db, "UPDATE library SET value = value + 1 WHERE key = 'root_device'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // An UPDATE that matches no row also returns SQLITE_OK; without this check a renamed key would
  // leave the catalog as it was and the test would prove nothing.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  // base_ lies outside the root, so the library's own files are out of reach and just a stranger's
  // photo is left in the root.
  fs::rename(root() / "Camera", base_ / "Camera");
  ASSERT_TRUE(photo(root() / "Stranger/x.jpg"));
  open();
  EXPECT_TRUE(library_->offline());
  // The stranger's photo must not show up as an asset while the root is taken for another disk.
  EXPECT_TRUE(assetsByName().empty());

  // The library's own files on it: followed, with their identifiers.
  fs::remove_all(root() / "Stranger");
  fs::rename(base_ / "Camera", root() / "Camera");
  // Nothing was edited in the catalog since the reopening, so it is the files that bring the
  // library back online.
  const auto after = assetsByName();
  EXPECT_FALSE(library_->offline());
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [name, asset] : before) {
    EXPECT_EQ(after.at(name).localIdentifier, asset.localIdentifier) << name;
  }
}

TEST_F(LiveLibraryTest, AVanishedFileThatComesBackGetsItsIdentifier) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  open();
  const auto before = assetsByName();
  const std::string a = before.at("a.jpg").localIdentifier;
  ASSERT_TRUE(change([&](ChangeRequests& r) { r.setFavorite(before.at("a.jpg"), true); }).first);
  // Taken before the file leaves, since the copy must later carry the same modification time.
  struct stat original {};
  ASSERT_EQ(::stat((root() / "Camera/a.jpg").c_str(), &original), 0);

  // Moved off the library and copied back later: a new inode, the same path, size and time.
  fs::rename(root() / "Camera/a.jpg", base_ / "a.jpg");
  // These two reads happen while the file is away, so the library has taken note of the loss
  // before the file returns. Without them it might see no more than a replaced file.
  EXPECT_EQ(found({a}), 0u);
  EXPECT_FALSE(assetsByName().contains("a.jpg"));
  // The original still exists while the copy is made, so the copy cannot be given the same inode
  // number.
  fs::copy_file(base_ / "a.jpg", base_ / "copy.jpg");
  // copy_file does not carry the times over, so they are set by hand, to the nanosecond. This
  // happens outside the root, and the rename then brings in a finished file.
  const timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (base_ / "copy.jpg").c_str(), times, 0), 0);
  fs::rename(base_ / "copy.jpg", root() / "Camera/a.jpg");
  const auto back = assetsByName();
  ASSERT_TRUE(back.contains("a.jpg"));
  EXPECT_EQ(back.at("a.jpg").localIdentifier, a);
  EXPECT_TRUE(back.at("a.jpg").isFavorite);

  // Another file at that path is another asset.
  const std::string b = before.at("b.jpg").localIdentifier;
  fs::remove(root() / "Camera/b.jpg");
  EXPECT_EQ(found({b}), 0u);
  // The path is the same, but the picture has other dimensions and a later time, so it must not
  // inherit the identifier of the b.jpg just lost.
  ASSERT_TRUE(photo(root() / "Camera/b.jpg", 30, 20));
  const auto other = assetsByName();
  ASSERT_TRUE(other.contains("b.jpg"));
  EXPECT_NE(other.at("b.jpg").localIdentifier, b);
}

TEST_F(LiveLibraryTest, ADeletionSkipsWhatIsGoneAndTrashesTheLongestNames) {
  // 251 letters and ".jpg" make 255 bytes, the longest file name that common Linux file systems
  // take.
  const std::string longName = std::string(251, 'n') + ".jpg";
  ASSERT_TRUE(photo(root() / "Camera" / longName));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/c.jpg"));
  open();
  const auto before = assetsByName();
  std::vector<std::string> bag;
  for (const auto& [name, asset] : before) bag.push_back(asset.localIdentifier);
  // Deleted behind the library's back after its identifier went into the bag, so the fetch below
  // returns two of the three.
  fs::remove(root() / "Camera/c.jpg");
  const auto doomed = library_->fetchAssetsWithLocalIdentifiers(bag);
  EXPECT_EQ(doomed->count(), 2u);
  const auto [ok, error] = change([&](ChangeRequests& r) { r.deleteAssets(*doomed); });
  EXPECT_TRUE(ok) << error;
  EXPECT_FALSE(fs::exists(root() / "Camera" / longName));
  EXPECT_FALSE(fs::exists(root() / "Camera/b.jpg"));
  EXPECT_TRUE(assetsByName().empty());
  std::size_t entries = 0;
  // The home trash lies under dataHome() because SetUp set XDG_DATA_HOME. An info file adds
  // ".trashinfo" to the name, so a 255-byte name would grow to 265 and could not be created; it
  // has to be shortened.
  for (const auto& entry : fs::directory_iterator(dataHome() / "Trash" / "info")) {
    EXPECT_LE(entry.path().filename().string().size(), 255u);
    ++entries;
  }
  // One entry each for the long name and b.jpg; c.jpg was gone already and leaves none.
  EXPECT_EQ(entries, 2u);
}

// The version 1 catalog, as the previous program wrote it.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE folders(id INTEGER PRIMARY KEY, local_identifier TEXT NOT NULL UNIQUE,
  relative_path TEXT NOT NULL UNIQUE, title TEXT NOT NULL);
CREATE TABLE assets(id INTEGER PRIMARY KEY, local_identifier TEXT NOT NULL UNIQUE,
  relative_path TEXT NOT NULL, folder_id INTEGER, device INTEGER NOT NULL,
  inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
  media_type INTEGER NOT NULL, subtypes INTEGER NOT NULL, creation_date REAL,
  sort_date REAL NOT NULL, duration REAL NOT NULL, width INTEGER NOT NULL,
  height INTEGER NOT NULL, favorite INTEGER NOT NULL DEFAULT 0,
  screen_recording INTEGER NOT NULL DEFAULT 0, uti TEXT NOT NULL, file_name TEXT NOT NULL);
CREATE INDEX assets_by_date ON assets(sort_date, id);
CREATE INDEX assets_by_path ON assets(relative_path);
CREATE INDEX assets_by_folder ON assets(folder_id);
CREATE TABLE access(id INTEGER PRIMARY KEY CHECK (id = 1), status INTEGER NOT NULL);
INSERT INTO access(id, status) VALUES (1, 4);
CREATE TABLE limited_albums(title TEXT PRIMARY KEY);
INSERT INTO limited_albums(title) VALUES ('Sent');
INSERT INTO folders VALUES (1, 'F0000000-0000-4000-8000-000000000001/L0/040', 'WhatsApp/Sent',
  'Sent');
PRAGMA user_version = 1;
)sql";

TEST_F(LiveLibraryTest, ACatalogOfThePreviousVersionOpensAndMigrates) {
  const fs::path file = root() / "WhatsApp/Sent/IMG-20211101-WA0001.jpg";
  ASSERT_TRUE(photo(file));
  struct stat info {};
  // The old catalog's row must carry the file's real device, inode, size and time, as a program
  // that had indexed this file would have stored them.
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  fs::create_directories(catalogFile().parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(catalogFile().c_str(), &db), SQLITE_OK);
  // The values follow the column order of the assets table in kVersion1. The time is in
  // nanoseconds: 2 s and 5 ns become 2000000005. After it come media type 1, no subtypes, no
  // creation date, sort date and duration 0, 16 by 12 pixels, favorite 1 and screen recording 0.
  const std::string asset =
      "INSERT INTO assets VALUES (1, 'A0000000-0000-4000-8000-000000000001/L0/001', "
      "'WhatsApp/Sent/IMG-20211101-WA0001.jpg', 1, " +
      std::to_string(info.st_dev) + ", " + std::to_string(info.st_ino) + ", " +
      std::to_string(info.st_size) + ", " +
      std::to_string(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec) +
      ", 1, 0, NULL, 0, 0, 16, 12, 1, 0, 'public.jpeg', 'IMG-20211101-WA0001.jpg');";
  // Creates the tables, so it has to run before the asset's row can be inserted.
  EXPECT_EQ(sqlite3_exec(db, kVersion1, nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, asset.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  FolderPhotoLibraryOptions options = defaults();
  // defaults() sets access to authorized; cleared, the status has to come from the old catalog's
  // access table.
  options.access.reset();
  open(options);
  EXPECT_EQ(library_->authorizationStatus(AccessLevel::kReadWrite), authorization::kLimited);
  // The limited choice made under the old title still shows the album under its new one.
  EXPECT_EQ(albumTitles(), (std::set<std::string>{"WhatsApp/Sent"}));
  const auto assets = assetsByName();
  ASSERT_EQ(assets.size(), 1u);
  const Asset& found = assets.begin()->second;
  // The identifier and the favorite come from the old row, so the migration carried it over
  // instead of indexing the file afresh.
  EXPECT_EQ(found.localIdentifier, "A0000000-0000-4000-8000-000000000001/L0/001");
  EXPECT_TRUE(found.isFavorite);
  // Read again: the date its name carries, which the previous version did not know.
  ASSERT_TRUE(found.creationDate.has_value());
  // The name's 20211101 is expected as noon of 1 November 2021, local time. tm_year counts from
  // 1900 and tm_mon from 0, so November is 10; tm_isdst of -1 lets mktime work out whether summer
  // time applies.
  std::tm noon{};
  noon.tm_year = 2021 - 1900;
  noon.tm_mon = 10;
  noon.tm_mday = 1;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  EXPECT_EQ(*found.creationDate, static_cast<double>(std::mktime(&noon)));
}

// How often the library told its observers, counted on its queue and read once it is idle.
class ObservedLibraryTest : public LiveLibraryTest {
 protected:
  // Call it after open(), as it registers with the library open at that moment; a reopened library
  // would need it again.
  void observe() {
    library_->registerChangeObserver([this] { ++notices_; });
  }
  // Notices since the last call, once the watcher and the queue have caught up.
  int settledNotices() {
    // The order matters: the watcher's work can still queue notices, so the queue is waited for
    // second. The other way round, a late notice would be counted for the next step.
    library_->waitForWatcherForTesting();
    library_->waitUntilIdleForTesting();
    return notices_.exchange(0);
  }

  // Atomic because the library's queue raises it while the test's thread reads it and sets it back
  // to 0. TearDown destroys the library before this counter goes.
  std::atomic<int> notices_{0};
};

TEST_F(ObservedLibraryTest, ChangesInTheFolderAreToldAndNothingElse) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/c.jpg"));
  open();
  observe();
  EXPECT_EQ(settledNotices(), 0) << "what the library holds at open is no change";

  struct Case {
    const char* what;
    std::function<void()> change;
    bool told;
  };
  // The cases run in this order on one library and build on each other: each needs its file to be
  // still there. An ASSERT inside a case leaves that case alone, and the loop goes on to its
  // check.
  const Case cases[] = {
      {"a file copied in", [&] { ASSERT_TRUE(photo(root() / "Camera/new.jpg")); }, true},
      {"a file deleted", [&] { fs::remove(root() / "Camera/b.jpg"); }, true},
      {"a file moved to another folder",
       [&] { fs::rename(root() / "Camera/a.jpg", root() / "Trip/a.jpg"); }, true},
      {"a hidden file", [&] { ASSERT_TRUE(writeBytes(root() / "Camera/.partial", "x")); }, false},
      {"a deletion by the app itself",
       [&] {
         const auto doomed =
             library_->fetchAssetsWithLocalIdentifiers({assetNamed("c.jpg").localIdentifier});
         const auto [ok, error] = change([&](ChangeRequests& r) { r.deleteAssets(*doomed); });
         ASSERT_TRUE(ok) << error;
       },
       false},
  };
  // Made before the cases, because renaming a file into a folder needs the folder to exist.
  fs::create_directories(root() / "Trip");
  EXPECT_EQ(settledNotices(), 0) << "an empty folder holds no asset";
  for (const Case& item : cases) {
    item.change();
    // Compares whether there was a notice, not how many, since one change may be told in several.
    EXPECT_EQ(settledNotices() > 0, item.told) << item.what;
  }
}

TEST_F(ObservedLibraryTest, ABurstIsToldOnceOrAFewTimes) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  open();
  observe();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(photo(root() / "Camera" / ("copy" + std::to_string(i) + ".jpg")));
  const int told = settledNotices();
  EXPECT_GE(told, 1);
  // Leaves room for the burst to be split a few times, but a notice for each of the 50 files would
  // fail here.
  EXPECT_LE(told, 3);
  EXPECT_EQ(catalogByName().size(), 51u);

  // Applied by a lookup rather than by the watcher: still told.
  const std::string a = catalogByName().at("a.jpg").localIdentifier;
  fs::remove(root() / "Camera/a.jpg");
  // This lookup may apply the deletion before the watcher does, and the observers must hear of it
  // all the same.
  EXPECT_EQ(found({a}), 0u);
  EXPECT_GE(settledNotices(), 1);
}

TEST_F(ObservedLibraryTest, AChangeOfAccessIsTold) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Trip/b.jpg"));
  open();
  observe();
  // Gives the desk an answer as a user would and blocks until its callback has run; true means
  // that the callback received a state.
  auto answer = [&](AccessAnswer choice) {
    std::promise<bool> done;
    library_->accessDesk().answer(std::move(choice), [&](std::optional<AccessSnapshot> state) {
      done.set_value(state.has_value());
    });
    return done.get_future().get();
  };
  ASSERT_TRUE(answer({authorization::kLimited, std::vector<std::string>{"Trip"}}));
  EXPECT_GE(settledNotices(), 1);
  // The same answer again changes nothing.
  ASSERT_TRUE(answer({authorization::kLimited, std::vector<std::string>{"Trip"}}));
  EXPECT_EQ(settledNotices(), 0);
  // The level stays limited and just the chosen album changes, from Trip to Camera: that alone has
  // to be told.
  ASSERT_TRUE(answer({authorization::kLimited, std::vector<std::string>{"Camera"}}));
  EXPECT_GE(settledNotices(), 1);
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
