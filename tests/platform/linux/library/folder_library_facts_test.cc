// What the folder library reads from files: sizes as displayed, dates, screenshot flags,
// types, and that damaged files are still assets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>

#include "demo_media.h"
#include "platform/linux/library/folder_library_fixture.h"
#include "platform/linux/library/indexer.h"
#include "platform/linux/media/exif_reader.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;
using demo::ExifTags;

// 2023-05-04 00:00:00 UTC.
constexpr double kMay4 = 1683158400;

// Returns a writer to be called later, once the table of cases is complete. It captures by value
// because the tags passed in are temporaries that are gone by then.
std::function<bool(const fs::path&)> jpeg(int width, int height, ExifTags exif = {}) {
  return [=](const fs::path& file) { return demo::writeJpeg(file, width, height, 1, exif); };
}

// Without an offset the tag is left out, and the time then has to be read in the zone of the
// process.
ExifTags dated(std::string when, std::optional<std::string> offset = std::nullopt) {
  ExifTags exif;
  exif.dateTimeOriginal = std::move(when);
  exif.offsetTimeOriginal = std::move(offset);
  return exif;
}

ExifTags turned(int orientation) {
  ExifTags exif;
  exif.orientation = orientation;
  return exif;
}

ExifTags commented(std::string comment) {
  ExifTags exif;
  exif.userComment = std::move(comment);
  return exif;
}

// One image with the facts expected of it. An empty creationDate means that the asset must have
// none, not that the date goes unchecked.
struct ImageCase {
  const char* path;
  std::function<bool(const fs::path&)> write;
  std::int64_t width;
  std::int64_t height;
  std::optional<double> creationDate;
  bool screenshot;
  const char* uti;
};

TEST_F(FolderLibraryTest, ImagesReportDisplayedSizeDatesAndScreenshots) {
  // The offsets work out as follows: 10:00 at +02:00 is 08:00 UTC, and at -07:30 it is 17:30 UTC.
  // Orientations 6 and 7 turn 64x48 into 48x64, while 3 leaves it as it is. The time 10:10:10 in a
  // name is 04:40:10 UTC in India, 16810 seconds after kMay4, hence 1683175210. The last name has
  // the word too, but not at its start, and must not count as a screenshot.
  const ImageCase cases[] = {
      {"Camera/offset.jpg", jpeg(64, 48, dated("2023:05:04 10:00:00", "+02:00")), 64, 48,
       kMay4 + 8 * 3600, false, "public.jpeg"},
      {"Camera/west.jpg", jpeg(64, 48, dated("2023:05:04 10:00:00", "-07:30")), 64, 48,
       kMay4 + 17.5 * 3600, false, "public.jpeg"},
      // No offset: the time is read in the process's zone (IST, UTC+5:30 below).
      {"Camera/local.jpg", jpeg(64, 48, dated("2023:05:04 10:00:00")), 64, 48, kMay4 + 4.5 * 3600,
       false, "public.jpeg"},
      {"Camera/zero-date.jpg", jpeg(64, 48, dated("0000:00:00 00:00:00")), 64, 48, std::nullopt,
       false, "public.jpeg"},
      {"Camera/plain.JPG", jpeg(64, 48), 64, 48, std::nullopt, false, "public.jpeg"},
      {"Camera/upright.jpg", jpeg(64, 48, turned(6)), 48, 64, std::nullopt, false, "public.jpeg"},
      {"Camera/transverse.jpeg", jpeg(64, 48, turned(7)), 48, 64, std::nullopt, false,
       "public.jpeg"},
      {"Camera/upside-down.jpg", jpeg(64, 48, turned(3)), 64, 48, std::nullopt, false,
       "public.jpeg"},
      {"Shots/IMG_1.jpg", jpeg(40, 80, commented("Screenshot")), 40, 80, std::nullopt, true,
       "public.jpeg"},
      {"Shots/IMG_2.jpg", jpeg(40, 80, commented("Holiday")), 40, 80, std::nullopt, false,
       "public.jpeg"},
      // No EXIF date: the one in the name, as local time (India, below).
      {"Shots/Screenshot_20230504-101010.png",
       [](const fs::path& file) { return demo::writePng(file, 36, 78, 2); }, 36, 78, 1683175210.0,
       true, "public.png"},
      {"Shots/Screen Shot 2023-05-04 at 10.10.10.png",
       [](const fs::path& file) { return demo::writePng(file, 30, 20, 3); }, 30, 20, 1683175210.0,
       true, "public.png"},
      {"Shots/my Screenshot.png",
       [](const fs::path& file) { return demo::writePng(file, 30, 20, 4); }, 30, 20, std::nullopt,
       false, "public.png"},
  };
  for (const ImageCase& item : cases) ASSERT_TRUE(item.write(root() / item.path)) << item.path;
  // A quarter of a second has an exact binary value, so the comparison at the end can show that
  // fractions of a second are kept.
  constexpr double kModified = 1600000000.25;
  ASSERT_TRUE(demo::setModificationTime(root() / "Camera/plain.JPG", kModified));

  // The zone has to be set before open(), because local times are converted while the files are
  // indexed. In this notation the sign is reversed: -5:30 lies east of UTC.
  testing::ScopedTimeZone india("IST-5:30");
  open();
  const auto assets = assetsByName();
  // Assets are looked up by file name without the folder, so the names in the table have to differ
  // across folders.
  ASSERT_EQ(assets.size(), std::size(cases));
  for (const ImageCase& item : cases) {
    SCOPED_TRACE(item.path);
    const std::string name = fs::path(item.path).filename().string();
    const Asset& asset = assets.at(name);
    EXPECT_EQ(asset.mediaType, media_type::kImage);
    EXPECT_EQ(asset.pixelWidth, item.width);
    EXPECT_EQ(asset.pixelHeight, item.height);
    EXPECT_EQ(asset.creationDate, item.creationDate);
    EXPECT_EQ((asset.mediaSubtypes & media_subtype::kPhotoScreenshot) != 0, item.screenshot);
    EXPECT_EQ(asset.duration, 0);
    // An identifier is 36 characters, the length of a UUID in text, followed by the 7 characters
    // of "/L0/001".
    EXPECT_EQ(asset.localIdentifier.size(), 36u + 7u);
    EXPECT_TRUE(asset.localIdentifier.ends_with("/L0/001"));
    const auto resources = library_->assetResources(asset);
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].type, resource_type::kPhoto);
    EXPECT_EQ(resources[0].originalFilename, name);
    EXPECT_EQ(resources[0].uniformTypeIdentifier, item.uti);
    EXPECT_EQ(resources[0].fileSize, static_cast<std::int64_t>(fs::file_size(root() / item.path)));
    EXPECT_EQ(resources[0].assetLocalIdentifier, asset.localIdentifier);
  }
  // A missing date becomes 0 and fails the comparison, where reading it directly would throw.
  EXPECT_DOUBLE_EQ(assets.at("plain.JPG").modificationDate.value_or(0), kModified);
}

TEST_F(FolderLibraryTest, HeicIsAnImageOfItsSize) {
  // Whether HEIC can be written depends on the encoders that libheif was built with, so a failure
  // here skips the test and does not fail it.
  if (!demo::writeHeic(root() / "Camera/IMG_0001.HEIC", 64, 48, 5)) {
    GTEST_SKIP() << "this libheif cannot encode HEIC";
  }
  open();
  const Asset asset = assetNamed("IMG_0001.HEIC");
  EXPECT_EQ(asset.mediaType, media_type::kImage);
  EXPECT_EQ(asset.pixelWidth, 64);
  EXPECT_EQ(asset.pixelHeight, 48);
  EXPECT_EQ(library_->assetResources(asset).at(0).uniformTypeIdentifier, "public.heic");
}

TEST_F(FolderLibraryTest, VideosAndAudioReportDurationDisplayedSizeAndCreationTime) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  demo::VideoClip clip;
  clip.width = 160;
  clip.height = 120;
  clip.seconds = 2;
  clip.creationTime = "2023-05-04T12:00:00Z";
  ASSERT_TRUE(demo::writeVideo(root() / "Camera/clip.mp4", clip));
  // Copied from the first clip, so whatever is not changed below stays the same, the stored size
  // of 160x120 included.
  demo::VideoClip upright = clip;
  upright.seconds = 1;
  upright.rotation = 90;
  // Without this the copy would keep the noon date of the first clip, and the check for an absent
  // date below could not hold.
  upright.creationTime.reset();
  ASSERT_TRUE(demo::writeVideo(root() / "Camera/upright.mov", upright));
  ASSERT_TRUE(demo::writeAudio(root() / "Voice/note.m4a", 1, "2023-05-04T01:00:00Z"));

  open();
  const auto assets = assetsByName();
  ASSERT_EQ(assets.size(), 3u);

  const Asset& video = assets.at("clip.mp4");
  EXPECT_EQ(video.mediaType, media_type::kVideo);
  // An encoded clip need not last exactly as long as was asked, so the duration is compared with
  // some room.
  EXPECT_NEAR(video.duration, 2.0, 0.15);
  EXPECT_EQ(video.pixelWidth, 160);
  EXPECT_EQ(video.pixelHeight, 120);
  EXPECT_EQ(video.creationDate, kMay4 + 12 * 3600);
  const auto videoResources = library_->assetResources(video);
  ASSERT_EQ(videoResources.size(), 1u);
  EXPECT_EQ(videoResources[0].type, resource_type::kVideo);
  EXPECT_EQ(videoResources[0].uniformTypeIdentifier, "public.mpeg-4");

  const Asset& turnedVideo = assets.at("upright.mov");
  // The picture is stored as 160x120 and turned by 90 degrees, so the sides are exchanged in the
  // size reported.
  EXPECT_EQ(turnedVideo.pixelWidth, 120);
  EXPECT_EQ(turnedVideo.pixelHeight, 160);
  EXPECT_EQ(turnedVideo.creationDate, std::nullopt);
  EXPECT_EQ(library_->assetResources(turnedVideo).at(0).uniformTypeIdentifier,
            "com.apple.quicktime-movie");

  const Asset& audio = assets.at("note.m4a");
  EXPECT_EQ(audio.mediaType, media_type::kAudio);
  EXPECT_NEAR(audio.duration, 1.0, 0.15);
  // Sound has no picture, and its width is 0, not unknown.
  EXPECT_EQ(audio.pixelWidth, 0);
  EXPECT_EQ(audio.creationDate, kMay4 + 3600);
  EXPECT_EQ(library_->assetResources(audio).at(0).type, resource_type::kAudio);
}

TEST_F(FolderLibraryTest, AScreenRecordersTagsPutAVideoInTheScreenRecordingsAlbum) {
  ASSERT_TRUE(demo::ffmpegAvailable());
  // The same clip three times: tagged by a recorder, tagged by an editor, untagged; none has
  // a recorder's name.
  const auto clip = [&](const char* name, std::optional<std::string> title) {
    std::vector<std::string> command = {
        "ffmpeg",   "-loglevel", "error", "-f", "lavfi", "-i", "color=c=gray:s=32x24:d=0.2",
        "-pix_fmt", "yuv420p"};
    // The tag has to come before the output's name, because ffmpeg applies options to the file
    // that follows them.
    if (title) command.insert(command.end(), {"-metadata", "title=" + *title});
    command.push_back((root() / name).string());
    return demo::runProgram(command);
  };
  ASSERT_TRUE(clip("recorded.mp4", "Kooha Screencast"));
  ASSERT_TRUE(clip("edited.mp4", "Holiday cut"));
  ASSERT_TRUE(clip("plain.mp4", std::nullopt));
  open();
  const auto albums = library_->fetchAssetCollections(
      collection_type::kSmartAlbum, collection_subtype::kSmartAlbumScreenRecordings);
  // The album has to exist exactly once before its contents are read from the first result.
  ASSERT_EQ(albums->count(), 1u);
  // The edited clip has a title as well, so it is the text of the tag that decides and not its
  // presence.
  EXPECT_EQ(namesOf(*library_->fetchAssetsInCollection(*albums->firstObject())),
            (std::vector<std::string>{"recorded.mp4"}));
}

TEST_F(FolderLibraryTest, UnreadableFilesAreStillAssetsOfTheirExtensionsType) {
  // The undamaged picture is kept outside the root and serves as the source of the cut ones. Its
  // EXIF date lies in the part that is read first, so the cuts go through the metadata too.
  ASSERT_TRUE(demo::writeJpeg(base_ / "whole.jpg", 64, 48, 1, dated("2023:05:04 10:00:00")));
  const std::string whole = readBytes(base_ / "whole.jpg");
  struct Damaged {
    const char* path;
    std::string bytes;
    int mediaType;
  };
  // The cut files keep a third of the JPEG and its first 20 bytes. The bytes of no-streams.mp4 are
  // given with an explicit length, since a string made from the literal alone would end at its
  // first zero byte.
  const Damaged files[] = {
      {"truncated.jpg", whole.substr(0, whole.size() / 3), media_type::kImage},
      {"header-only.jpg", whole.substr(0, 20), media_type::kImage},
      {"empty.jpg", "", media_type::kImage},
      {"text.jpg", "this is not a picture\n", media_type::kImage},
      {"garbage.heic", std::string(4096, '\x7f'), media_type::kImage},
      {"garbage.mov", std::string(4096, '\x01'), media_type::kVideo},
      // An MP4 whose only box is its file type: a container with no streams at all.
      {"no-streams.mp4",
       std::string("\0\0\0\x14"
                   "ftypisom\0\0\x02\0isom",
                   20),
       media_type::kVideo},
      {"empty.m4a", "", media_type::kAudio},
  };
  for (const Damaged& file : files) ASSERT_TRUE(writeBytes(root() / file.path, file.bytes));

  open();
  const auto assets = assetsByName();
  ASSERT_EQ(assets.size(), std::size(files));
  for (const Damaged& file : files) {
    SCOPED_TRACE(file.path);
    const Asset& asset = assets.at(file.path);
    // With contents that cannot be read, the extension is what is left to tell the type, even for
    // an empty file.
    EXPECT_EQ(asset.mediaType, file.mediaType);
    EXPECT_EQ(asset.duration, 0);
    EXPECT_TRUE(asset.modificationDate.has_value());
    const auto resources = library_->assetResources(asset);
    ASSERT_EQ(resources.size(), 1u);
    // The size comes from the file and not from its contents, so an empty file must report 0 and
    // still have its resource.
    EXPECT_EQ(resources[0].fileSize, static_cast<std::int64_t>(file.bytes.size()));
  }
  // Just the files without any usable header are held to having no size and no date. For
  // truncated.jpg nothing is claimed, as its beginning may still be readable.
  for (const char* unreadable : {"empty.jpg", "text.jpg", "garbage.mov", "no-streams.mp4"}) {
    EXPECT_EQ(assets.at(unreadable).pixelWidth, 0) << unreadable;
    EXPECT_EQ(assets.at(unreadable).creationDate, std::nullopt) << unreadable;
  }
}

// One plain picture stands beside six entries that must be passed over: a hidden file, a file in a
// hidden folder, one in the catalog's folder, two that are not media, and a symbolic link.
TEST_F(FolderLibraryTest, OnlyVisibleMediaFilesOutsideTheCatalogFolderAreAssets) {
  ASSERT_TRUE(demo::writeJpeg(root() / "a.jpg", 8, 8, 1));
  ASSERT_TRUE(demo::writeJpeg(root() / ".hidden.jpg", 8, 8, 1));
  ASSERT_TRUE(demo::writeJpeg(root() / ".thumbnails/b.jpg", 8, 8, 1));
  ASSERT_TRUE(demo::writeJpeg(root() / "PhotoLibrary/c.jpg", 8, 8, 1));
  ASSERT_TRUE(writeBytes(root() / "notes.txt", "hello"));
  ASSERT_TRUE(writeBytes(root() / "noextension", "hello"));
  // The link's target is already an asset. Following the link would show the same picture twice.
  fs::create_symlink(root() / "a.jpg", root() / "link.jpg");

  FolderPhotoLibraryOptions options = defaults();
  // The app keeps the catalog in the container; here the container is the photo folder.
  options.catalog = defaultCatalogPath(root(), root());
  open(options);
  const auto assets = assetsByName();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets.begin()->first, "a.jpg");
}

// Counts the files whose headers are read.
class CountingProbe final : public MediaProbe {
 public:
  // Counts first and then hands over to the real probe, so the indexer gets true facts and the
  // test sees how often a file was opened for them.
  MediaFacts probe(const fs::path& file, int mediaType) const override {
    ++reads;
    return real->probe(file, mediaType);
  }
  // Mutable because probe() is const, and atomic so that calls from several threads would be
  // counted correctly.
  mutable std::atomic<int> reads{0};
  std::unique_ptr<MediaProbe> real = makeMediaProbe();
};

// Drives the indexer directly, without a library around it, so each update() is one pass and its
// counts can be compared exactly.
TEST_F(FolderLibraryTest, IndexingReadsOnlyNewAndChangedFiles) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(demo::writeJpeg(root() / ("Camera/" + std::to_string(i) + ".jpg"), 8, 8, i));
  }
  auto opened = Catalog::open(catalogFile());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::shared_ptr<Catalog> catalog = *std::move(opened);
  const auto types = makeBuiltInTypeRegistry();
  CountingProbe probe;
  // The indexer works with this very probe and not a copy, which is why the test can reset the
  // counter and read it between passes.
  Indexer indexer(root(), std::nullopt, *types, probe);

  IndexResult first = indexer.update(*catalog);
  EXPECT_TRUE(first.saved);
  EXPECT_EQ(first.added, 20u);
  EXPECT_EQ(probe.reads, 20);

  // Set back so that the next count covers the second pass alone.
  probe.reads = 0;
  IndexResult again = indexer.update(*catalog);
  EXPECT_EQ(again.unchanged, 20u);
  EXPECT_EQ(probe.reads, 0);

  // Four files change in four ways: 3.jpg gets new contents, 4.jpg just another modification time,
  // 5.jpg moves and 6.jpg goes. The other 16 stay as they were.
  ASSERT_TRUE(demo::writeJpeg(root() / "Camera/3.jpg", 16, 8, 3));
  ASSERT_TRUE(demo::setModificationTime(root() / "Camera/4.jpg", 1500000000));
  fs::create_directories(root() / "Elsewhere");
  fs::rename(root() / "Camera/5.jpg", root() / "Elsewhere/5.jpg");
  fs::remove(root() / "Camera/6.jpg");
  IndexResult changed = indexer.update(*catalog);
  // The two are 3.jpg and 4.jpg: a new modification time is enough to have a file read again, even
  // with the same contents.
  EXPECT_EQ(changed.reread, 2u);
  EXPECT_EQ(changed.relocated, 1u);
  EXPECT_EQ(changed.removed, 1u);
  // The moved file must be recognised as the old one, neither counted as new nor read again, so
  // the probe's count stays at 2.
  EXPECT_EQ(changed.added, 0u);
  EXPECT_EQ(probe.reads, 2);
}

TEST(ExifReaderTest, ReadsBigEndianBlocksAndSurvivesDamage) {
  // A big-endian block: IFD0 with Orientation 8 and an Exif IFD holding DateTimeOriginal.
  std::string block("MM\0\x2a\0\0\0\x08", 8);
  // The pieces refer to each other by their distance from the start: 8+2+12+12+4 = 38, or 0x26,
  // for the second directory, and 2+12+4 more = 56, or 0x38, for the date. A piece of another
  // length would shift the offsets after it. The lengths are passed explicitly because the
  // literals contain zero bytes.
  block += std::string("\0\x02", 2);
  block += std::string("\x01\x12\0\x03\0\0\0\x01\0\x08\0\0", 12);
  block += std::string("\x87\x69\0\x04\0\0\0\x01\0\0\0\x26", 12);
  block += std::string("\0\0\0\0", 4);
  block += std::string("\0\x01", 2);
  block += std::string("\x90\x03\0\x02\0\0\0\x14\0\0\0\x38", 12);
  block += std::string("\0\0\0\0", 4);
  block += std::string("2023:05:04 10:00:00\0", 20);
  const ExifFields fields = readExif(block);
  EXPECT_EQ(fields.orientation, 8);
  EXPECT_EQ(fields.dateTimeOriginal, "2023:05:04 10:00:00");

  // Every prefix of a real block, and a block whose IFD points at itself.
  const std::string written = demo::exifBlock(dated("2023:05:04 10:00:00", "+02:00"));
  // The results are dropped, since a cut block may give some fields or none. What counts is that
  // the reader comes back from each length, from 0 up to the whole block.
  for (std::size_t size = 0; size <= written.size(); ++size) readExif(written.substr(0, size));
  EXPECT_EQ(readExif(written).offsetTimeOriginal, "+02:00");
  std::string loop("II\x2a\0\x08\0\0\0\x01\0\x69\x87\x04\0\x01\0\0\0\x08\0\0\0", 22);
  // Reaching this check already shows that the reader does not follow the circle for ever. It must
  // also not make up a date on the way.
  EXPECT_FALSE(readExif(loop).dateTimeOriginal.has_value());
}

TEST(ExifReaderTest, IsoTimestampsOfContainers) {
  EXPECT_EQ(isoTimestamp("2023-05-04T12:00:00.000000Z"), kMay4 + 12 * 3600);
  // Without a zone the time is taken as UTC, unlike an EXIF date without an offset, which is read
  // as local time.
  EXPECT_EQ(isoTimestamp("2023-05-04 12:00:00"), kMay4 + 12 * 3600);
  // The offset is also accepted without a colon: 12:00 at +0200 is 10:00 UTC.
  EXPECT_EQ(isoTimestamp("2023-05-04T12:00:00+0200"), kMay4 + 10 * 3600);
  EXPECT_EQ(isoTimestamp("2023-05-04T12:00:00.5Z"), kMay4 + 12 * 3600 + 0.5);
  EXPECT_EQ(isoTimestamp("yesterday"), std::nullopt);
  // A thirteenth month is refused, not carried over into January of the next year.
  EXPECT_EQ(isoTimestamp("2023-13-04T12:00:00Z"), std::nullopt);
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
