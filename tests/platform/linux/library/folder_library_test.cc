// The folder library as the plugin sees it: identifiers, albums, fetches, changes, access.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "demo_media.h"
#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

// Writes a 16 by 12 JPEG. The path's length goes in as the argument after the size, so it varies
// with the path. Without a date no date tags are set, and the library has to fall back on the
// file's modification time. With one, the offset of +00:00 pins the date to UTC, so that the
// result does not depend on the machine's time zone.
bool photo(const fs::path& file, const std::optional<std::string>& date = std::nullopt) {
  demo::ExifTags exif;
  if (date) {
    exif.dateTimeOriginal = *date;
    exif.offsetTimeOriginal = "+00:00";
  }
  return demo::writeJpeg(file, 16, 12, static_cast<int>(file.string().size()), exif);
}

// Copies the fetched collections into a vector in the order they are enumerated, so that tests can
// compare that order, count them and index them.
std::vector<AssetCollection> collections(PhotoLibrary& library, int type, std::int64_t subtype) {
  std::vector<AssetCollection> found;
  library.fetchAssetCollections(type, subtype)
      ->enumerateObjects([&](const AssetCollection& c, std::size_t) { found.push_back(c); });
  return found;
}

// Names one sort key only. How equal or missing creation dates are placed is left to the library,
// which is what the sorting test below relies on.
FetchOptions byDate(bool ascending = true) {
  FetchOptions options;
  options.sortDescriptors = {SortDescriptor{SortKey::kCreationDate, ascending}};
  return options;
}

TEST_F(FolderLibraryTest, IdentifiersStayAcrossReopenRenameMoveAndRewrite) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/b.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/c.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/d.jpg"));
  open();
  // Keyed by the old file names and held as copies, so it stays usable after close() and after the
  // files are renamed. Later checks look up the old identifier here by the name the file had
  // first.
  const auto before = assetsByName();
  ASSERT_EQ(before.size(), 4u);
  std::set<std::string> distinct;
  for (const auto& [name, asset] : before) distinct.insert(asset.localIdentifier);
  // The set drops repeats, so four entries mean four different identifiers. Without this check,
  // one identifier shared by all the files would pass every comparison below.
  EXPECT_EQ(distinct.size(), 4u);
  close();

  // Reopened unchanged.
  open();
  for (const auto& [name, asset] : assetsByName()) {
    EXPECT_EQ(asset.localIdentifier, before.at(name).localIdentifier) << name;
  }

  // While open: a rename, a move to another folder, a rewrite in place (new size), a
  // replacement by a new file at the same path (as editors save), a deletion.
  fs::rename(root() / "Camera/a.jpg", root() / "Camera/renamed.jpg");
  fs::create_directories(root() / "Trip");
  fs::rename(root() / "Camera/b.jpg", root() / "Trip/b.jpg");
  // The new size, 40 by 30 instead of 16 by 12, shows that the file was read again. An unchanged
  // identifier alone could also come from a stale row.
  ASSERT_TRUE(demo::writeJpeg(root() / "Camera/c.jpg", 40, 30, 9));
  // Here the path stays and the file behind it is new, the reverse of the renames above, where the
  // file stays and its path changes. The identifier has to hold in both cases.
  ASSERT_TRUE(demo::writeJpeg(root() / "d.tmp.jpg", 50, 20, 9));
  fs::rename(root() / "d.tmp.jpg", root() / "Camera/d.jpg");
  ASSERT_TRUE(photo(root() / "Camera/new.jpg"));
  const auto after = assetsByName();
  // The four first files and new.jpg. A sixth would mean that d.tmp.jpg, or the old name of a
  // moved file, was left behind as an asset of its own.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after.at("renamed.jpg").localIdentifier, before.at("a.jpg").localIdentifier);
  EXPECT_EQ(after.at("b.jpg").localIdentifier, before.at("b.jpg").localIdentifier);
  EXPECT_EQ(after.at("c.jpg").localIdentifier, before.at("c.jpg").localIdentifier);
  EXPECT_EQ(after.at("c.jpg").pixelWidth, 40);
  EXPECT_EQ(after.at("d.jpg").localIdentifier, before.at("d.jpg").localIdentifier);
  EXPECT_EQ(after.at("d.jpg").pixelWidth, 50);
  EXPECT_FALSE(distinct.contains(after.at("new.jpg").localIdentifier));
  EXPECT_EQ(library_->locate(before.at("b.jpg").localIdentifier)->path, root() / "Trip/b.jpg");

  fs::remove(root() / "Camera/renamed.jpg");
  const auto gone = assetsByName();
  EXPECT_FALSE(gone.contains("renamed.jpg"));
  // The identifier is the one first given to a.jpg, which renamed.jpg had kept. Once the file is
  // gone a fetch gives an empty result, while locate gives nullopt.
  EXPECT_EQ(
      library_->fetchAssetsWithLocalIdentifiers({before.at("a.jpg").localIdentifier})->count(), 0u);
  EXPECT_EQ(library_->locate(before.at("a.jpg").localIdentifier), std::nullopt);
}

TEST_F(FolderLibraryTest, FoldersHoldingAssetsAreAlbumsAndSmartAlbumsSelectByKind) {
  // A file directly in the root belongs to no album: it appears in no title below, yet the user
  // library smart album must hold it.
  ASSERT_TRUE(photo(root() / "top.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/IMG_1.jpg"));
  ASSERT_TRUE(photo(root() / "2023/Trip/IMG_2.jpg"));
  ASSERT_TRUE(demo::writePng(root() / "Screenshots/Screenshot_1.png", 8, 8, 1));
  // Neither this folder nor Docs, which holds only a text file, may turn into an album.
  fs::create_directories(root() / "Empty");
  ASSERT_TRUE(writeBytes(root() / "Docs/readme.txt", "not media"));
  // Screen recordings are known by the exact prefixes recorders write (or by their containers'
  // tags); names that only resemble them are not. Any bytes do, as damaged videos.
  for (const char* name :
       {"Camera/VID_1.mp4", "Screenshots/RPReplay_Final1.mp4", "Camera/my SCREENRECORDING.mov",
        "Camera/Screen Recording 2023.mp4", "Camera/rpreplay_lower.mp4",
        "Camera/Screen_Recording_20220301-101010.mp4",
        "Camera/Screencast from 2023-05-19 08-58-05.webm", "Camera/screen-1.mp4"}) {
    ASSERT_TRUE(writeBytes(root() / name, "not really a video"));
  }
  open();

  const auto albums = collections(*library_, collection_type::kAlbum, collection_subtype::kAny);
  // Kept in the order of enumeration, so the comparison below checks the order as well as the
  // titles. The folder 2023 holds only a subfolder and no asset itself, so it is not expected as
  // an album.
  std::vector<std::string> titles;
  for (const auto& album : albums) {
    titles.push_back(album.localizedTitle.value_or(""));
    EXPECT_EQ(album.subtype, collection_subtype::kAlbumRegular);
  }
  // Titled with the path below the root, so that nested folders keep their parents' names.
  EXPECT_EQ(titles, (std::vector<std::string>{"2023/Trip", "Camera", "Screenshots"}));
  EXPECT_EQ(
      collections(*library_, collection_type::kAlbum, collection_subtype::kAlbumRegular).size(),
      3u);
  const auto trip = std::find_if(albums.begin(), albums.end(), [](const AssetCollection& c) {
    return c.localizedTitle == "2023/Trip";
  });
  // Must stop the test here, since the next line dereferences the iterator.
  ASSERT_NE(trip, albums.end());
  EXPECT_EQ(namesOf(*library_->fetchAssetsInCollection(*trip)),
            (std::vector<std::string>{"IMG_2.jpg"}));

  const Asset favourite = assetNamed("IMG_1.jpg");
  // Has to come before the smart albums are read: the favourites album is expected to hold just
  // this photo.
  ASSERT_TRUE(change([&](ChangeRequests& r) { r.setFavorite(favourite, true); }).first);

  // One smart album and the file names it must hold. Names are compared as sets, so the order
  // within an album is left open.
  struct Smart {
    std::int64_t subtype;
    std::set<std::string> names;
  };
  const std::set<std::string> videos = {"VID_1.mp4",
                                        "RPReplay_Final1.mp4",
                                        "my SCREENRECORDING.mov",
                                        "Screen Recording 2023.mp4",
                                        "rpreplay_lower.mp4",
                                        "Screen_Recording_20220301-101010.mp4",
                                        "Screencast from 2023-05-19 08-58-05.webm",
                                        "screen-1.mp4"};
  // The eight videos and four photos, twelve in all; readme.txt is not among them.
  std::set<std::string> everything = videos;
  everything.insert({"top.jpg", "IMG_1.jpg", "IMG_2.jpg", "Screenshot_1.png"});
  // Four of the eight videos count as recordings. Screen_Recording_20220301-101010.mp4 does, while
  // Screen Recording 2023.mp4, with spaces, does not. The array's length is also the number of
  // smart albums expected when any subtype is asked for, so a new smart album needs an entry here.
  const Smart smart[] = {
      {collection_subtype::kSmartAlbumVideos, videos},
      {collection_subtype::kSmartAlbumFavorites, {"IMG_1.jpg"}},
      {collection_subtype::kSmartAlbumUserLibrary, everything},
      {collection_subtype::kSmartAlbumScreenshots, {"Screenshot_1.png"}},
      {collection_subtype::kSmartAlbumScreenRecordings,
       {"RPReplay_Final1.mp4", "Screen_Recording_20220301-101010.mp4",
        "Screencast from 2023-05-19 08-58-05.webm", "screen-1.mp4"}},
  };
  EXPECT_EQ(collections(*library_, collection_type::kSmartAlbum, collection_subtype::kAny).size(),
            std::size(smart));
  std::map<std::int64_t, std::string> smartIds;
  for (const Smart& expected : smart) {
    SCOPED_TRACE(expected.subtype);
    const auto found = collections(*library_, collection_type::kSmartAlbum, expected.subtype);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, collection_type::kSmartAlbum);
    const auto names = namesOf(*library_->fetchAssetsInCollection(found[0]));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected.names);
    // Kept for the comparison after the reopen, which shows that smart albums have lasting
    // identifiers just as folders do.
    smartIds[expected.subtype] = found[0].localIdentifier;
  }

  // The same identifiers after a reopen.
  close();
  open();
  const auto again = collections(*library_, collection_type::kAlbum, collection_subtype::kAny);
  ASSERT_EQ(again.size(), albums.size());
  for (std::size_t i = 0; i < albums.size(); ++i) {
    EXPECT_EQ(again[i].localIdentifier, albums[i].localIdentifier);
  }
  for (const auto& [subtype, id] : smartIds) {
    EXPECT_EQ(collections(*library_, collection_type::kSmartAlbum, subtype).at(0).localIdentifier,
              id);
  }
  // Type and subtype must both match: a smart album's subtype asked for among plain albums finds
  // nothing, although that smart album exists.
  EXPECT_TRUE(collections(*library_, collection_type::kAlbum, collection_subtype::kSmartAlbumVideos)
                  .empty());
}

TEST_F(FolderLibraryTest, FetchesSortByCreationDateThenModificationDateThenCatalogOrder) {
  ASSERT_TRUE(photo(root() / "may.jpg", "2023:05:01 00:00:00"));
  ASSERT_TRUE(photo(root() / "jan.jpg", "2023:01:01 00:00:00"));
  // No creation date: its modification date (March) places it.
  ASSERT_TRUE(photo(root() / "undated.jpg"));
  // The file was written just now, so its own modification time would sort it after every dated
  // photo. Set to March, it must fall between February and May.
  ASSERT_TRUE(demo::setModificationTime(root() / "undated.jpg", 1677628800));  // 2023-03-01
  ASSERT_TRUE(photo(root() / "tie-1.jpg", "2023:02:01 00:00:00"));
  open();
  // Written after the library was opened with tie-1.jpg already there, so that it comes later in
  // the catalog. The creation dates are equal, which leaves the catalog's order to decide.
  ASSERT_TRUE(photo(root() / "tie-2.jpg", "2023:02:01 00:00:00"));
  // These bytes hold no creation date, so this video too is placed by its modification time, set
  // on the next line.
  ASSERT_TRUE(writeBytes(root() / "clip.mp4", "damaged"));
  ASSERT_TRUE(demo::setModificationTime(root() / "clip.mp4", 1690000000));  // 2023-07-22

  // By date: 1 January, twice 1 February, 1 March, 1 May, 22 July.
  const auto ascending = library_->fetchAssets(byDate(true));
  EXPECT_EQ(namesOf(*ascending), (std::vector<std::string>{"jan.jpg", "tie-1.jpg", "tie-2.jpg",
                                                           "undated.jpg", "may.jpg", "clip.mp4"}));
  EXPECT_EQ(ascending->count(), 6u);
  EXPECT_EQ(nameOf(*ascending->firstObject()), "jan.jpg");
  // Descending turns the dates round but not the ties: tie-1.jpg still precedes tie-2.jpg.
  // PageOrder::kNewest differs, as it reverses the rows of equal dates too.
  EXPECT_EQ(namesOf(*library_->fetchAssets(byDate(false))),
            (std::vector<std::string>{"clip.mp4", "may.jpg", "undated.jpg", "tie-1.jpg",
                                      "tie-2.jpg", "jan.jpg"}));

  FetchOptions videos = byDate();
  videos.mediaTypes = std::vector<int>{media_type::kVideo};
  EXPECT_EQ(namesOf(*library_->fetchAssets(videos)), (std::vector<std::string>{"clip.mp4"}));
  // A list that is set but empty allows no kind at all, unlike an unset one, which leaves the
  // kinds unfiltered.
  FetchOptions none = byDate();
  none.mediaTypes = std::vector<int>{};
  EXPECT_EQ(library_->fetchAssets(none)->count(), 0u);
  FetchOptions audio = byDate();
  audio.mediaTypes = std::vector<int>{media_type::kAudio};
  EXPECT_EQ(library_->fetchAssets(audio)->count(), 0u);

  // By identifier: unknown ones absent, each asset once.
  const auto all = assetsByName();
  const auto found = library_->fetchAssetsWithLocalIdentifiers(
      {all.at("may.jpg").localIdentifier, "00000000-0000-0000-0000-000000000000/L0/001",
       all.at("jan.jpg").localIdentifier, all.at("may.jpg").localIdentifier, ""});
  const auto names = namesOf(*found);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"may.jpg", "jan.jpg"}));
  // The set above would hide a repeated asset; the count does not. The identifier of may.jpg was
  // passed twice and must be found once.
  EXPECT_EQ(found->count(), 2u);
}

TEST_F(FolderLibraryTest, AFetchResultIsReadAsItIsEnumerated) {
  // The contents are only digits, not images. The files are still expected as assets, one for each
  // of the 600.
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(writeBytes(root() / ("many/" + std::to_string(i) + ".jpg"), std::to_string(i)));
  }
  open();
  const auto result = library_->fetchAssets(byDate());
  ASSERT_EQ(result->count(), 600u);
  std::vector<std::size_t> positions;
  std::set<std::string> seen;
  // A visitor may call back into the library while it enumerates.
  result->enumerateObjects([&](const Asset& asset, std::size_t position) {
    // Collected here and checked afterwards: the positions must run from 0 to 599 in order,
    // without gaps or repeats.
    positions.push_back(position);
    seen.insert(asset.localIdentifier);
    EXPECT_EQ(library_->assetResources(asset).size(), 1u);
  });
  ASSERT_EQ(positions.size(), 600u);
  for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], i);
  EXPECT_EQ(seen.size(), 600u);

  // An asset deleted after the fetch is skipped, not invented.
  const Asset first = *result->firstObject();
  // Deletes through a fetch of its own, while the older result stays in use below and still
  // remembers the deleted asset.
  ASSERT_TRUE(change([&](ChangeRequests& r) {
                r.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers({first.localIdentifier}));
              }).first);
  std::size_t visited = 0;
  result->enumerateObjects([&](const Asset& asset, std::size_t position) {
    ++visited;
    EXPECT_NE(asset.localIdentifier, first.localIdentifier);
    // The others do not move up to fill the gap: position 0 is left out, and 600 less one gives
    // 599 visits.
    EXPECT_NE(position, 0u);
  });
  EXPECT_EQ(visited, 599u);
}

TEST_F(FolderLibraryTest, FavouritesAreOneChangeAndSurviveReopen) {
  ASSERT_TRUE(photo(root() / "a.jpg"));
  ASSERT_TRUE(photo(root() / "b.jpg"));
  ASSERT_TRUE(photo(root() / "c.jpg"));
  open();
  const auto assets = assetsByName();
  const auto [ok, error] = change([&](ChangeRequests& r) {
    // The requests of one change apply in the order made, so the last word on b.jpg is false.
    // Reading after a reopen shows that the flags were stored and not just held in memory.
    r.setFavorite(assets.at("a.jpg"), true);
    r.setFavorite(assets.at("b.jpg"), true);
    r.setFavorite(assets.at("b.jpg"), false);
  });
  EXPECT_TRUE(ok) << error;
  close();
  open();
  const auto after = assetsByName();
  EXPECT_TRUE(after.at("a.jpg").isFavorite);
  EXPECT_FALSE(after.at("b.jpg").isFavorite);
  EXPECT_FALSE(after.at("c.jpg").isFavorite);
}

// Reads the fields of a .trashinfo file by key, leaving values percent-encoded. Each line is split
// at its first equals sign, so a value may contain more of them; lines without one are skipped.
// The header check is an EXPECT because gtest's ASSERT macros need a function that returns void.
std::map<std::string, std::string> trashInfo(const fs::path& file) {
  std::map<std::string, std::string> fields;
  std::istringstream in(readBytes(file));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[Trash Info]");
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

TEST_F(FolderLibraryTest, DeletionMovesFilesToTheHomeTrashWithTheirInfo) {
  // The same name in two folders forces a clash in the trash, and its space and percent sign both
  // need encoding in the info file.
  ASSERT_TRUE(photo(root() / "WhatsApp Images/IMG 1%.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/IMG 1%.jpg"));
  ASSERT_TRUE(photo(root() / "Camera/keep.jpg"));
  open();
  // Gathered by enumeration because assetsByName() is keyed by file name and could not tell the
  // two equal names apart.
  std::vector<std::string> doomed;
  library_->fetchAssets(byDate())->enumerateObjects([&](const Asset& asset, std::size_t) {
    if (nameOf(asset) != "keep.jpg") doomed.push_back(asset.localIdentifier);
  });
  ASSERT_EQ(doomed.size(), 2u);
  const auto [ok, error] = change([&](ChangeRequests& r) {
    r.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers(doomed));
  });
  ASSERT_TRUE(ok) << error;

  const fs::path trash = dataHome() / "Trash";
  EXPECT_TRUE(fs::exists(trash / "files/IMG 1%.jpg"));
  EXPECT_TRUE(fs::exists(trash / "files/IMG 1%.2.jpg"));
  EXPECT_FALSE(fs::exists(root() / "WhatsApp Images/IMG 1%.jpg"));
  EXPECT_FALSE(fs::exists(root() / "Camera/IMG 1%.jpg"));
  // Which of the two files gets the plain name and which the .2 is left open, so the original
  // paths are compared as a set. A missing Path enters as an empty string and fails that
  // comparison, where at() would throw.
  std::set<std::string> paths;
  for (const char* info : {"info/IMG 1%.jpg.trashinfo", "info/IMG 1%.2.jpg.trashinfo"}) {
    const auto fields = trashInfo(trash / info);
    paths.insert(fields.count("Path") ? fields.at("Path") : "");
    ASSERT_TRUE(fields.count("DeletionDate"));
    // A date such as 2023-05-01T00:00:00 has 10 characters for the day, the T at index 10 and 8
    // for the time: 19 in all.
    EXPECT_EQ(fields.at("DeletionDate").size(), 19u);
    EXPECT_EQ(fields.at("DeletionDate")[10], 'T');
  }
  // In the home trash Path is absolute. Slashes stay as they are, a space becomes %20 and a
  // percent sign %25, so IMG 1%.jpg reads IMG%201%25.jpg.
  const std::string encodedRoot = percentEncodePath(root().string());
  EXPECT_EQ(paths, (std::set<std::string>{encodedRoot + "/WhatsApp%20Images/IMG%201%25.jpg",
                                          encodedRoot + "/Camera/IMG%201%25.jpg"}));

  EXPECT_EQ(library_->fetchAssetsWithLocalIdentifiers(doomed)->count(), 0u);
  EXPECT_EQ(assetsByName().size(), 1u);
  // The emptied folder is no album any more.
  const auto albums = collections(*library_, collection_type::kAlbum, collection_subtype::kAny);
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0].localizedTitle, "Camera");
}

TEST_F(FolderLibraryTest, AFailedDeletionPutsEveryFileBackAndChangesNothing) {
  ASSERT_TRUE(photo(root() / "a.jpg", "2023:01:01 00:00:00"));
  ASSERT_TRUE(photo(root() / "b.jpg", "2023:01:02 00:00:00"));
  ASSERT_TRUE(photo(root() / "c.jpg", "2023:01:03 00:00:00"));
  // Compared after the failure, to show that the file put back has its old content and not merely
  // its name.
  const std::string bytesOfA = readBytes(root() / "a.jpg");
  int moves = 0;
  fs::path vanishing;
  FolderPhotoLibraryOptions options = defaults();
  // The second move into the trash fails, as on a file system that refuses it.
  options.rename = [&moves, &vanishing](const fs::path& from, const fs::path& to) {
    // Returns 0 or an errno value, as the library expects of this hook. The counter equals 2 just
    // once, so only that call is refused and later ones, such as those that put files back, go
    // through.
    if (++moves == 2) return EIO;
    // Removing the source right before the real rename makes that fail with ENOENT, as if another
    // program had been quicker. While vanishing is empty it matches no path.
    if (from == vanishing) fs::remove(from);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  open(options);
  const auto assets = assetsByName();
  const auto [ok, error] = change([&](ChangeRequests& r) {
    // Part of the same change as the deletion, so it must be undone with it: c.jpg is checked
    // below to be no favourite.
    r.setFavorite(assets.at("c.jpg"), true);
    r.deleteAssets(*library_->fetchAssets(byDate()));
  });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(readBytes(root() / "a.jpg"), bytesOfA);
  EXPECT_TRUE(fs::exists(root() / "b.jpg"));
  EXPECT_TRUE(fs::exists(root() / "c.jpg"));
  const fs::path trash = dataHome() / "Trash";
  // Neither a moved file nor an info file written ahead of its move may be left over.
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  const auto after = assetsByName();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_FALSE(after.at("c.jpg").isFavorite);

  // A file deleted behind the library's back is no part of the change, and one that vanishes
  // between the lookup and its move counts as deleted: neither fails the others.
  moves = 100;
  fs::remove(root() / "c.jpg");
  // Compared with the source path handed to the hook. The counter was set past 2 above, so no move
  // is refused by it any more.
  vanishing = root() / "b.jpg";
  const auto [done, why] = change([&](ChangeRequests& r) {
    r.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers({after.at("a.jpg").localIdentifier,
                                                               after.at("b.jpg").localIdentifier,
                                                               after.at("c.jpg").localIdentifier}));
  });
  EXPECT_TRUE(done) << why;
  EXPECT_FALSE(fs::exists(root() / "a.jpg"));
  EXPECT_TRUE(fs::exists(trash / "files" / "a.jpg"));
  EXPECT_TRUE(fs::exists(trash / "info" / "a.jpg.trashinfo"));
  // An info file for b.jpg would describe something the trash does not hold, since its move never
  // took place.
  EXPECT_FALSE(fs::exists(trash / "info" / "b.jpg.trashinfo"));
  EXPECT_TRUE(assetsByName().empty());
}

TEST_F(FolderLibraryTest, AFileOnAnotherDeviceGoesToItsVolumesTrash) {
  // /dev/shm is a tmpfs of its own on Linux: another device than the temporary folder.
  const fs::path volume = "/dev/shm";
  struct stat shm {
  }, home{};
  // Skips unless there really are two devices: on a shared one the file could go to the home
  // trash, and nothing about the volume's trash would be shown.
  if (::stat(volume.c_str(), &shm) != 0 || ::stat(dataHome().c_str(), &home) != 0 ||
      shm.st_dev == home.st_dev || ::access(volume.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no writable second file system";
  }
  // The volume is shared with other processes, so the process id keeps this run's folder apart
  // from those of others.
  const fs::path folder = volume / ("dd-trash-" + std::to_string(::getpid()));
  ASSERT_TRUE(writeBytes(folder / "x.jpg", "bytes"));
  DesktopTrash trash;
  const auto moved = trash.moveToTrash(folder / "x.jpg");
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  const fs::path expected = volume / (".Trash-" + std::to_string(::getuid()));
  EXPECT_EQ(moved->trashed, expected / "files/x.jpg");
  // In a volume's trash Path is relative to the top of the volume, with no leading slash, whereas
  // the home trash records it in full.
  EXPECT_EQ(trashInfo(moved->info).at("Path"),
            percentEncodePath((folder / "x.jpg").lexically_relative(volume).string()));
  const base::Status restored = trash.restore(*moved);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(readBytes(folder / "x.jpg"), "bytes");
  EXPECT_FALSE(fs::exists(moved->info));
  std::error_code ignored;
  // The folder lies outside the fixture's temporary one, so it is removed by hand. The error_code
  // overload reports a failure without throwing.
  fs::remove_all(folder, ignored);
}

TEST_F(FolderLibraryTest, LimitedAccessShowsOnlyTheChosenAlbums) {
  ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
  ASSERT_TRUE(photo(root() / "Telegram/b.jpg"));
  ASSERT_TRUE(photo(root() / "Old/Camera/c.jpg"));
  ASSERT_TRUE(photo(root() / "top.jpg"));
  open();
  // Taken under full access, to have the identifiers of assets that will be hidden later.
  const auto all = assetsByName();
  ASSERT_EQ(all.size(), 4u);

  FolderPhotoLibraryOptions options = defaults();
  options.access = authorization::kLimited;
  // Albums are titled by their path below the root.
  options.limitedAlbums = std::vector<std::string>{"Camera", "Old/Camera"};
  open(options);
  const auto shown = assetsByName();
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown.contains("a.jpg"));
  EXPECT_TRUE(shown.contains("c.jpg"));
  // Two identifiers are asked for and one is answered: knowing the identifier of a hidden asset
  // does not reveal it.
  EXPECT_EQ(library_
                ->fetchAssetsWithLocalIdentifiers(
                    {all.at("b.jpg").localIdentifier, all.at("a.jpg").localIdentifier})
                ->count(),
            1u);
  // The asset value from the earlier, full access is still at hand, but it does not open its
  // files.
  EXPECT_TRUE(library_->assetResources(all.at("b.jpg")).empty());
  EXPECT_EQ(library_->locate(all.at("top.jpg").localIdentifier), std::nullopt);
  EXPECT_TRUE(library_->locate(all.at("a.jpg").localIdentifier).has_value());
  const auto albums = collections(*library_, collection_type::kAlbum, collection_subtype::kAny);
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].localizedTitle, "Camera");
  const auto everything = collections(*library_, collection_type::kSmartAlbum,
                                      collection_subtype::kSmartAlbumUserLibrary);
  EXPECT_EQ(library_->fetchAssetsInCollection(everything.at(0))->count(), 2u);
  // A hidden asset cannot be changed either.
  EXPECT_TRUE(change([&](ChangeRequests& r) {
                // The fetch finds nothing under limited access, so the change deletes nothing and
                // still succeeds. That the file exists afterwards is the real check.
                r.deleteAssets(
                    *library_->fetchAssetsWithLocalIdentifiers({all.at("b.jpg").localIdentifier}));
              }).first);
  EXPECT_TRUE(fs::exists(root() / "Telegram/b.jpg"));

  // Denied: nothing at all.
  options.access = authorization::kDenied;
  open(options);
  EXPECT_EQ(library_->fetchAssets(byDate())->count(), 0u);
  EXPECT_TRUE(collections(*library_, collection_type::kAlbum, collection_subtype::kAny).empty());
  // With access denied the change itself is refused, unlike the empty one under limited access,
  // which succeeded.
  EXPECT_FALSE(change([&](ChangeRequests& r) { r.setFavorite(all.at("a.jpg"), true); }).first);
}

TEST(DefaultCatalogPathTest, ContainerOrDataHomeNamedAfterTheRoot) {
  // With a container the name is fixed and carries no trace of the root.
  EXPECT_EQ(defaultCatalogPath("/photos", fs::path("/c")), "/c/PhotoLibrary/catalog.sqlite3");
  // Set for the rest of the test, so that the expected paths do not depend on the environment it
  // runs in.
  const dd::testing::ScopedEnv dataHome("XDG_DATA_HOME", "/data");
  const fs::path first = defaultCatalogPath("/photos", std::nullopt);
  EXPECT_EQ(first.parent_path(), "/data/dedodurur");
  EXPECT_TRUE(first.filename().string().starts_with("catalog-"));
  // The prefix and the extension have 8 characters each, and 64 more stand between them: 80 in
  // all.
  EXPECT_EQ(first.filename().string().size(), std::string("catalog-.sqlite3").size() + 64);
  // A trailing slash must not lead to a second catalog for the same folder, while another root
  // must get a catalog of its own.
  EXPECT_EQ(defaultCatalogPath("/photos/", std::nullopt), first);
  EXPECT_NE(defaultCatalogPath("/other", std::nullopt), first);
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
