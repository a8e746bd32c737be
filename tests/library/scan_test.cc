/*
 * Scans a fake photo library and checks the JSON items that come back: folder label, name, size,
 * MIME type, dates and duration, as well as their order, the access check and the use of the
 * queue. A test fills the library, starts a scan whose work runs on a serial queue, waits until
 * that queue is idle and then reads the captured answer. Some tables build a fresh library for
 * each row so that rows do not see each other's assets. The labelling function is also called
 * directly with hand-made sets, and the final test compares the answer as text instead of as a
 * tree.
 */
#include "library/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dispatch/worker_pool.h"
#include "fakes/call_capture.h"
#include "fakes/fake_platform.h"

namespace dd::library {
namespace {

using bridge::Json;
using platform::Asset;
using platform::AssetCollection;
using platform::AssetResource;
using testing::CallCapture;
namespace mt = platform::media_type;
namespace rt = platform::resource_type;
namespace ct = platform::collection_type;
namespace cs = platform::collection_subtype;

// The limits at which times and durations too large for 64-bit milliseconds are expected to stop,
// instead of wrapping round.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The default creation date is 0.0, a known date at the epoch. A test that needs an asset without
// a date has to pass nullopt.
Asset makeAsset(std::string id, int mediaType, std::optional<double> created = 0.0) {
  Asset asset;
  asset.localIdentifier = std::move(id);
  asset.mediaType = mediaType;
  asset.creationDate = created;
  return asset;
}

// Without a size argument the resource has no size at all, which a scan is expected to report as
// 0.
AssetResource makeResource(int type, std::string filename, std::string uti = "public.jpeg",
                           std::optional<std::int64_t> size = std::nullopt) {
  AssetResource resource;
  resource.type = type;
  resource.originalFilename = std::move(filename);
  resource.uniformTypeIdentifier = std::move(uti);
  resource.fileSize = size;
  return resource;
}

class ScanTest : public ::testing::Test {
 protected:
  // The destructor body runs before any member is destroyed, so a job still waiting in the queue
  // finishes while scan_, queue_ and fake_ exist.
  ~ScanTest() override { queue_->waitUntilIdleForTesting(); }

  // Runs a scan to its answer.
  Json scan() {
    CallCapture capture;
    scan_.scan(capture.call());
    // The scan does its work on the queue, so the answer can be relied on only once the queue is
    // idle.
    queue_->waitUntilIdleForTesting();
    return capture.result();
  }
  // Each call runs a whole new scan, so tests keep the list in a variable. Returning by value
  // copies the list out before the temporary answer is destroyed.
  Json items() { return scan()["items"]; }
  // The only item of a scan of a library holding one image or video.
  Json onlyItem() {
    const Json list = items();
    // An ASSERT cannot be used in a function that returns a value. The check therefore records the
    // failure and goes on, and the next line returns a null value instead of indexing an empty
    // list.
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? Json() : list[0];
  }

  // The only item of a scan of a fresh library holding just `asset`.
  Json scanAlone(const Asset& asset, std::vector<AssetResource> resources = {},
                 platform::Timestamp now = 0) {
    // A fresh platform lets table rows reuse the id "A" without piling up in one library. The
    // queue is still the fixture's own.
    testing::FakePlatform fake = testing::makeFakePlatform(root_.path());
    fake.environment->setNow(now);
    fake.photos->addAsset(asset, std::move(resources));
    LibraryScan scan(fake.photos, fake.typeRegistry, fake.environment, *queue_);
    CallCapture capture;
    scan.scan(capture.call());
    // The scan, the capture and the fake platform are locals here, so the job must be finished
    // before this function returns. Waiting in the fixture's destructor would be too late.
    queue_->waitUntilIdleForTesting();
    const Json list = capture.result()["items"];
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? Json() : list[0];
  }

  void addAlbum(int type, std::int64_t subtype, std::optional<std::string> title,
                std::vector<std::string> members) {
    AssetCollection album;
    // The counter keeps album identifiers distinct within a test: album-1, album-2 and so on. It
    // starts again at 0 for each test, since gtest builds a new fixture every time.
    album.localIdentifier = "album-" + std::to_string(++albums_);
    album.type = type;
    album.subtype = subtype;
    album.localizedTitle = std::move(title);
    fake_.photos->addCollection(std::move(album), std::move(members));
  }

  testing::TempFolder root_;
  testing::FakePlatform fake_ = testing::makeFakePlatform(root_.path());
  std::unique_ptr<dispatch::SerialQueue> queue_ = std::make_unique<dispatch::SerialQueue>(
      "org.dedodurur.app.scan", dispatch::Priority::kUserInitiated);
  // Members are initialized in the order they are declared, and this one uses both fake_ and
  // queue_, so it has to stay below them.
  LibraryScan scan_{fake_.photos, fake_.typeRegistry, fake_.environment, *queue_};
  int albums_ = 0;
};

// --- the folder label ----------------------------------------------------------------------

struct Album {
  int type;
  std::int64_t subtype;
  // An album without a title cannot match a messenger's name, but a screen recordings album still
  // counts without one, because it is recognized by type and subtype.
  std::optional<std::string> title;
};

struct LabelCase {
  const char* name;
  int mediaType;
  // Bit flags that may be combined. The screenshot flag leads to Screenshots/, while HDR and Live
  // together stay in Camera/.
  std::uint64_t subtypes;
  std::optional<std::string> filename;  // nothing: no resource, so a generated name
  std::vector<Album> albums;            // all holding the asset, in library order
  const char* path;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

// An ordinary album, the kind whose title can name a messenger. The same title on a smart album is
// expected to be ignored.
Album userAlbum(std::optional<std::string> title) {
  return {ct::kAlbum, cs::kAlbumRegular, std::move(title)};
}

class LabelTest : public ScanTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(LabelTest, PutsTheAssetInItsFolder) {
  const LabelCase& c = GetParam();
  Asset asset = makeAsset("A", c.mediaType);
  asset.mediaSubtypes = c.subtypes;
  std::vector<AssetResource> resources;
  if (c.filename) {
    // The resource type follows the media type, because a scan takes a video's name from its video
    // resource.
    resources.push_back(
        makeResource(c.mediaType == mt::kVideo ? rt::kVideo : rt::kPhoto, *c.filename));
  }
  fake_.photos->addAsset(asset, std::move(resources));
  // Every album of the row holds the same asset, so a row with two albums shows which rule wins.
  // Telegram listed before WhatsApp still gives WhatsApp/.
  for (const auto& album : c.albums) addAlbum(album.type, album.subtype, album.title, {"A"});
  EXPECT_EQ(onlyItem()["path"], c.path);
}

const std::uint64_t kScreenshot = platform::media_subtype::kPhotoScreenshot;
// Lower-casing turns its two UTF-8 bytes into three, so offsets in the folded title no longer
// match those in the original.
const std::string kDottedCapitalI = "\xC4\xB0";  // U+0130, lower-cases to two code points

// The rows fix an order of precedence. Signs of a screen capture win: the screenshot flag, the
// screen recordings smart album, a name starting with exactly "RPReplay", or "screenrecording"
// anywhere in the name in any case. Next comes a user album titled with WhatsApp, then one with
// Telegram, and Camera/ is what remains. So a flagged screenshot in a WhatsApp album gives
// Screenshots/, and the title "Telegram and WhatsApp" gives WhatsApp/. The words must be unbroken:
// "Whats App" and "Screen Recording" do not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelTest,
    ::testing::Values(
        LabelCase{"PlainPhoto", mt::kImage, 0, "IMG_0001.HEIC", {}, "Camera/"},
        LabelCase{"ScreenshotFlag", mt::kImage, kScreenshot, "IMG_0002.PNG", {}, "Screenshots/"},
        LabelCase{"OtherSubtypeFlags",
                  mt::kImage,
                  platform::media_subtype::kPhotoHDR | platform::media_subtype::kPhotoLive,
                  "IMG_3.JPG",
                  {},
                  "Camera/"},
        LabelCase{"ScreenRecordingsSmartAlbum",
                  mt::kVideo,
                  0,
                  "clip.mov",
                  {{ct::kSmartAlbum, cs::kSmartAlbumScreenRecordings, "Screen Recordings"}},
                  "Screenshots/"},
        LabelCase{"ScreenshotsSmartAlbumIsNotEnough",
                  mt::kImage,
                  0,
                  "a.png",
                  {{ct::kSmartAlbum, cs::kSmartAlbumScreenshots, "Screenshots"}},
                  "Camera/"},
        LabelCase{"ReplayPrefix", mt::kVideo, 0, "RPReplay_Final1690.MP4", {}, "Screenshots/"},
        LabelCase{
            "ReplayPrefixIsCaseSensitive", mt::kVideo, 0, "rpreplay_final.mp4", {}, "Camera/"},
        LabelCase{"ReplayOnlyAsPrefix", mt::kVideo, 0, "my RPReplay_1.mp4", {}, "Camera/"},
        LabelCase{
            "ScreenRecordingMixedCase", mt::kVideo, 0, "ScreenRecording_x.mp4", {}, "Screenshots/"},
        LabelCase{"ScreenRecordingUpperCase", mt::kVideo, 0, "SCREENRECORDING", {}, "Screenshots/"},
        LabelCase{"ScreenRecordingInsideTheName",
                  mt::kImage,
                  0,
                  "2024 screenrecording(2).mov",
                  {},
                  "Screenshots/"},
        // Names beyond ASCII are folded in full: the long s folds to "s".
        LabelCase{"ScreenRecordingWithALongS",
                  mt::kVideo,
                  0,
                  "\xC5\xBF"
                  "creenrecording.mov",
                  {},
                  "Screenshots/"},
        LabelCase{"ScreenRecordingBesideNonAscii",
                  mt::kVideo,
                  0,
                  "Ekran kayd\xC4\xB1 ScreenRecording.mov",
                  {},
                  "Screenshots/"},
        LabelCase{"ScreenRecordingSplitByANonAsciiSpaceDoesNotCount",
                  mt::kVideo,
                  0,
                  "Screen\xC2\xA0Recording.mov",
                  {},
                  "Camera/"},
        LabelCase{"ScreenRecordingWithASpaceDoesNotCount",
                  mt::kVideo,
                  0,
                  "Screen Recording.mov",
                  {},
                  "Camera/"},
        LabelCase{"WhatsAppAlbum",
                  mt::kImage,
                  0,
                  "IMG-1.jpg",
                  {userAlbum("WhatsApp Images")},
                  "WhatsApp/"},
        LabelCase{
            "WhatsAppAlbumUpperCase", mt::kImage, 0, "a.jpg", {userAlbum("WHATSAPP")}, "WhatsApp/"},
        LabelCase{
            "TelegramAlbum", mt::kVideo, 0, "b.mp4", {userAlbum("Telegram Desktop")}, "Telegram/"},
        LabelCase{"TelegramAfterNonAsciiCapital",
                  mt::kImage,
                  0,
                  "c.jpg",
                  {userAlbum(kDottedCapitalI + "stanbul TELEGRAM")},
                  "Telegram/"},
        LabelCase{"TitleWithBothWordsIsWhatsApp",
                  mt::kImage,
                  0,
                  "d.jpg",
                  {userAlbum("Telegram and WhatsApp")},
                  "WhatsApp/"},
        LabelCase{"AlbumsOfBothKindsMeanWhatsApp",
                  mt::kImage,
                  0,
                  "e.jpg",
                  {userAlbum("Telegram"), userAlbum("WhatsApp")},
                  "WhatsApp/"},
        LabelCase{"AlbumWithoutTitleIgnored",
                  mt::kImage,
                  0,
                  "f.jpg",
                  {userAlbum(std::nullopt)},
                  "Camera/"},
        LabelCase{
            "SplitWordDoesNotCount", mt::kImage, 0, "g.jpg", {userAlbum("Whats App")}, "Camera/"},
        LabelCase{"MessengerTitleOnASmartAlbumIgnored",
                  mt::kImage,
                  0,
                  "h.jpg",
                  {{ct::kSmartAlbum, cs::kSmartAlbumFavorites, "WhatsApp"}},
                  "Camera/"},
        LabelCase{"ScreenshotInWhatsAppAlbum",
                  mt::kImage,
                  kScreenshot,
                  "i.png",
                  {userAlbum("WhatsApp")},
                  "Screenshots/"},
        LabelCase{"ReplayInTelegramAlbum",
                  mt::kVideo,
                  0,
                  "RPReplay_2.mp4",
                  {userAlbum("Telegram")},
                  "Screenshots/"},
        LabelCase{"ScreenRecordingsSmartAlbumOverWhatsApp",
                  mt::kVideo,
                  0,
                  "j.mov",
                  {userAlbum("WhatsApp Video"),
                   {ct::kSmartAlbum, cs::kSmartAlbumScreenRecordings, std::nullopt}},
                  "Screenshots/"},
        LabelCase{"GeneratedImageName", mt::kImage, 0, std::nullopt, {}, "Camera/"},
        LabelCase{"GeneratedVideoNameInTelegramAlbum",
                  mt::kVideo,
                  0,
                  std::nullopt,
                  {userAlbum("Telegram")},
                  "Telegram/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanTest, AlbumMembershipIsPerAsset) {
  // The creation dates 1.0 and 2.0 fix the order of the list, so index 0 below is the album's
  // member.
  fake_.photos->addAsset(makeAsset("in", mt::kImage, 1.0));
  fake_.photos->addAsset(makeAsset("out", mt::kImage, 2.0));
  addAlbum(ct::kAlbum, cs::kAlbumRegular, "WhatsApp", {"in"});
  const Json list = items();
  // This has to stop the test on failure, since the lines after it index the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], "WhatsApp/");
  EXPECT_EQ(list[1]["path"], "Camera/");
}

TEST(SourcePathForTest, GeneratedNamesNeverLookLikeScreenCaptures) {
  // With empty sets and no subtype flags, the name is the only thing left that could move the
  // image out of Camera/.
  const ScanSets none;
  const Asset image = makeAsset("A", mt::kImage);
  for (const std::string name : {"IMG_0.jpg", "IMG_7.jpg", "VID_12.mov"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sourcePathFor(image, "A", name, none), "Camera/");
  }
}

TEST(SourcePathForTest, LooksUpTheGivenIdentifier) {
  ScanSets sets;
  // Only "B" is in the set while the asset's own identifier is "A". A lookup by the asset's
  // identifier would give Camera/.
  sets.telegramIds.insert("B");
  EXPECT_EQ(sourcePathFor(makeAsset("A", mt::kImage), "B", "x.jpg", sets), "Telegram/");
}

// --- names, sizes and MIME types -----------------------------------------------------------

TEST_F(ScanTest, GeneratedNamesUseThePositionInTheScan) {
  // Added last but created first of the videos; the audio takes no position.
  fake_.photos->addAsset(makeAsset("audio", mt::kAudio, 0.5));
  // Dates 1 to 6 put these between the video at 0.0 and the image at 100.0. The video therefore
  // has position 0, these have 1 to 6, and the image has 7. If the audio at 0.5 took a position,
  // the image would be named IMG_8.jpg.
  for (int i = 1; i <= 6; ++i) {
    fake_.photos->addAsset(makeAsset("named" + std::to_string(i), mt::kImage, i),
                           {makeResource(rt::kPhoto, "n.jpg")});
  }
  fake_.photos->addAsset(makeAsset("image", mt::kImage, 100.0));
  fake_.photos->addAsset(makeAsset("video", mt::kVideo, 0.0));
  const Json list = items();
  ASSERT_EQ(list.size(), 8u);
  // An item's id is the library identifier with a letter in front, v for a video and i for an
  // image.
  EXPECT_EQ(list[0]["id"], "vvideo");
  EXPECT_EQ(list[0]["name"], "VID_0.mov");
  // Without a resource there is no size or type to read, so the size is 0 and the MIME type falls
  // back to the default for the media type.
  EXPECT_EQ(list[0]["size"], 0);
  EXPECT_EQ(list[0]["mime"], "video/quicktime");
  EXPECT_EQ(list[7]["id"], "iimage");
  EXPECT_EQ(list[7]["name"], "IMG_7.jpg");
  EXPECT_EQ(list[7]["size"], 0);
  EXPECT_EQ(list[7]["mime"], "image/jpeg");
}

TEST_F(ScanTest, NameSizeAndMimeComeFromThePrimaryResource) {
  struct Case {
    const char* name;
    int mediaType;
    std::vector<AssetResource> resources;
    const char* filename;
    std::int64_t size;
    const char* mime;
  };
  // A type the registry does not know falls back to image/jpeg or video/quicktime, depending on
  // the media type. An empty file name is still a name and is not replaced by a generated one. The
  // last row lists the photo resource first, so taking the first resource would give still.jpg and
  // size 1 instead of clip.mov and 2.
  const Case cases[] = {
      {"registered type",
       mt::kImage,
       {makeResource(rt::kPhoto, "IMG_1.HEIC", "public.heic", 123456)},
       "IMG_1.HEIC",
       123456,
       "image/heic"},
      {"unknown image type",
       mt::kImage,
       {makeResource(rt::kPhoto, "x.raw", "com.example.raw", 9)},
       "x.raw",
       9,
       "image/jpeg"},
      {"unknown video type",
       mt::kVideo,
       {makeResource(rt::kVideo, "y.vid", "com.example.vid")},
       "y.vid",
       0,
       "video/quicktime"},
      {"empty file name kept",
       mt::kImage,
       {makeResource(rt::kPhoto, "", "public.png", 5)},
       "",
       5,
       "image/png"},
      {"video picks its video resource",
       mt::kVideo,
       {makeResource(rt::kPhoto, "still.jpg", "public.jpeg", 1),
        makeResource(rt::kVideo, "clip.mov", "com.apple.quicktime-movie", 2)},
       "clip.mov",
       2,
       "video/quicktime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json item = scanAlone(makeAsset("A", c.mediaType), c.resources);
    EXPECT_EQ(item["name"], c.filename);
    EXPECT_EQ(item["size"], c.size);
    EXPECT_EQ(item["mime"], c.mime);
  }
}

// --- dates and durations -------------------------------------------------------------------

TEST_F(ScanTest, TakenIsMillisecondsOfTheFirstDateKnown) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<double> created;
    std::optional<double> modified;
    std::int64_t taken;
  };
  // Seconds are multiplied by 1000 and cut toward zero: -1.0005 becomes -1000.5 and then -1000,
  // where rounding down would give -1001. The row just past the range multiplies out to 2^63, one
  // more than kMax, so it must be caught before the conversion to an integer. A creation date that
  // is not a number still counts as known: it gives 0 and does not fall through to the
  // modification date of 3.0.
  const Case cases[] = {
      {"creation date", 1'700'000'000.123, 5.0, 1'700'000'000'123},
      {"modification date", std::nullopt, 2.25, 2250},
      {"now", std::nullopt, std::nullopt, 1'234'567},
      {"before 1970", -1.5, std::nullopt, -1500},
      {"truncated toward zero", -1.0005, std::nullopt, -1000},
      {"saturates high", 1e300, std::nullopt, kMax},
      {"saturates low", -1e300, std::nullopt, kMin},
      {"infinity", inf, std::nullopt, kMax},
      {"just past the range", 9223372036854775.808, std::nullopt, kMax},
      {"not a number", nan, 3.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asset asset = makeAsset("A", mt::kImage, c.created);
    asset.modificationDate = c.modified;
    // The clock is set for every row but shows only in the one without dates, where 1234.5678
    // seconds become 1234567.
    const Json taken = scanAlone(asset, {}, /*now=*/1234.5678)["taken"];
    // Checked separately because get would quietly convert a floating-point value to an integer.
    EXPECT_TRUE(taken.is_number_integer());
    EXPECT_EQ(taken.get<std::int64_t>(), c.taken);
  }
}

TEST_F(ScanTest, DurationIsTruncatedMillisecondsForVideosOnly) {
  struct Case {
    const char* name;
    int mediaType;
    double seconds;
    std::int64_t duration;
  };
  // 0.9999 seconds are 999.9 milliseconds and give 999, where rounding would give 1000. An image
  // reports 0 even when its asset carries a duration of 5.0.
  const Case cases[] = {
      {"just under a second", mt::kVideo, 0.9999, 999},
      {"fraction dropped", mt::kVideo, 12.3456, 12345},
      {"saturates", mt::kVideo, 1e300, kMax},
      {"not a number", mt::kVideo, std::numeric_limits<double>::quiet_NaN(), 0},
      {"image ignores a duration", mt::kImage, 5.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asset asset = makeAsset("A", c.mediaType);
    asset.duration = c.seconds;
    const Json duration = scanAlone(asset)["duration"];
    EXPECT_TRUE(duration.is_number_integer());
    EXPECT_EQ(duration.get<std::int64_t>(), c.duration);
  }
}

// --- the item as a whole -------------------------------------------------------------------

TEST_F(ScanTest, ItemHasExactlyTwelveKeysOfTheRightKinds) {
  // The slash in the identifier must come through unchanged in both id and uri.
  Asset video = makeAsset("V/1", mt::kVideo, 10.0);
  video.pixelWidth = 1920;
  video.pixelHeight = 1080;
  video.duration = 3.5;
  video.isFavorite = true;
  fake_.photos->addAsset(video,
                         {makeResource(rt::kVideo, "clip.mov", "com.apple.quicktime-movie", 4096)});
  const Json item = onlyItem();
  // The whole object is compared, so an extra key fails the test just as a missing or wrong one
  // does.
  EXPECT_EQ(item, (Json{{"id", "vV/1"},
                        {"uri", "ph://V/1"},
                        {"type", "video"},
                        {"name", "clip.mov"},
                        {"size", 4096},
                        {"mime", "video/quicktime"},
                        {"path", "Camera/"},
                        {"taken", 10000},
                        {"width", 1920},
                        {"height", 1080},
                        {"duration", 3500},
                        {"favorite", true}}));
  for (const char* key : {"id", "uri", "type", "name", "mime", "path"}) {
    EXPECT_TRUE(item[key].is_string()) << key;
  }
  // The comparison above would accept 4096.0 for 4096, so the integer kind needs its own check.
  for (const char* key : {"size", "taken", "width", "height", "duration"}) {
    EXPECT_TRUE(item[key].is_number_integer()) << key;
  }
  EXPECT_TRUE(item["favorite"].is_boolean());
}

TEST_F(ScanTest, ListsImagesAndVideosByCreationDateAscending) {
  // The assets are added out of date order. The audio at 5.0 and the unknown kind at 15.0 fall
  // before and between the others and must drop out, leaving 10, 20 and 30.
  fake_.photos->addAsset(makeAsset("late", mt::kImage, 30.0));
  fake_.photos->addAsset(makeAsset("sound", mt::kAudio, 5.0));
  fake_.photos->addAsset(makeAsset("first", mt::kVideo, 10.0));
  fake_.photos->addAsset(makeAsset("other", mt::kUnknown, 15.0));
  fake_.photos->addAsset(makeAsset("middle", mt::kImage, 20.0));
  std::vector<std::string> ids;
  std::vector<std::string> types;
  for (const auto& item : items()) {
    ids.push_back(item["id"]);
    types.push_back(item["type"]);
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("vfirst", "imiddle", "ilate"));
  EXPECT_THAT(types, ::testing::ElementsAre("video", "image", "image"));
}

TEST_F(ScanTest, EmptyLibraryAnswersAnEmptyList) {
  const Json answer = scan();
  // The items key must be present and hold an empty array; null or a missing key would not compare
  // equal.
  EXPECT_EQ(answer, (Json{{"items", Json::array()}}));
  EXPECT_TRUE(answer["items"].is_array());
}

// --- access and the queue ------------------------------------------------------------------

TEST_F(ScanTest, WithoutAccessAnswersEmptyAtOnceWithoutFetching) {
  // With an asset in the library, an empty answer can only come from the access check.
  fake_.photos->addAsset(makeAsset("A", mt::kImage));
  // The next test covers 3 and 4, the statuses that allow a scan. Having 5 here rules out a check
  // such as "3 or above".
  for (const platform::AuthorizationStatus status : {0, 1, 2, 5, -1}) {
    SCOPED_TRACE(status);
    fake_.photos->setAuthorizationStatus(status);
    CallCapture capture;
    scan_.scan(capture.call());
    // Answered before the queue has had any chance to run.
    EXPECT_TRUE(capture.answered());
    EXPECT_EQ(capture.result(), (Json{{"items", Json::array()}}));
  }
  // A fetch left waiting on the queue would escape the count below, which covers all five scans,
  // so the queue is drained first.
  queue_->waitUntilIdleForTesting();
  EXPECT_EQ(fake_.photos->fetchCount(), 0u);
}

TEST_F(ScanTest, AuthorizedAndLimitedScan) {
  fake_.photos->addAsset(makeAsset("A", mt::kImage));
  for (const platform::AuthorizationStatus status : {3, 4}) {
    SCOPED_TRACE(status);
    fake_.photos->setAuthorizationStatus(status);
    const Json list = items();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "iA");
  }
}

TEST_F(ScanTest, RunsAsOneJobOnTheScanQueue) {
  fake_.photos->addAsset(makeAsset("A", mt::kImage));
  CallCapture capture;
  scan_.scan(capture.call());
  bool answeredBefore = false;
  // The queue is serial, so this probe runs after whatever scan has already posted. If the scan's
  // job posted a second job to finish the work, that one would land behind the probe, and the
  // probe would see no answer yet.
  queue_->post([&] { answeredBefore = capture.answered(); });
  queue_->waitUntilIdleForTesting();
  EXPECT_TRUE(answeredBefore);
  EXPECT_EQ(capture.result()["items"].size(), 1u);
}

TEST_F(ScanTest, CatchesTheLibraryUpBeforeItsAlbumPasses) {
  // What the catching up finds, a copy that landed in a messenger's album, is labelled by that
  // album: the album sets are gathered after it, not from the library as it was.
  fake_.photos->addAsset(makeAsset("old", mt::kImage));
  int catchUps = 0;
  fake_.photos->setOnSynchronize([&] {
    // Only the first synchronization changes the library. Later ones are still counted, so the
    // check below can tell that a scan synchronizes exactly once.
    if (++catchUps > 1) return;
    fake_.photos->addAsset(makeAsset("copied", mt::kImage));
    addAlbum(ct::kAlbum, cs::kAlbumRegular, "WhatsApp/Media/WhatsApp Images/Sent", {"copied"});
  });
  const Json list = items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(catchUps, 1);
  // Both assets have the default creation date of 0.0, so their order is not settled by date. The
  // label is therefore checked by id and not by position.
  for (const Json& item : list) {
    EXPECT_EQ(item["path"], item["id"] == "icopied" ? "WhatsApp/" : "Camera/") << item.dump();
  }
}

}  // namespace
}  // namespace dd::library

namespace dd::library {
namespace {

// The web layer reads the answer as text: it must be byte for byte the dump of the tree that
// the same items make, odd names and extreme numbers included.
TEST_F(ScanTest, TheAnswerTextIsTheDumpOfItsTree) {
  // The extreme date does two jobs: it saturates taken to kMin, and it sorts this asset first,
  // which puts the clip at position 1 and makes its generated name VID_1.mov.
  Asset odd = makeAsset("ODD/L0/001", mt::kImage, -1e300);
  odd.pixelWidth = kMax;
  odd.pixelHeight = 0;
  odd.isFavorite = true;
  // The name mixes characters that JSON must escape (quote, backslash, newline and \x01) with
  // \x7f, a valid two-byte letter and finally \xff, a byte that is never valid in UTF-8.
  fake_.photos->addAsset(
      odd, {makeResource(rt::kPhoto, "a\"b\\c\n\x01\x7f\xc3\xa9\xff.jpg", "public.jpeg", kMax)});
  Asset clip = makeAsset("CLIP/L0/001", mt::kVideo, 1.5);
  clip.duration = 0.9999;
  clip.pixelWidth = 1920;
  clip.pixelHeight = 1080;
  // No resource, so the clip's name, size and MIME type all come from the fallbacks.
  fake_.photos->addAsset(clip, {});
  addAlbum(ct::kAlbum, cs::kAlbumRegular, "WhatsApp Images", {"CLIP/L0/001"});

  const Json expected = {{"items",
                          {{{"id", "iODD/L0/001"},
                            {"uri", "ph://ODD/L0/001"},
                            {"type", "image"},
                            {"name", "a\"b\\c\n\x01\x7f\xc3\xa9\xff.jpg"},
                            {"path", "Camera/"},
                            {"size", kMax},
                            {"taken", kMin},
                            {"mime", "image/jpeg"},
                            {"width", kMax},
                            {"height", 0},
                            {"duration", 0},
                            {"favorite", true}},
                           {{"id", "vCLIP/L0/001"},
                            {"uri", "ph://CLIP/L0/001"},
                            {"type", "video"},
                            {"name", "VID_1.mov"},
                            {"path", "WhatsApp/"},
                            {"size", 0},
                            {"taken", 1500},
                            {"mime", "video/quicktime"},
                            {"width", 1920},
                            {"height", 1080},
                            {"duration", 999},
                            {"favorite", false}}}}};
  // Stays empty until the call is answered, so a scan that never answers fails the comparison
  // instead of matching an empty text.
  std::optional<std::string> text;
  scan_.scan(bridge::makeTextCall("scan", Json::object(),
                                  [&](std::optional<std::string> answer) { text = answer; }));
  queue_->waitUntilIdleForTesting();
  // The arguments ask for compact output with non-ASCII letters left as they are. The replace
  // handler writes U+FFFD for the invalid \xff, where the default handler would throw. Comparing
  // text also catches differences in escaping that parsing the answer would hide.
  EXPECT_EQ(text, expected.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace
}  // namespace dd::library
