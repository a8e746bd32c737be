// Assets of several files through the folder library: as a phone export and a camera card
// write them, their identity while files come and go, their removal, the upgraded catalog.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "demo_media.h"
#include "platform/linux/library/folder_library_fixture.h"
#include "platform/linux/media/ffmpeg_video_converter.h"
#include "platform/linux/media/file_resource_manager.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

// The fourth argument is the length of the whole path, so equally long names in one folder, such
// as IMG_0001.JPG and IMG_0003.JPG, are written with the same arguments. A test that needs other
// contents has to vary the size or the name's length.
bool still(const fs::path& file, int width = 32, int height = 24) {
  return demo::writeJpeg(file, width, height, static_cast<int>(file.string().size()));
}

// The default of half a second is short enough for the clip to join a still of its stem. A test
// that wants a clip too long for that passes the seconds itself, as with the 5 below.
bool clip(const fs::path& file, double seconds = 0.5) {
  demo::VideoClip spec;
  spec.width = 32;
  spec.height = 24;
  spec.seconds = seconds;
  return demo::writeVideo(file, spec);
}

// Each resource as "NAME=TYPE", in the order the library gives them.
std::vector<std::string> resourcesOf(PhotoLibrary& library, const Asset& asset) {
  std::vector<std::string> out;
  for (const AssetResource& resource : library.assetResources(asset)) {
    out.push_back(resource.originalFilename + "=" + std::to_string(resource.type));
  }
  return out;
}

// A missing folder gives the empty set, so a trash that was not created compares equal to one with
// nothing in it. The listing is not recursive, and a subfolder would appear by its own name.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Adds one shared set of files to the base fixture. The pairing test and the removal test both
// write it before open(), so a file added here changes the expected tables of both.
class FolderLibraryAssetsTest : public FolderLibraryTest {
 protected:
  // A phone's export (Live Photos, an edit, a long video of a still's stem, mixed case, an
  // export's JSON) and a camera card (JPEG + RAW with XMP, a RAW alone).
  void writePhoneAndCard() {
    if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
    const fs::path phone = root() / "Phone";
    ASSERT_TRUE(still(phone / "IMG_0001.JPG"));
    ASSERT_TRUE(clip(phone / "IMG_0001.MOV"));
    // The still is in lower case and its clip in upper case. They must still become one asset,
    // which keeps both names as they are written on disk.
    ASSERT_TRUE(still(phone / "img_0002.jpg"));
    ASSERT_TRUE(clip(phone / "IMG_0002.MOV"));
    ASSERT_TRUE(still(phone / "IMG_0003.JPG"));
    // Five seconds is too long for a Live Photo's clip, so the same stem must not pair these two:
    // the expected table has IMG_0003.JPG and IMG_0003.MOV as separate assets.
    ASSERT_TRUE(clip(phone / "IMG_0003.MOV", 5));
    ASSERT_TRUE(still(phone / "IMG_0004.JPG"));
    // The edited still is 48x36 while the others are 32x24. The asset's width therefore tells
    // which file it was taken from: 48 means the edit, 32 would mean the original.
    ASSERT_TRUE(still(phone / "IMG_E0004.JPG", 48, 36));
    ASSERT_TRUE(writeBytes(phone / "IMG_0004.AAE", "<plist/>"));
    ASSERT_TRUE(clip(phone / "IMG_0004.MOV"));
    ASSERT_TRUE(clip(phone / "IMG_E0004.MOV"));
    ASSERT_TRUE(still(root() / "Takeout/PXL_1.jpg"));
    ASSERT_TRUE(writeBytes(root() / "Takeout/PXL_1.jpg.json", "{}"));
    // This JSON names no picture in its folder, so it must join no asset. The removal test later
    // expects it to be still in place.
    ASSERT_TRUE(writeBytes(root() / "Takeout/print-subscriptions.json", "{}"));
    const fs::path card = root() / "Card";
    ASSERT_TRUE(still(card / "DSC_0001.JPG"));
    // The probe need not understand a RAW for the pairing to hold.
    ASSERT_TRUE(writeBytes(card / "DSC_0001.NEF", std::string(300, 'r')));
    // This sidecar carries the full name of its RAW, extension included, while DSC_0002.xmp below
    // has the stem alone. Both spellings must attach to their picture.
    ASSERT_TRUE(writeBytes(card / "DSC_0001.NEF.xmp", "<x:xmpmeta/>"));
    // The two RAW files have different lengths, 300 and 200 bytes, so a size reported for the
    // wrong one would show up in the size check.
    ASSERT_TRUE(writeBytes(card / "DSC_0002.NEF", std::string(200, 'r')));
    ASSERT_TRUE(writeBytes(card / "DSC_0002.xmp", "<x:xmpmeta/>"));
  }
};

TEST_F(FolderLibraryAssetsTest, PhoneAndCardFilesMakeOneAssetPerPicture) {
  writePhoneAndCard();
  open();
  // One row for an asset. The resources are listed in the library's order, the first being the one
  // whose name is the key in assetsByName().
  struct Expected {
    const char* name;  // the first resource's
    int mediaType;
    bool live;
    std::int64_t width;  // the primary's
    std::vector<std::string> resources;
  };
  // The 19 files written make these 8 assets. Their resource lists hold 2+2+1+1+5+2+3+2 = 18
  // names, and the nineteenth file is the orphan JSON. The number after the equals sign is the
  // resource's type: 9 for a still's clip, 4 for the RAW beside a JPEG, 5 and 10 for the edited
  // still and clip, 7 for the AAE, JSON and XMP files.
  const Expected expected[] = {
      {"IMG_0001.JPG", media_type::kImage, true, 32, {"IMG_0001.JPG=1", "IMG_0001.MOV=9"}},
      {"img_0002.jpg", media_type::kImage, true, 32, {"img_0002.jpg=1", "IMG_0002.MOV=9"}},
      {"IMG_0003.JPG", media_type::kImage, false, 32, {"IMG_0003.JPG=1"}},
      {"IMG_0003.MOV", media_type::kVideo, false, 32, {"IMG_0003.MOV=2"}},
      {"IMG_0004.JPG",
       media_type::kImage,
       true,
       48,
       {"IMG_0004.JPG=1", "IMG_E0004.JPG=5", "IMG_0004.AAE=7", "IMG_0004.MOV=9",
        "IMG_E0004.MOV=10"}},
      {"PXL_1.jpg", media_type::kImage, false, 32, {"PXL_1.jpg=1", "PXL_1.jpg.json=7"}},
      {"DSC_0001.JPG",
       media_type::kImage,
       false,
       32,
       {"DSC_0001.JPG=1", "DSC_0001.NEF=4", "DSC_0001.NEF.xmp=7"}},
      {"DSC_0002.NEF", media_type::kImage, false, 0, {"DSC_0002.NEF=1", "DSC_0002.xmp=7"}},
  };
  const auto assets = assetsByName();
  // The loop below looks up the expected names and would miss an extra asset. This count catches
  // one, such as a sidecar or a paired clip that became an asset of its own.
  EXPECT_EQ(assets.size(), std::size(expected));
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.name);
    const auto found = assets.find(want.name);
    ASSERT_NE(found, assets.end());
    const Asset& asset = found->second;
    EXPECT_EQ(asset.mediaType, want.mediaType);
    EXPECT_EQ((asset.mediaSubtypes & media_subtype::kPhotoLive) != 0, want.live);
    // A width of 0 in the table means that nothing is claimed. DSC_0002.NEF holds filler bytes, so
    // what the probe makes of its size is left open.
    if (want.width != 0) {
      EXPECT_EQ(asset.pixelWidth, want.width);
    }
    EXPECT_EQ(resourcesOf(*library_, asset), want.resources);
    // Each resource's size is its own file's.
    for (const AssetResource& resource : library_->assetResources(asset)) {
      fs::path file;
      for (const auto& entry : fs::recursive_directory_iterator(root())) {
        // Finding the file by its bare name works because no name occurs twice in the tree. A
        // second file of the same name in another folder would make the choice depend on the order
        // of iteration.
        if (entry.path().filename() == resource.originalFilename) file = entry.path();
      }
      EXPECT_EQ(resource.fileSize, static_cast<std::int64_t>(fs::file_size(file)))
          << resource.originalFilename;
    }
    // Playback finds a Live Photo's clip beside its still.
    for (const AssetResource& resource : library_->assetResources(asset)) {
      if (resource.type != resource_type::kPairedVideo) continue;
      // A still and its clip share one asset identifier, so the identifier cannot tell them apart.
      // The second locator takes the resource itself, whose type and name can.
      FfmpegVideoConverter converter(
          [this](const std::string& id) { return library_->locate(id); }, {},
          [this](const AssetResource& r) { return library_->locateResource(r); });
      const std::optional<VideoFacts> facts = converter.inspect(resource);
      ASSERT_TRUE(facts) << resource.originalFilename;
      // The clips that pair here were written half a second long. The bound of 0.3 leaves room for
      // rounding in the container and still rules out a file without a duration.
      EXPECT_GT(facts->duration, 0.3) << resource.originalFilename;
    }
    // A fetch by identifier answers the same resources as the enumeration.
    const auto byId = library_->fetchAssetsWithLocalIdentifiers({asset.localIdentifier});
    ASSERT_EQ(byId->count(), 1u);
    EXPECT_EQ(resourcesOf(*library_, *byId->firstObject()), want.resources);
  }
}

// An export sets every file's modification time to the day of the export, and messengers strip
// EXIF: the asset's date comes from the best of its files.
// The page groups items by the top folder they are in, so each file says where it lies.
TEST_F(FolderLibraryAssetsTest, EveryFileTellsItsFolderFromTheLibraryRoot) {
  // A file directly in the root must report an empty folder, not an absent one.
  ASSERT_TRUE(still(root() / "loose.jpg"));
  ASSERT_TRUE(still(root() / "Download/saved.jpg"));
  ASSERT_TRUE(still(root() / "Pictures/Edited/edit.jpg"));
  ASSERT_TRUE(still(root() / "Card/DSC_0009.JPG"));
  ASSERT_TRUE(writeBytes(root() / "Card/DSC_0009.NEF", std::string(300, 'r')));
  open();
  // There is one folder for each resource. DSC_0009.JPG has two because its RAW belongs to the
  // same asset, and edit.jpg shows that the whole path below the root is given, not just its first
  // part.
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"loose.jpg", {""}},
      {"saved.jpg", {"Download"}},
      {"edit.jpg", {"Pictures/Edited"}},
      {"DSC_0009.JPG", {"Card", "Card"}},
  };
  for (const auto& [name, folders] : expected) {
    std::vector<std::string> found;
    // An absent folder is written as "(none)", which keeps it apart from the empty string that
    // loose.jpg must give.
    for (const AssetResource& resource : library_->assetResources(assetNamed(name)))
      found.push_back(resource.folder.value_or("(none)"));
    EXPECT_EQ(found, folders) << name;
  }
}

// Four pictures have ever fewer sources for a date: EXIF and a clip, a clip, a JSON file, nothing.
// The expected dates all differ from the modification time, so each result shows which source was
// used.
TEST_F(FolderLibraryAssetsTest, AnAssetsDateComesFromTheBestOfItsFiles) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  constexpr double kExportDay = 1'700'000'000;
  const fs::path folder = root() / "Export";
  demo::ExifTags exif;
  exif.dateTimeOriginal = "2021:03:04 05:06:07";
  // With an explicit offset of zero the expected value does not depend on the time zone of the
  // machine that runs the test.
  exif.offsetTimeOriginal = "+00:00";
  ASSERT_TRUE(demo::writeJpeg(folder / "IMG_0001.JPG", 32, 24, 1, exif));
  demo::VideoClip withTime;
  withTime.width = 32;
  withTime.height = 24;
  withTime.seconds = 0.5;
  // This is earlier than the EXIF date above, so a rule that took the oldest date would fail on
  // IMG_0001.JPG, where the still's own date has to win.
  withTime.creationTime = "2020-01-02T03:04:05Z";
  ASSERT_TRUE(demo::writeVideo(folder / "IMG_0001.MOV", withTime));
  ASSERT_TRUE(still(folder / "IMG_0002.JPG"));
  ASSERT_TRUE(demo::writeVideo(folder / "IMG_0002.MOV", withTime));
  ASSERT_TRUE(still(folder / "PXL_0003.jpg"));
  ASSERT_TRUE(writeBytes(folder / "PXL_0003.jpg.supplemental-metadata.json",
                         R"({"photoTakenTime": {"timestamp": "1600000000"}})"));
  ASSERT_TRUE(still(folder / "PXL_0004.jpg"));
  // This has to come after the last write, since writing a file sets its modification time anew,
  // and before open(), which reads the times.
  for (const auto& entry : fs::directory_iterator(folder)) {
    ASSERT_TRUE(demo::setModificationTime(entry.path(), kExportDay));
  }
  open();
  // The first two dates follow from the tags: 2021-03-04 05:06:07 UTC is 1614834367, and
  // 2020-01-02 03:04:05 UTC is 1577934245. The third is the timestamp in the JSON as it stands.
  const struct {
    const char* name;
    std::optional<double> created;
  } cases[] = {
      {"IMG_0001.JPG", 1'614'834'367},  // the still's EXIF before its clip's container
      {"IMG_0002.JPG", 1'577'934'245},  // no EXIF: the clip's container
      {"PXL_0003.jpg", 1'600'000'000},  // the export's JSON
      {"PXL_0004.jpg", std::nullopt},   // nothing: the modification time places it
  };
  const auto assets = assetsByName();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = assets.find(c.name);
    ASSERT_NE(found, assets.end());
    EXPECT_EQ(found->second.creationDate, c.created);
    // The modification date stays the export day even where the creation date came from another
    // file of the asset.
    EXPECT_EQ(found->second.modificationDate, kExportDay);
  }
}

// Takes one still and one clip through joining, parting, joining again and parting again, with a
// synchronize() after each change on disk. The still's identifier must stay the same throughout,
// and the clip's must come back whenever the clip stands alone.
TEST_F(FolderLibraryAssetsTest, AClipJoinsItsStillAndLeavesItKeepingEachIdentifier) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  const fs::path folder = root() / "Phone";
  ASSERT_TRUE(still(folder / "IMG_0001.JPG"));
  open();
  const std::string stillId = assetNamed("IMG_0001.JPG").localIdentifier;

  // Copied in after its still: the still's asset gains it.
  ASSERT_TRUE(clip(folder / "IMG_0001.MOV"));
  // The checks that follow read the library at once, so they rely on the change on disk having
  // been taken in when this call returns.
  library_->synchronize();
  auto assets = assetsByName();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets.at("IMG_0001.JPG").localIdentifier, stillId);
  EXPECT_EQ(resourcesOf(*library_, assets.at("IMG_0001.JPG")),
            (std::vector<std::string>{"IMG_0001.JPG=1", "IMG_0001.MOV=9"}));

  // Renamed away: an asset of its own again.
  fs::rename(folder / "IMG_0001.MOV", folder / "clip.MOV");
  library_->synchronize();
  assets = assetsByName();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets.at("IMG_0001.JPG").localIdentifier, stillId);
  // Losing its clip must also take the Live Photo flag from the still, or the asset would promise
  // a clip that it no longer has.
  EXPECT_EQ(assets.at("IMG_0001.JPG").mediaSubtypes & media_subtype::kPhotoLive, 0u);
  EXPECT_EQ(resourcesOf(*library_, assets.at("IMG_0001.JPG")),
            (std::vector<std::string>{"IMG_0001.JPG=1"}));
  // Taken while the clip is an asset of its own. The same string is used below as an alias, and
  // then again as the clip's identifier.
  const std::string clipId = assets.at("clip.MOV").localIdentifier;
  EXPECT_NE(clipId, stillId);

  // Back again: the clip's identifier is now an alias that names the still's asset, for
  // every call that takes identifiers.
  fs::rename(folder / "clip.MOV", folder / "IMG_0001.MOV");
  library_->synchronize();
  assets = assetsByName();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets.at("IMG_0001.JPG").localIdentifier, stillId);
  const auto byAlias = library_->fetchAssetsWithLocalIdentifiers({clipId});
  ASSERT_EQ(byAlias->count(), 1u);
  const Asset aliased = *byAlias->firstObject();
  EXPECT_EQ(aliased.localIdentifier, clipId);  // the name the caller knows it by
  EXPECT_EQ(resourcesOf(*library_, aliased),
            (std::vector<std::string>{"IMG_0001.JPG=1", "IMG_0001.MOV=9"}));
  // Two identifiers of one asset give two results, one for each name asked for. A caller that
  // passes both must not expect them to be merged.
  EXPECT_EQ(library_->fetchAssetsWithLocalIdentifiers({clipId, stillId})->count(), 2u);
  // The change is requested on the asset as fetched by its alias, and must be stored on the
  // still's asset, which the next line reads by name.
  ASSERT_TRUE(change([&](ChangeRequests& r) { r.setFavorite(aliased, true); }).first);
  EXPECT_TRUE(assetNamed("IMG_0001.JPG").isFavorite);

  // Leaving again, the clip takes its own identifier back.
  fs::rename(folder / "IMG_0001.MOV", folder / "other.MOV");
  library_->synchronize();
  assets = assetsByName();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets.at("other.MOV").localIdentifier, clipId);
  EXPECT_EQ(assets.at("IMG_0001.JPG").localIdentifier, stillId);
  // The favourite was set under the clip's identifier, but the asset it named then was the
  // still's, so the mark stays there when the clip leaves.
  EXPECT_TRUE(assets.at("IMG_0001.JPG").isFavorite);

  // A companion that vanishes leaves the asset as it was before.
  ASSERT_TRUE(clip(folder / "IMG_0001.MOV"));
  library_->synchronize();
  // Makes sure the new clip has joined first. Without this, the single resource expected after the
  // removal would also be found if the clip had never been noticed.
  ASSERT_EQ(resourcesOf(*library_, assetNamed("IMG_0001.JPG")).size(), 2u);
  fs::remove(folder / "IMG_0001.MOV");
  library_->synchronize();
  EXPECT_EQ(assetNamed("IMG_0001.JPG").localIdentifier, stillId);
  EXPECT_EQ(resourcesOf(*library_, assetNamed("IMG_0001.JPG")),
            (std::vector<std::string>{"IMG_0001.JPG=1"}));
}

// Covers two ways for an asset to change place: a move that the open library sees, and an absence
// while it is closed. In both cases the identifier and the clip must come back with the still.
TEST_F(FolderLibraryAssetsTest, AnAssetMovedOrRestoredKeepsItsIdentifierAndFiles) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  ASSERT_TRUE(still(root() / "A/IMG_0001.JPG"));
  ASSERT_TRUE(clip(root() / "A/IMG_0001.MOV"));
  open();
  const std::string id = assetNamed("IMG_0001.JPG").localIdentifier;
  // A rename does not create the folder it moves into, so B has to exist first.
  fs::create_directories(root() / "B");
  fs::rename(root() / "A/IMG_0001.JPG", root() / "B/IMG_0001.JPG");
  fs::rename(root() / "A/IMG_0001.MOV", root() / "B/IMG_0001.MOV");
  // Both files are moved before this call, so the still and its clip are found together in their
  // new folder.
  library_->refresh();
  EXPECT_EQ(assetNamed("IMG_0001.JPG").localIdentifier, id);
  // The resource is put together by hand, as a caller might have kept it from before the move. It
  // holds no path, so the library must find the clip's present place from the identifier, the type
  // and the name.
  const auto located = library_->locateResource(
      {id, resource_type::kPairedVideo, "IMG_0001.MOV", "com.apple.quicktime-movie", {}, {}});
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->path, root() / "B/IMG_0001.MOV");
  // The asset is an image, but the located file is its clip, so the media type must be the file's
  // own.
  EXPECT_EQ(located->mediaType, media_type::kVideo);

  // Gone while the library was closed, and back: its tombstone gives the identifier again.
  close();
  // The target lies outside the root, so for the library the whole folder is gone. A rename leaves
  // the files' contents and modification times as they were.
  fs::rename(root() / "B", base_ / "away");
  ASSERT_TRUE(still(root() / "other.jpg"));
  open();
  // The one asset left is other.jpg. This shows that the absence was really recorded before the
  // folder is put back, otherwise the last step would prove nothing about a return.
  EXPECT_EQ(assetsByName().size(), 1u);
  close();
  fs::rename(base_ / "away", root() / "B");
  open();
  EXPECT_EQ(assetNamed("IMG_0001.JPG").localIdentifier, id);
  EXPECT_EQ(resourcesOf(*library_, assetNamed("IMG_0001.JPG")).size(), 2u);
}

// Deletes four assets one after another and compares the trash after each. The files of the assets
// that were not deleted are checked at the end.
TEST_F(FolderLibraryAssetsTest, RemovalMovesEveryFileOfTheAssetAndNothingElse) {
  writePhoneAndCard();
  open();
  const fs::path trash = dataHome() / "Trash";
  const struct {
    const char* asset;
    std::set<std::string> files;
  } kinds[] = {
      {"IMG_0001.JPG", {"IMG_0001.JPG", "IMG_0001.MOV"}},
      {"IMG_0004.JPG",
       {"IMG_0004.JPG", "IMG_E0004.JPG", "IMG_0004.AAE", "IMG_0004.MOV", "IMG_E0004.MOV"}},
      {"DSC_0001.JPG", {"DSC_0001.JPG", "DSC_0001.NEF", "DSC_0001.NEF.xmp"}},
      {"PXL_1.jpg", {"PXL_1.jpg", "PXL_1.jpg.json"}},
  };
  // Collects the names over the whole loop, because the trash is not emptied in between. It grows
  // from 2 to 7, 10 and 12 files as the four kinds are removed.
  std::set<std::string> trashed;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.asset);
    const Asset asset = assetNamed(kind.asset);
    const auto [ok, error] = change([&](ChangeRequests& r) {
      r.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers({asset.localIdentifier}));
    });
    ASSERT_TRUE(ok) << error;
    trashed.insert(kind.files.begin(), kind.files.end());
    EXPECT_EQ(namesIn(trash / "files"), trashed);
    std::set<std::string> infos;
    // The desktop trash keeps a file under files/ and a record of the same name with .trashinfo
    // added under info/. A missing or surplus record fails the comparison.
    for (const std::string& name : trashed) infos.insert(name + ".trashinfo");
    EXPECT_EQ(namesIn(trash / "info"), infos);
    EXPECT_EQ(library_->fetchAssetsWithLocalIdentifiers({asset.localIdentifier})->count(), 0u);
  }
  // What was not asked for stays, the orphan sidecar too.
  EXPECT_EQ(namesIn(root() / "Phone"), (std::set<std::string>{"img_0002.jpg", "IMG_0002.MOV",
                                                              "IMG_0003.JPG", "IMG_0003.MOV"}));
  EXPECT_EQ(namesIn(root() / "Takeout"), (std::set<std::string>{"print-subscriptions.json"}));
  // The RAW without a JPEG keeps its sidecar, although the RAW of the neighbouring number has gone
  // with its own.
  EXPECT_EQ(namesIn(root() / "Card"), (std::set<std::string>{"DSC_0002.NEF", "DSC_0002.xmp"}));
}

// Deleting an asset is all or nothing. Two of the three files have already been moved when the
// third fails, and they must return to their folder.
TEST_F(FolderLibraryAssetsTest, AFailedMoveOfOneFilePutsTheAssetsOtherFilesBack) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  ASSERT_TRUE(still(root() / "IMG_0001.JPG"));
  ASSERT_TRUE(clip(root() / "IMG_0001.MOV"));
  ASSERT_TRUE(writeBytes(root() / "IMG_0001.JPG.xmp", "<x:xmpmeta/>"));
  // Counts the calls across the whole deletion.
  int moves = 0;
  FolderPhotoLibraryOptions options = defaults();
  // The asset's last file cannot be moved.
  options.rename = [&moves](const fs::path& from, const fs::path& to) {
    // Just the third call fails, and the later ones go through, so moves made to put the first two
    // files back are not hindered. The function reports 0 for success or an errno value, as the
    // last line does for a real rename.
    if (++moves == 3) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  open(options);
  const Asset asset = assetNamed("IMG_0001.JPG");
  const auto [ok, error] = change([&](ChangeRequests& r) {
    r.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers({asset.localIdentifier}));
  });
  EXPECT_FALSE(ok);
  // The failure has to reach the caller with a message, not merely as a false result.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(namesIn(root()),
            (std::set<std::string>{"IMG_0001.JPG", "IMG_0001.MOV", "IMG_0001.JPG.xmp"}));
  EXPECT_TRUE(namesIn(dataHome() / "Trash/files").empty());
  // The trash records must be withdrawn with the files, since a record without its file would list
  // something that is not there.
  EXPECT_TRUE(namesIn(dataHome() / "Trash/info").empty());
  // The catalog must agree with the disk again: the asset still has its still, its clip and its
  // sidecar.
  EXPECT_EQ(resourcesOf(*library_, assetNamed("IMG_0001.JPG")).size(), 3u);
}

// The real probe, telling of a clip appended to stills named as Android names motion photos.
class MotionPhotoProbe final : public MediaProbe {
 public:
  // The length of the still is also the offset at which the clip begins, because the test writes
  // the one directly after the other.
  explicit MotionPhotoProbe(std::int64_t stillBytes) : stillBytes_(stillBytes) {}
  // The real probe supplies the other facts, such as the picture's size. Files with another prefix
  // keep its answer unchanged.
  MediaFacts probe(const fs::path& file, int mediaType) const override {
    MediaFacts facts = real_->probe(file, mediaType);
    if (file.filename().string().starts_with("MVIMG_")) {
      facts.embeddedVideoOffset = stillBytes_;
      // Whatever follows the still counts as the clip: the length is the file's size less the
      // still's, which equals the number of clip bytes appended.
      facts.embeddedVideoLength = static_cast<std::int64_t>(fs::file_size(file)) - stillBytes_;
    }
    return facts;
  }

 private:
  const std::unique_ptr<MediaProbe> real_ = makeMediaProbe();
  const std::int64_t stillBytes_;
};

// One file on disk has to appear as two resources, a still and a clip. The test reads the clip in
// three ways, by copying, inspecting and converting it, and finally deletes the asset.
TEST_F(FolderLibraryAssetsTest, AMotionPhotosClipIsServedAsItsByteRange) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  // The two parts are written beside the library's root, not in it, so they do not become assets
  // themselves.
  ASSERT_TRUE(still(base_ / "still.jpg"));
  ASSERT_TRUE(clip(base_ / "clip.mp4"));
  const std::string stillBytes = readBytes(base_ / "still.jpg");
  const std::string clipBytes = readBytes(base_ / "clip.mp4");
  ASSERT_TRUE(writeBytes(root() / "MVIMG_20230101_101010.jpg", stillBytes + clipBytes));
  FolderPhotoLibraryOptions options = defaults();
  // The probe must be told the exact size of this still, otherwise the clip's range would start at
  // the wrong byte.
  options.probe = std::make_shared<MotionPhotoProbe>(static_cast<std::int64_t>(stillBytes.size()));
  open(options);
  const Asset asset = assetNamed("MVIMG_20230101_101010.jpg");
  EXPECT_NE(asset.mediaSubtypes & media_subtype::kPhotoLive, 0u);
  const auto resources = library_->assetResources(asset);
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[1].type, resource_type::kPairedVideo);
  // No file of this name exists on disk. It is the still's name with the extension of the clip.
  EXPECT_EQ(resources[1].originalFilename, "MVIMG_20230101_101010.mp4");
  EXPECT_EQ(resources[1].uniformTypeIdentifier, "public.mpeg-4");
  EXPECT_EQ(resources[1].fileSize, static_cast<std::int64_t>(clipBytes.size()));

  FileResourceManager manager(
      [this](const std::string& id) { return library_->locate(id); },
      [this](const AssetResource& r) { return library_->locateResource(r); });
  // The still's resource is the whole file, the appended clip included, and the second resource is
  // the clip's bytes alone. Comparing the contents shows an offset or a length that is out by a
  // single byte.
  for (const auto& [resource, bytes] :
       {std::pair(resources[0], stillBytes + clipBytes), std::pair(resources[1], clipBytes)}) {
    const fs::path out = base_ / ("out-" + std::to_string(resource.type));
    Captured<std::optional<std::string>> done;
    // The callback is passed by reference, so `done` has to outlive the call. Waiting before the
    // end of the loop body guarantees that, and the output is complete before it is read.
    manager.writeData(resource, out, {}, std::ref(done));
    done.waitForCall();
    // An empty result means success. The text after the operator is evaluated on failure alone,
    // when there is a message to dereference.
    ASSERT_EQ(*done.value, std::nullopt) << **done.value;
    EXPECT_EQ(readBytes(out), bytes);
  }
  // Playback reads the clip inside the still, and nothing of the still.
  FfmpegVideoConverter converter(
      [this](const std::string& id) { return library_->locate(id); }, {},
      [this](const AssetResource& r) { return library_->locateResource(r); });
  const std::optional<VideoFacts> facts = converter.inspect(resources[1]);
  ASSERT_TRUE(facts);
  // The file begins with a JPEG, so the container can be recognised as mp4 if reading starts at
  // the clip's offset.
  EXPECT_EQ(facts->container, "mp4");
  EXPECT_GT(facts->duration, 0.3);
  ConversionRequest remux;
  remux.kind = ConversionKind::kRemux;
  EXPECT_TRUE(converter.convert(resources[1], remux, base_ / "motion.mp4", {}));

  // One file on disk: removal moves it once.
  ASSERT_TRUE(change([&](ChangeRequests& r) {
                r.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers({asset.localIdentifier}));
              }).first);
  EXPECT_EQ(namesIn(dataHome() / "Trash/files"),
            (std::set<std::string>{"MVIMG_20230101_101010.jpg"}));
}

// The real probe, with the content identifiers a phone writes, by file name.
class IdentifierProbe final : public MediaProbe {
 public:
  // The keys are bare file names without a folder, so a name stands for one file in the test that
  // uses it.
  explicit IdentifierProbe(std::map<std::string, std::string> identifiers)
      : identifiers_(std::move(identifiers)) {}
  // A file that is not in the map keeps what the real probe found, as other.jpg does below.
  MediaFacts probe(const fs::path& file, int mediaType) const override {
    MediaFacts facts = real_->probe(file, mediaType);
    const auto found = identifiers_.find(file.filename().string());
    if (found != identifiers_.end()) facts.contentIdentifier = found->second;
    return facts;
  }

 private:
  const std::unique_ptr<MediaProbe> real_ = makeMediaProbe();
  const std::map<std::string, std::string> identifiers_;
};

// Both pairs go against the rule of names and length. IMG_0001 has a matching stem and a short
// clip but two identifiers, A and B, and must stay apart. IMG_0002 has a clip of six seconds but
// the shared identifier C, and must pair.
TEST_F(FolderLibraryAssetsTest, ContentIdentifiersDecideAndTheCatalogRemembersThem) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  ASSERT_TRUE(still(root() / "IMG_0001.JPG"));
  ASSERT_TRUE(clip(root() / "IMG_0001.MOV"));
  ASSERT_TRUE(still(root() / "IMG_0002.JPG"));
  ASSERT_TRUE(clip(root() / "IMG_0002.MOV", 6));
  FolderPhotoLibraryOptions options = defaults();
  options.probe = std::make_shared<IdentifierProbe>(std::map<std::string, std::string>{
      {"IMG_0001.JPG", "A"}, {"IMG_0001.MOV", "B"}, {"IMG_0002.JPG", "C"}, {"IMG_0002.MOV", "C"}});
  open(options);
  // Run once after the first indexing and again after a change in the folder, so both groupings
  // are held to the same result.
  const auto check = [&] {
    const auto assets = assetsByName();
    EXPECT_EQ(resourcesOf(*library_, assets.at("IMG_0001.JPG")),
              (std::vector<std::string>{"IMG_0001.JPG=1"}));
    EXPECT_TRUE(assets.contains("IMG_0001.MOV"));
    EXPECT_EQ(resourcesOf(*library_, assets.at("IMG_0002.JPG")),
              (std::vector<std::string>{"IMG_0002.JPG=1", "IMG_0002.MOV=9"}));
  };
  check();
  // A new file in the folder groups it again from what the catalog kept of the others.
  ASSERT_TRUE(still(root() / "other.jpg"));
  library_->synchronize();
  // The four are IMG_0001.JPG, IMG_0001.MOV, IMG_0002.JPG with its clip, and other.jpg.
  EXPECT_EQ(assetsByName().size(), 4u);
  check();
}

// Runs `sql` on the catalog file; false on an error.
bool runSql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed all the
    // same. Closing a null handle does nothing.
    sqlite3_close(db);
    return false;
  }
  char* message = nullptr;
  // The statements run in order and stop at the first error. Without an explicit transaction,
  // those before it stay in effect, so a false result can leave the catalog half changed.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (message != nullptr) {
    std::fprintf(stderr, "%s\n", message);
    // The message was allocated by SQLite and has to be released with its own function.
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

// Builds an old catalog by undoing a new one, then opens it and checks what the upgrade kept. A
// change to the catalog's schema has to be undone in the SQL below as well, or the file would not
// have the shape of version 2.
TEST_F(FolderLibraryAssetsTest, AVersionTwoCatalogKeepsEveryIdentifierAndFavourite) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  // Version 2 made one asset of each file: a still and its clip under names that do not pair
  // yet, then the catalog turned back into version 2 and told of the names the pair has now.
  ASSERT_TRUE(still(root() / "IMG_0001.JPG"));
  ASSERT_TRUE(clip(root() / "apart.MOV"));
  ASSERT_TRUE(still(root() / "alone.jpg"));
  open();
  const std::string stillId = assetNamed("IMG_0001.JPG").localIdentifier;
  const std::string clipId = assetNamed("apart.MOV").localIdentifier;
  const std::string aloneId = assetNamed("alone.jpg").localIdentifier;
  ASSERT_TRUE(
      change([&](ChangeRequests& r) { r.setFavorite(assetNamed("apart.MOV"), true); }).first);
  // The library must have let go of the catalog before its file is edited from outside.
  close();
  // The file is renamed here and its row in the SQL, so the upgrade finds path and disk in
  // agreement and has no move to detect.
  fs::rename(root() / "apart.MOV", root() / "IMG_0001.MOV");
  // The order matters: SQLite refuses to drop a column that an index uses, so the index goes
  // before the column. The version number comes last, when the tables already have the old shape.
  ASSERT_TRUE(runSql(catalogFile(),
                     "DROP TRIGGER assets_counted; DROP TRIGGER assets_uncounted; "
                     "DROP TRIGGER assets_recounted; DROP TABLE group_counts; "
                     "DROP INDEX assets_by_bytes; "
                     "ALTER TABLE assets DROP COLUMN bytes; "
                     "ALTER TABLE assets DROP COLUMN capture; "
                     "DELETE FROM library WHERE key = 'last_row'; "
                     "DROP TABLE resources; DROP TABLE aliases; "
                     "ALTER TABLE assets DROP COLUMN resource_type; "
                     "ALTER TABLE assets DROP COLUMN file_date; "
                     "ALTER TABLE assets DROP COLUMN content_identifier; "
                     "ALTER TABLE assets DROP COLUMN embedded_offset; "
                     "ALTER TABLE assets DROP COLUMN embedded_length; "
                     "ALTER TABLE assets DROP COLUMN companions; "
                     "UPDATE assets SET relative_path = 'IMG_0001.MOV', file_name = "
                     "'IMG_0001.MOV' WHERE relative_path = 'apart.MOV'; "
                     "PRAGMA user_version = 2;"));

  open();
  const auto assets = assetsByName();
  // Three files make two assets, since the still and its clip now share a stem.
  ASSERT_EQ(assets.size(), 2u);
  const Asset& live = assets.at("IMG_0001.JPG");
  EXPECT_EQ(live.localIdentifier, stillId);
  // The favourite was set on the clip while it was an asset of its own, so the joined asset has to
  // take it over.
  EXPECT_TRUE(live.isFavorite);
  EXPECT_EQ(resourcesOf(*library_, live),
            (std::vector<std::string>{"IMG_0001.JPG=1", "IMG_0001.MOV=9"}));
  EXPECT_EQ(assets.at("alone.jpg").localIdentifier, aloneId);
  // The old catalog had no aliases, so the upgrade itself must have recorded that the clip's
  // identifier now names the still's asset.
  const auto byClip = library_->fetchAssetsWithLocalIdentifiers({clipId});
  ASSERT_EQ(byClip->count(), 1u);
  EXPECT_EQ(resourcesOf(*library_, *byClip->firstObject()),
            (std::vector<std::string>{"IMG_0001.JPG=1", "IMG_0001.MOV=9"}));

  // Removed by the old identifier of its clip, the whole picture goes.
  ASSERT_TRUE(change([&](ChangeRequests& r) { r.deleteAssets(*byClip); }).first);
  EXPECT_EQ(namesIn(dataHome() / "Trash/files"),
            (std::set<std::string>{"IMG_0001.JPG", "IMG_0001.MOV"}));
  // Neither name may find the deleted picture any more, the still's own identifier or the alias by
  // which it was deleted.
  EXPECT_EQ(library_->fetchAssetsWithLocalIdentifiers({stillId, clipId})->count(), 0u);
  EXPECT_EQ(assetsByName().size(), 1u);
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
