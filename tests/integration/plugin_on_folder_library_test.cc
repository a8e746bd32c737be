// The plugin on the real Linux services, over a folder library generated for the test: what the
// fakes cannot show, such as folder labels from real albums, files landing in the desktop
// trash, favourites kept in the catalog, and thumbnails decoded from real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/library_plugin.h"
#include "demo_media.h"
#include "dispatch/main_queue.h"
#include "fakes/call_capture.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "integration/real_platform_fixture.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"
#include "plugin/dedodurur_plugin.h"
#include "storage/folders.h"

namespace dd::integration {
namespace {

namespace fs = std::filesystem;
using bridge::Json;

// The instants below are counted from here in UTC, so "IMG-20230502" at noon is kMay1 + kDay + 12
// * kHour.
constexpr std::int64_t kMay1 = 1682899200;  // 2023-05-01 00:00:00 UTC
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

using OwnedImage = platform::linux_desktop::VipsImagePtr;

// A file that cannot be opened reads as an empty string, not as an error.
std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The wall-clock time and its UTC offset are separate tags, and the instant is the time minus the
// offset: 20:00 at +03:00 is 17:00 UTC, seven hours before kMay1. The orientation stays unset
// unless given.
demo::ExifTags dated(const char* when, const char* offset, std::optional<int> orientation = {}) {
  demo::ExifTags exif;
  exif.dateTimeOriginal = when;
  exif.offsetTimeOriginal = offset;
  exif.orientation = orientation;
  return exif;
}

// A screenshot with a clear top half over an opaque red bottom half.
bool writeTranslucentPng(const fs::path& file, int width, int height) {
  platform::linux_desktop::ensureVipsStarted();
  VipsImage* black = nullptr;
  // All four bands start at zero, which reads as fully transparent once the fourth band is taken
  // as alpha.
  if (vips_black(&black, width, height, "bands", 4, nullptr) != 0) return false;
  OwnedImage canvas(black);
  VipsImage* drawn = nullptr;
  // The interpretation makes the four plain bands red, green, blue and alpha.
  if (vips_copy(canvas.get(), &drawn, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return false;
  OwnedImage image(drawn);
  double red[] = {255, 0, 0, 255};
  // The ink has one value per band, hence the 4. Taking height - height / 2 rows keeps an odd
  // height covered to its last row; at 390 the red fills rows 195 to 389.
  if (vips_draw_rect(image.get(), red, 4, 0, height / 2, width, height - height / 2, "fill", TRUE,
                     nullptr) != 0) {
    return false;
  }
  VipsImage* bytes = nullptr;
  if (vips_cast_uchar(image.get(), &bytes, nullptr) != 0) return false;
  OwnedImage out(bytes);
  // The PNG saver does not create missing folders.
  fs::create_directories(file.parent_path());
  return vips_pngsave(out.get(), file.c_str(), nullptr) == 0;
}

// One file of the generated library, with what the scan should report for it.
struct LibraryFile {
  const char* path;
  const char* label;  // "" for a file the scan leaves out
  // Its first letter also opens the item's id in the scan: "i" for an image, "v" for a video.
  const char* type;
  const char* mime;
  std::int64_t width;  // as displayed
  std::int64_t height;
  // Seconds since the epoch, while the scan answers in milliseconds.
  std::int64_t takenSeconds;
};

// In date order, which is neither the folders' nor the names' order. The dated files are
// written now, so a scan sorting by file time would put them last.
const LibraryFile kFiles[] = {
    {"Telegram/photo_2023-04-30.jpg", "Telegram/", "image", "image/jpeg", 160, 120,
     kMay1 - 7 * kHour},
    {"Camera/IMG_0002.jpg", "Camera/", "image", "image/jpeg", 120, 160, kMay1 + 8 * kHour},
    // No EXIF date: the date in the name, at local noon, over the file's time.
    {"WhatsApp Images/IMG-20230502-WA0001.jpg", "WhatsApp/", "image", "image/jpeg", 128, 96,
     kMay1 + kDay + 12 * kHour},
    {"Camera/IMG_0001.jpg", "Camera/", "image", "image/jpeg", 200, 150,
     kMay1 + 2 * kDay + 8 * kHour},
    {"WhatsApp Images/Screenshot_20230504-100000.png", "Screenshots/", "image", "image/png", 90,
     195, kMay1 + 3 * kDay + 10 * kHour},
    {"Camera/VID_0003.mp4", "Camera/", "video", "video/mp4", 160, 120,
     kMay1 + 4 * kDay + 12 * kHour},
    {"Telegram/clip.mov", "Telegram/", "video", "video/quicktime", 128, 96,
     kMay1 + 5 * kDay + 12 * kHour},
    {"Telegram/voice.m4a", "", "audio", "", 0, 0, kMay1 + 5 * kDay + 18 * kHour},
    {"Screenshots/Screenshot_20230507-090000.png", "Screenshots/", "image", "image/png", 180, 390,
     kMay1 + 6 * kDay + 9 * kHour},
};

// Writes the files of kFiles by index, so a change to the order of that table must be made here
// too. The sizes and dates must agree with the table as well, except that kFiles[1] is stored as
// 160 by 120 and turned by orientation 6 to the 120 by 160 listed there. The chain stops at the
// first failure and returns false.
bool writeLibrary(const fs::path& root) {
  auto at = [&](const char* path) { return root / path; };
  // Must run after the file is written, since writing sets the file time to now.
  auto stamped = [](const fs::path& file, std::int64_t seconds) {
    return demo::setModificationTime(file, static_cast<double>(seconds));
  };
  // Both clips carry their date in the container: noon on May 5 for this one is kMay1 + 4 * kDay +
  // 12 * kHour.
  demo::VideoClip mp4;
  mp4.width = 160;
  mp4.height = 120;
  mp4.creationTime = "2023-05-05T12:00:00Z";
  demo::VideoClip mov;
  mov.width = 128;
  mov.height = 96;
  mov.creationTime = "2023-05-06T12:00:00Z";
  // The WhatsApp image is stamped nine days late, at noon on May 11 against a name that says May
  // 2, so a scan trusting the file time would report a visibly different date.
  return demo::writeJpeg(at(kFiles[0].path), 160, 120, 1, dated("2023:04:30 20:00:00", "+03:00")) &&
         // Stored landscape, held upright.
         demo::writeJpeg(at(kFiles[1].path), 160, 120, 2,
                         dated("2023:05:01 10:00:00", "+02:00", 6)) &&
         demo::writeJpeg(at(kFiles[2].path), 128, 96, 3) &&
         stamped(at(kFiles[2].path), kFiles[2].takenSeconds + 9 * kDay) &&
         demo::writeJpeg(at(kFiles[3].path), 200, 150, 4, dated("2023:05:03 08:00:00", "+00:00")) &&
         demo::writePng(at(kFiles[4].path), 90, 195, 5) &&
         stamped(at(kFiles[4].path), kFiles[4].takenSeconds) &&
         demo::writeVideo(at(kFiles[5].path), mp4) && demo::writeVideo(at(kFiles[6].path), mov) &&
         demo::writeAudio(at(kFiles[7].path), 1, "2023-05-06T18:00:00Z") &&
         writeTranslucentPng(at(kFiles[8].path), 180, 390) &&
         stamped(at(kFiles[8].path), kFiles[8].takenSeconds);
}

// State lives on two levels. The time zone and the generated media are static and last for a
// suite, while the copied library, the services and the plugins are made anew for each test, so a
// test may delete files freely. ThumbnailTest inherits the suite setup and, being a suite of its
// own, generates the media again.
class PluginOnFolderLibraryTest : public testing::RealPlatformTest {
 protected:
  // The media are generated once; every test works on its own copy.
  static void SetUpTestSuite() {
    // Dates in file names are local time; the table above is in UTC.
    utc_.emplace("TZ", "UTC");
    generated_.emplace();
    // Without ffmpeg nothing is written. The result is only kept here, and SetUp() turns a failure
    // into a failed test with a readable message.
    generatedOk_ = demo::ffmpegAvailable() && writeLibrary(generated_->path());
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse of the order they were made in.
    generated_.reset();
    utc_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(generatedOk_) << "the library could not be generated (is ffmpeg installed?)";
    // A fatal assertion inside a helper only returns from that helper, so the macro is what stops
    // SetUp() when the copy fails.
    ASSERT_NO_FATAL_FAILURE(copyIntoLibrary(generated_->path()));
    start();
  }

  // GoogleTest calls this even after a fatal failure in SetUp(), so stop() has to cope with
  // plugins that were never made.
  void TearDown() override { stop(); }

  // The desktop trash sits in the data home, with the removed files under "files" and a
  // description of each under "info".
  fs::path trash() const { return dataHome() / "Trash"; }

  void start() {
    startServices();
    // startServices() can fail an assertion and still return here with empty services. The plugins
    // then stay null, and the recorded fatal failure keeps the test body from running.
    if (services().photoLibrary) {
      plugin_ = std::make_unique<plugin::DedoDururPlugin>(services());
      library_ = std::make_unique<assets::LibraryPlugin>(services());
    }
  }

  // The plugin first, since its queued work uses the services.
  void stop() {
    // Resetting an empty pointer does nothing, so this also works after a start() that made no
    // plugins, and again in TearDown() after a test has restarted the services.
    library_.reset();
    plugin_.reset();
    stopServices();
  }

  std::unique_ptr<testing::CallCapture> begin(const std::string& method,
                                              Json options = Json::object()) {
    return RealPlatformTest::begin(*plugin_, method, std::move(options));
  }

  // Hides the base class's call(), so tests that address library_ have to write
  // RealPlatformTest::call() in full.
  Json call(const std::string& method, Json options = Json::object()) {
    return RealPlatformTest::call(*plugin_, method, std::move(options));
  }

  // The scan's items by file name.
  std::map<std::string, Json> scanned() {
    // File names are the keys, so they must be unique across the folders of the library; a
    // repeated name would replace the earlier item.
    std::map<std::string, Json> items;
    // The answer needs a name of its own: looping over call("scan")["items"] directly would leave
    // the loop with a reference into a destroyed temporary.
    const Json answer = call("scan");
    for (const Json& item : answer["items"]) items[item["name"].get<std::string>()] = item;
    return items;
  }

  // Runs a whole scan each time, so the file must still be listed when this is called. An unknown
  // name fails the test without ending it and gives an empty string.
  std::string uriOf(const std::string& name) {
    const auto items = scanned();
    const auto found = items.find(name);
    EXPECT_NE(found, items.end()) << name;
    return found == items.end() ? std::string() : found->second["uri"].get<std::string>();
  }

  static inline std::optional<testing::ScopedEnv> utc_;
  static inline std::optional<testing::TempFolder> generated_;
  // Stays false until the whole library has been written.
  static inline bool generatedOk_ = false;

  std::unique_ptr<plugin::DedoDururPlugin> plugin_;
  std::unique_ptr<assets::LibraryPlugin> library_;
};

TEST_F(PluginOnFolderLibraryTest, ScanListsImagesAndVideosWithTheirLabelsOldestFirst) {
  const Json items = call("scan")["items"];
  ASSERT_TRUE(items.is_array());
  std::vector<const LibraryFile*> expected;
  for (const LibraryFile& file : kFiles) {
    // Drops voice.m4a, which leaves eight of the nine files in the order of the table.
    if (*file.label != '\0') expected.push_back(&file);
  }
  // Fatal, because the loop below indexes the answer by position and must not run past its end.
  ASSERT_EQ(items.size(), expected.size()) << items.dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const LibraryFile& file = *expected[i];
    const Json& item = items[i];
    SCOPED_TRACE(file.path);
    // Twelve is the number of keys compared below, so a key added to the scan fails here until it
    // gets a check of its own.
    EXPECT_EQ(item.size(), 12u) << item.dump();
    EXPECT_EQ(item["name"], fs::path(file.path).filename().string());
    EXPECT_EQ(item["path"], file.label);
    EXPECT_EQ(item["type"], file.type);
    EXPECT_EQ(item["mime"], file.mime);
    EXPECT_EQ(item["size"], fs::file_size(library() / file.path));
    // For the first file this is (1682899200 - 25200) * 1000 = 1682874000000.
    EXPECT_EQ(item["taken"], file.takenSeconds * 1000);
    EXPECT_EQ(item["width"], file.width);
    EXPECT_EQ(item["height"], file.height);
    EXPECT_EQ(item["favorite"], false);
    const std::string uri = item["uri"].get<std::string>();
    ASSERT_TRUE(uri.starts_with("ph://")) << uri;
    EXPECT_EQ(item["id"], std::string(1, file.type[0]) + uri.substr(5));
    if (std::string_view(file.type) == "video") {
      // A one-second clip; the container may round its length by a frame.
      EXPECT_NEAR(item["duration"].get<double>(), 1000, 100);
    } else {
      EXPECT_EQ(item["duration"], 0);
    }
  }
}

// The paged calls list what the scan lists, item for item, with the three keys of their own.
TEST_F(PluginOnFolderLibraryTest, PagedItemsAreTheScanItemsWithSourceFolderAndBytes) {
  const Json scan = call("scan")["items"];
  Json paged = Json::array();
  // A null "after" asks for the first page. With a limit of 3, eight items need at least three
  // pages, so the cursor has to be followed.
  Json after = nullptr;
  do {
    const Json page = RealPlatformTest::call(*library_, "page", {{"limit", 3}, {"after", after}});
    ASSERT_TRUE(page["mark"].is_string());
    for (const Json& item : page["items"]) paged.push_back(item);
    // Null on the last page. The size check in the loop condition stops a cursor that keeps
    // handing out items, and the assertion after it then reports the surplus.
    after = page["next"];
  } while (!after.is_null() && paged.size() <= scan.size());
  ASSERT_EQ(paged.size(), scan.size());
  // Keyed by the real place in the library, because label and folder can differ: the screenshot
  // kept in "WhatsApp Images" counts as "Screenshots/".
  std::map<std::string, std::string> sources = {
      {"Telegram/photo_2023-04-30.jpg", "Telegram/"},
      {"Camera/IMG_0002.jpg", "Camera/"},
      {"WhatsApp Images/IMG-20230502-WA0001.jpg", "WhatsApp/"},
      {"Camera/IMG_0001.jpg", "Camera/"},
      {"WhatsApp Images/Screenshot_20230504-100000.png", "Screenshots/"},
      {"Camera/VID_0003.mp4", "Camera/"},
      {"Telegram/clip.mov", "Telegram/"},
      {"Screenshots/Screenshot_20230507-090000.png", "Screenshots/"}};
  for (std::size_t i = 0; i < scan.size(); ++i) {
    Json item = paged[i];
    const fs::path path = item["folder"].get<std::string>() / fs::path(item["name"]);
    SCOPED_TRACE(path.string());
    // A path that is not in the map yields an empty string here, which fails the comparison.
    EXPECT_EQ(item["source"], sources[path.generic_string()]);
    EXPECT_EQ(item["bytes"], fs::file_size(library() / path));
    // With the three extra keys gone the whole items are compared, so a difference in any other
    // key shows as well.
    item.erase("source");
    item.erase("folder");
    item.erase("bytes");
    EXPECT_EQ(item, scan[i]);
  }

  // The items of URIs, in the order asked, repeats repeated, unknown ones left out.
  const Json items = RealPlatformTest::call(
      *library_, "items",
      {{"uris", {paged[3]["uri"], "ph://gone", paged[0]["uri"], paged[3]["uri"]}}})["items"];
  EXPECT_EQ(items, (Json{paged[3], paged[0], paged[3]}));

  const Json counts = RealPlatformTest::call(*library_, "counts");
  // Six images and two videos make the total of 8. The sources come in label order, and a type
  // without items is listed as 0.
  EXPECT_EQ(counts, (Json{{"total", 8},
                          {"indexing", nullptr},
                          {"sources",
                           {{{"label", "Camera/"}, {"image", 2}, {"video", 1}},
                            {{"label", "Screenshots/"}, {"image", 2}, {"video", 0}},
                            {{"label", "Telegram/"}, {"image", 1}, {"video", 1}},
                            {{"label", "WhatsApp/"}, {"image", 1}, {"video", 0}}}}}));
  const Json some = RealPlatformTest::call(
      *library_, "counts",
      {{"uris", {paged[5]["uri"], paged[5]["uri"], paged[6]["uri"], "ph://gone"}}});
  // Four URIs give a total of 2: the repeated video counts once and the unknown URI not at all.
  // Labels with no item among those asked for are left out.
  EXPECT_EQ(some, (Json{{"total", 2},
                        {"indexing", nullptr},
                        {"sources",
                         {{{"label", "Camera/"}, {"image", 0}, {"video", 1}},
                          {{"label", "Telegram/"}, {"image", 0}, {"video", 1}}}}}));
}

TEST_F(PluginOnFolderLibraryTest, RemoveMovesFilesIntoTheDesktopTrash) {
  const std::vector<std::string> doomed = {"IMG-20230502-WA0001.jpg", "VID_0003.mp4"};
  // In the same order as `doomed`, since the loops below use one index for both.
  const fs::path doomedPaths[] = {library() / "WhatsApp Images" / doomed[0],
                                  library() / "Camera" / doomed[1]};
  // Looked up now, so that the count after the removal can mix a living URI with the dead ones.
  const std::string survivor = uriOf("IMG_0001.jpg");
  Json uris = Json::array();
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    uris.push_back(uriOf(doomed[i]));
    // Read before the removal, as the originals are gone by the time the trash is compared.
    bytes.push_back(readBytes(doomedPaths[i]));
  }
  EXPECT_EQ(call("countExisting", {{"uris", uris}}), (Json{{"alive", 2}}));

  EXPECT_EQ(call("remove", {{"uris", uris}}), (Json{{"ok", true}, {"done", 2}}));

  for (std::size_t i = 0; i < doomed.size(); ++i) {
    SCOPED_TRACE(doomed[i]);
    EXPECT_FALSE(fs::exists(doomedPaths[i]));
    // The trash starts out empty, so the files keep their names there without a suffix against
    // clashes.
    EXPECT_EQ(readBytes(trash() / "files" / doomed[i]), bytes[i]);
    const std::string info = readBytes(trash() / "info" / (doomed[i] + ".trashinfo"));
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=")) << info;
    // Paths are percent-encoded in this file, but these names hold only letters, digits, "-", "_"
    // and ".", so they appear unchanged.
    EXPECT_NE(info.find(doomed[i]), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  }
  Json mixed = uris;
  mixed.push_back(survivor);
  EXPECT_EQ(call("countExisting", {{"uris", mixed}}), (Json{{"alive", 1}}));
  const auto items = scanned();
  EXPECT_EQ(items.count(doomed[0]) + items.count(doomed[1]), 0u);
  // Eight listed files less the two removed.
  EXPECT_EQ(items.size(), 6u);
}

TEST_F(PluginOnFolderLibraryTest, FavoritesReadBackAndSurviveARestart) {
  const std::string photo = uriOf("IMG_0001.jpg");
  const std::string video = uriOf("clip.mov");
  const std::string other = uriOf("photo_2023-04-30.jpg");
  // No "value" is given here, which marks the items as favourites.
  EXPECT_EQ(call("setFavorite", {{"uris", Json::array({photo, video})}}), (Json{{"ok", true}}));
  // Taken back: the mark must follow "value", not just the list.
  EXPECT_EQ(call("setFavorite", {{"uris", Json::array({video})}, {"value", false}}),
            (Json{{"ok", true}}));

  // Run before and after the restart with the same URIs, so it also requires that a file keeps its
  // URI from one run to the next.
  auto check = [&] {
    EXPECT_EQ(call("isFavorite", {{"uri", photo}}), (Json{{"favorite", true}}));
    EXPECT_EQ(call("isFavorite", {{"uri", video}}), (Json{{"favorite", false}}));
    EXPECT_EQ(call("isFavorite", {{"uri", other}}), (Json{{"favorite", false}}));
    for (const auto& [name, item] : scanned()) {
      EXPECT_EQ(item["favorite"], name == "IMG_0001.jpg") << name;
    }
  };
  {
    SCOPED_TRACE("before the restart");
    check();
  }
  // Plugins, services and main queue are all destroyed and made again over the same folders, so
  // the mark can only come from what was stored on disk.
  stop();
  start();
  {
    SCOPED_TRACE("after the restart");
    check();
  }
}

struct ThumbnailCase {
  // Without its folder; it must match the file name of an entry in kFiles.
  const char* name;
  std::int64_t width;  // asked
  std::int64_t height;
};

class ThumbnailTest : public PluginOnFolderLibraryTest,
                      public ::testing::WithParamInterface<ThumbnailCase> {};

TEST_P(ThumbnailTest, IsAJpegThatFitsTheAskedSizeWithTheDisplayedProportions) {
  const ThumbnailCase& c = GetParam();
  const LibraryFile* file = nullptr;
  for (const LibraryFile& f : kFiles) {
    if (fs::path(f.path).filename() == c.name) file = &f;
  }
  // Fatal, since a case naming no known file would leave a null pointer to be read below.
  ASSERT_NE(file, nullptr);
  const Json answer =
      call("thumbnail", {{"uri", uriOf(c.name)}, {"width", c.width}, {"height", c.height}});
  const fs::path path = answer["path"].get<std::string>();
  // An empty path is how the plugin answers when it has no thumbnail to give.
  ASSERT_FALSE(path.empty());
  const std::string bytes = readBytes(path);
  // Every JPEG file begins with these three bytes.
  ASSERT_TRUE(bytes.starts_with("\xff\xd8\xff")) << "not a JPEG: " << path;

  VipsImage* loaded = nullptr;
  // libvips decodes from this memory without copying it, so `bytes` must outlive the image; being
  // declared earlier, it is destroyed later.
  ASSERT_EQ(vips_jpegload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &loaded, nullptr),
            0)
      << vips_error_buffer();
  const OwnedImage image(loaded);
  const int width = vips_image_get_width(image.get());
  const int height = vips_image_get_height(image.get());
  EXPECT_LE(width, c.width);
  EXPECT_LE(height, c.height);
  // The tighter side decides. IMG_0002.jpg is shown as 120 by 160, so a box of 120 by 80 gives
  // min(1.0, 0.5) = 0.5 and a thumbnail of 60 by 80. Capping the scale at 1 below means that a
  // small picture is not expected to grow.
  const double scale = std::min(static_cast<double>(c.width) / file->width,
                                static_cast<double>(c.height) / file->height);
  // Fitted, not just inside: one side reaches the box, the other keeps the proportions.
  EXPECT_NEAR(width, file->width * std::min(scale, 1.0), 1.0);
  EXPECT_NEAR(height, file->height * std::min(scale, 1.0), 1.0);

  if (std::string_view(c.name).starts_with("Screenshot_20230507")) {
    // The clear half is laid on white, as the page it was drawn on.
    double* values = nullptr;
    int count = 0;
    // The 180 by 390 screenshot comes out at about 46 by 100, so this samples row 12, well inside
    // the clear half, and the later call samples row 87 in the red half. Each call allocates the
    // array it returns, which is why it is freed with g_free.
    ASSERT_EQ(vips_getpoint(image.get(), &values, &count, width / 2, height / 8, nullptr), 0);
    ASSERT_GE(count, 3);
    for (int band = 0; band < 3; ++band) EXPECT_GT(values[band], 240) << "band " << band;
    g_free(values);
    ASSERT_EQ(vips_getpoint(image.get(), &values, &count, width / 2, height * 7 / 8, nullptr), 0);
    // The limits are loose because JPEG does not keep colours exactly.
    EXPECT_GT(values[0], 200);
    EXPECT_LT(values[1], 60);
    g_free(values);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ThumbnailTest,
    ::testing::Values(ThumbnailCase{"IMG_0001.jpg", 100, 100},
                      // Stored landscape, shown portrait: the box is wide, so height decides.
                      ThumbnailCase{"IMG_0002.jpg", 120, 80},
                      ThumbnailCase{"Screenshot_20230507-090000.png", 100, 100},
                      ThumbnailCase{"VID_0003.mp4", 80, 80}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so
      // "Screenshot_20230507-090000.png" becomes "Screenshot_20230507_090000".
      std::string name = fs::path(info.param.name).stem().string();
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(PluginOnFolderLibraryTest, MediaUrlCopiesTheVideoIntoThePreviewCache) {
  const struct {
    const char* path;
    const char* extension;
  } videos[] = {{"Camera/VID_0003.mp4", ".mp4"}, {"Telegram/clip.mov", ".mov"}};
  const fs::path cache = storage::videoCacheDir(*services().environment);
  for (const auto& video : videos) {
    SCOPED_TRACE(video.path);
    const std::string uri = uriOf(fs::path(video.path).filename().string());
    const fs::path path = call("mediaUrl", {{"uri", uri}})["path"].get<std::string>();
    EXPECT_EQ(path, cache / (storage::sha256Hex(uri.substr(5)) + video.extension));
    EXPECT_EQ(readBytes(path), readBytes(library() / video.path));

    struct stat first {};
    // The inode identifies the file itself, where an equal path and equal bytes could not tell a
    // reused copy from a new one.
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    EXPECT_EQ(call("mediaUrl", {{"uri", uri}}), (Json{{"path", path.string()}}));
    struct stat second {};
    ASSERT_EQ(::stat(path.c_str(), &second), 0);
    // A new export would have renamed a fresh copy into place.
    EXPECT_EQ(second.st_ino, first.st_ino);
  }
  std::vector<std::string> entries;
  // Each video was asked for twice, yet the folder must hold exactly one file for each.
  for (const auto& entry : fs::directory_iterator(cache)) entries.push_back(entry.path().string());
  EXPECT_EQ(entries.size(), std::size(videos)) << "temporary files left behind";
}

// What a user does beside the running app, in a file manager: every answer follows at once.
TEST_F(PluginOnFolderLibraryTest, AnswersFollowTheFolderWhileTheAppRuns) {
  // Keeps the URIs of files that are deleted further down and could not be looked up by then.
  const auto before = scanned();
  // A messenger copy lands in the phone's nested layout; it carries no EXIF date and the copy
  // gave it today's file time.
  const fs::path sent = library() / "WhatsApp/Media/WhatsApp Images/Sent";
  ASSERT_TRUE(demo::writeJpeg(sent / "IMG-20230510-WA0007.jpg", 64, 48, 8));
  const auto after = scanned();
  ASSERT_TRUE(after.contains("IMG-20230510-WA0007.jpg"));
  const Json& copied = after.at("IMG-20230510-WA0007.jpg");
  EXPECT_EQ(copied["path"], "WhatsApp/");
  // The date comes from the name, May 10 at noon, and local time is UTC in this suite.
  EXPECT_EQ(copied["taken"], (kMay1 + 9 * kDay + 12 * kHour) * 1000);

  // Deleted outside the app: gone for every lookup, and no part of a later removal.
  const std::string gone = before.at("IMG_0001.jpg")["uri"];
  const std::string kept = before.at("IMG_0002.jpg")["uri"];
  const std::string other = before.at("clip.mov")["uri"];
  // Goes straight to the disk, past the plugin, and nothing waits before the next call.
  fs::remove(library() / "Camera/IMG_0001.jpg");
  EXPECT_EQ(call("countExisting", {{"uris", {gone, kept}}}), (Json{{"alive", 1}}));
  // A missing item is still answered, with only its URI and the flag.
  EXPECT_EQ(call("inspect", {{"uris", {gone}}}),
            (Json{{"items", {{{"uri", gone}, {"exists", false}}}}}));
  EXPECT_EQ(call("thumbnail", {{"uri", gone}, {"width", 64}, {"height", 64}}),
            (Json{{"path", ""}}));
  // Three are asked for and two counted: the file already gone is neither an error nor part of
  // "done".
  EXPECT_EQ(call("remove", {{"uris", {gone, kept, other}}}), (Json{{"ok", true}, {"done", 2}}));
  EXPECT_FALSE(fs::exists(library() / "Camera/IMG_0002.jpg"));
  EXPECT_FALSE(fs::exists(library() / "Telegram/clip.mov"));
  EXPECT_EQ(call("countExisting", {{"uris", {gone, kept, other}}}), (Json{{"alive", 0}}));
}

}  // namespace
}  // namespace dd::integration
