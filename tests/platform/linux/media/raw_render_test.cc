// Camera RAWs through the media reader's LibRaw path and each of its users (the image manager,
// the similarity analysis' grey decode, the indexer's probe), written here as minimal DNGs:
// the embedded preview is shown when it serves, the sensor data developed when it does not,
// both upright; damaged and hostile RAWs answer a failure without a crash or a huge
// allocation (the Valgrind run checks inside LibRaw).
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"
#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/media_fixtures.h"
#include "platform/linux/media/media_probe.h"
#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/vips_grey_source.h"
#include "platform/linux/media/vips_image_manager.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using namespace media_fixtures;
using Preview = DngOptions::Preview;

// Files written into one folder, each found by its name as the asset's identifier.
class RawFolder {
 public:
  RawFolder() {
    ensureVipsStarted();
    // Damaged files are the point here; libvips' complaints about their previews are not.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const char*, GLogLevelFlags, const char*, gpointer) {}, nullptr);
  }

  void add(const std::string& name, const std::string& bytes) {
    writeBytes(temp_.path() / name, bytes);
  }
  fs::path path(const std::string& name) const { return temp_.path() / name; }
  AssetLocator locator() const {
    return [dir = temp_.path()](const std::string& id) -> std::optional<LocatedAsset> {
      if (!fs::exists(dir / id)) return std::nullopt;
      return LocatedAsset{dir / id, media_type::kImage};
    };
  }

 private:
  dd::testing::TempFolder temp_{"raw_render"};
};

struct Answer {
  std::shared_ptr<const Image> image;
  std::string error;
  int calls = 0;
  int width = 0;
  int height = 0;
  OwnedImage decoded;
};

Answer render(VipsImageManager& manager, const std::string& id, PixelSize target) {
  ImageRequestOptions options;
  options.synchronous = true;
  Asset asset;
  asset.localIdentifier = id;
  Answer answer;
  manager.requestImage(asset, target, ContentMode::kAspectFit, options,
                       [&](std::shared_ptr<const Image> image, const ImageResultInfo& info) {
                         ++answer.calls;
                         answer.image = std::move(image);
                         answer.error = info.error;
                       });
  if (answer.image) {
    const std::optional<std::string> jpeg = answer.image->jpegData(0.95);
    if (jpeg) {
      // Decoded into memory while the bytes are here.
      const OwnedImage read(vips_image_new_from_buffer(jpeg->data(), jpeg->size(), "", nullptr));
      if (read) answer.decoded.reset(vips_image_copy_memory(read.get()));
    }
    if (answer.decoded) {
      answer.width = vips_image_get_width(answer.decoded.get());
      answer.height = vips_image_get_height(answer.decoded.get());
    }
  }
  return answer;
}

using Rgb = std::array<double, 3>;
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

// The colour at (`x`, `y`), fractions of the width and height.
Rgb colourAt(VipsImage* image, double x, double y) {
  const int px = std::clamp(static_cast<int>(x * vips_image_get_width(image)), 0,
                            vips_image_get_width(image) - 1);
  const int py = std::clamp(static_cast<int>(y * vips_image_get_height(image)), 0,
                            vips_image_get_height(image) - 1);
  double* values = nullptr;
  int count = 0;
  Rgb rgb{};
  if (vips_getpoint(image, &values, &count, px, py, nullptr) != 0) return rgb;
  for (int i = 0; i < 3; ++i) rgb[i] = values[std::min(i, count - 1)];
  g_free(values);
  return rgb;
}

// Red and blue apart: the channel that should dominate does, by a wide margin.
bool looksLike(Rgb seen, Rgb wanted) {
  const bool red = wanted[0] > wanted[2];
  return red ? seen[0] > seen[2] + 100 : seen[2] > seen[0] + 100;
}

struct Probe {
  double x;
  double y;
  Rgb colour;
};

struct GoodCase {
  std::string name;
  DngOptions dng;
  int width;  // the render into 160x160, as displayed
  int height;
  std::vector<Probe> probes;
};

// The sensor always shows blue over red and a JPEG preview red over blue: the colours say which
// of the two was shown.
std::vector<GoodCase> goodCases() {
  const std::vector<Probe> redOverBlue = {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}};
  const std::vector<Probe> blueOverRed = {{0.5, 0.2, kBlue}, {0.5, 0.8, kRed}};
  return {
      {"jpeg-preview.dng", {.preview = Preview::kJpeg}, 160, 107, redOverBlue},
      // Turned a quarter clockwise: the stored top is shown on the right.
      {"jpeg-preview-turned.dng",
       {.orientation = 6, .preview = Preview::kJpeg},
       107,
       160,
       {{0.8, 0.5, kRed}, {0.2, 0.5, kBlue}}},
      {"bitmap-preview.dng", {.preview = Preview::kBitmap}, 160, 107, redOverBlue},
      // Developed at half size: 300x200 gives 150x100, inside the box.
      {"no-preview.dng", {}, 150, 100, blueOverRed},
      // Turned a quarter counter-clockwise: the stored top is shown on the left.
      {"no-preview-turned.dng",
       {.orientation = 8},
       100,
       150,
       {{0.2, 0.5, kBlue}, {0.8, 0.5, kRed}}},
      {"upside-down.dng", {.orientation = 3}, 150, 100, redOverBlue},
      // Too small to show at 160: the sensor serves better.
      {"small-preview.dng",
       {.preview = Preview::kJpeg, .previewWidth = 48, .previewHeight = 32},
       150,
       100,
       blueOverRed},
      // A preview claiming 60000x60000 is refused unread; the sensor is fine.
      {"preview-bomb.dng",
       {.preview = Preview::kJpeg, .previewClaimedSide = 60000},
       150,
       100,
       blueOverRed},
  };
}

class RawRenderTest : public ::testing::Test {
 protected:
  RawRenderTest() : manager_(folder_.locator(), std::chrono::minutes(10)) {}

  RawFolder folder_;
  VipsImageManager manager_;
};

TEST_F(RawRenderTest, ShowsThePreviewOrTheDevelopedSensorUprightInsideTheBox) {
  for (const GoodCase& c : goodCases()) {
    SCOPED_TRACE(c.name);
    folder_.add(c.name, dng(c.dng));
    const Answer answer = render(manager_, c.name, {160, 160});
    ASSERT_EQ(answer.calls, 1);
    ASSERT_NE(answer.image, nullptr) << answer.error;
    ASSERT_TRUE(answer.decoded);
    EXPECT_NEAR(answer.width, c.width, 1);
    EXPECT_NEAR(answer.height, c.height, 1);
    for (const Probe& probe : c.probes) {
      const Rgb seen = colourAt(answer.decoded.get(), probe.x, probe.y);
      EXPECT_TRUE(looksLike(seen, probe.colour))
          << "at " << probe.x << "," << probe.y << ": (" << seen[0] << ", " << seen[1] << ", "
          << seen[2] << ")";
    }
  }
}

TEST_F(RawRenderTest, AFullSizeRequestShowsThePreviewAtItsOwnSize) {
  folder_.add("full.dng",
              dng({.preview = Preview::kJpeg, .previewWidth = 1200, .previewHeight = 800}));
  const Answer answer = render(manager_, "full.dng", {0, 0});
  ASSERT_NE(answer.image, nullptr) << answer.error;
  EXPECT_EQ(answer.width, 1200);
  EXPECT_EQ(answer.height, 800);
}

std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct BadCase {
  std::string name;
  std::string bytes;
  // What the reason must say; empty when any reason will do.
  std::string failure = {};
};

std::vector<BadCase> badCases() {
  const std::string withPreview = dng({.preview = Preview::kJpeg});
  const std::string sensorOnly = dng({});
  return {
      {"empty.nef", ""},
      {"random.nef", randomBytes(4096, 1)},
      {"tiff-junk.dng", std::string("II*\0", 4) + randomBytes(4096, 2)},
      // Directories kept, pixels lost: the preview is gone, the sensor data cut short.
      {"cut-short.dng", withPreview.substr(0, withPreview.size() * 6 / 10)},
      {"sensor-cut-short.dng", sensorOnly.substr(0, sensorOnly.size() / 2)},
      {"directories-only.dng", sensorOnly.substr(0, 400)},
      {"huge-sensor.dng", dng({.claimedWidth = 60000, .claimedHeight = 60000}),
       "past the pixel budget"},
      {"huge-everything.dng",
       dng({.preview = Preview::kJpeg,
            .claimedWidth = 60000,
            .claimedHeight = 60000,
            .previewClaimedSide = 60000}),
       "past the pixel budget"},
  };
}

TEST_F(RawRenderTest, DamagedAndHostileRawsAnswerAFailure) {
  VipsGreySource grey(folder_.locator(), nullptr);
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    folder_.add(c.name, c.bytes);
    const Answer answer = render(manager_, c.name, {160, 160});
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.image, nullptr);
    EXPECT_FALSE(answer.error.empty());
    EXPECT_NE(answer.error.find(c.failure), std::string::npos) << answer.error;
    Asset asset;
    asset.localIdentifier = c.name;
    EXPECT_FALSE(grey.decodeGrey(asset, 64));
  }
}

// Bit flips and cuts of a good RAW, with a fixed seed so that a failure repeats: each answers
// once, with a picture inside the box or a reason.
TEST_F(RawRenderTest, MutatedRawsAnswerOnce) {
  const std::string good = dng({.orientation = 6, .preview = Preview::kJpeg});
  std::mt19937 random(7);
  for (int i = 0; i < 40; ++i) {
    std::string bytes = good;
    if (i % 4 == 3) {
      bytes.resize(random() % bytes.size());
    } else {
      // Mostly in the directories, where a flip changes what the file claims.
      const std::size_t span = i % 2 == 0 ? std::min<std::size_t>(bytes.size(), 600) : bytes.size();
      for (int flips = 0; flips < 4; ++flips) {
        bytes[random() % span] ^= static_cast<char>(1 << (random() % 8));
      }
    }
    const std::string name = "mutant-" + std::to_string(i) + ".dng";
    SCOPED_TRACE(name);
    folder_.add(name, bytes);
    const Answer answer = render(manager_, name, {160, 160});
    EXPECT_EQ(answer.calls, 1);
    if (answer.image) {
      EXPECT_LE(answer.width, 160);
      EXPECT_LE(answer.height, 160);
    } else {
      EXPECT_FALSE(answer.error.empty());
    }
  }
}

// Another program (a sync client, a copy in progress) may cut a RAW short while it is open:
// the read answers, whatever it answers, and the program goes on.
TEST_F(RawRenderTest, ARawCutShortAfterItWasOpenedIsReadAsItIsNow) {
  for (const bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "with a preview" : "developed");
    const std::string name = preview ? "cut-preview.dng" : "cut-sensor.dng";
    folder_.add(name, dng({.preview = preview ? Preview::kJpeg : Preview::kNone}));
    base::Result<MediaReader> reader =
        MediaReader::openFile(folder_.path(name), Deadline(std::chrono::minutes(1)));
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    fs::resize_file(folder_.path(name), fs::file_size(folder_.path(name)) / 3);
    const base::Result<VipsImagePtr> image = reader->rawThumbnail(160, 160);
    if (!image.ok()) {
      EXPECT_FALSE(image.error().message().empty());
    }
  }
}

TEST_F(RawRenderTest, ARenderPastItsTimeLimitStopsAndFails) {
  folder_.add("preview.dng", dng({.preview = Preview::kJpeg}));
  folder_.add("sensor.dng", dng({}));
  VipsImageManager hurried(folder_.locator(), std::chrono::milliseconds(0));
  for (const char* name : {"preview.dng", "sensor.dng"}) {
    SCOPED_TRACE(name);
    const Answer answer = render(hurried, name, {160, 160});
    EXPECT_EQ(answer.image, nullptr);
    EXPECT_NE(answer.error.find("took too long"), std::string::npos) << answer.error;
  }
}

TEST_F(RawRenderTest, TheGreyDecodeIsUprightAndWithinTheSide) {
  folder_.add("turned.dng", dng({.orientation = 6, .preview = Preview::kJpeg}));
  folder_.add("developed.dng", dng({.orientation = 6}));
  VipsGreySource grey(folder_.locator(), nullptr);
  for (const char* name : {"turned.dng", "developed.dng"}) {
    SCOPED_TRACE(name);
    Asset asset;
    asset.localIdentifier = name;
    const std::optional<GreyImage> decoded = grey.decodeGrey(asset, 64);
    ASSERT_TRUE(decoded);
    EXPECT_LE(std::max(decoded->width, decoded->height), 64);
    EXPECT_LT(decoded->width, decoded->height);
    // Red (brighter in luma than blue) is on the right for the preview, on the left for the
    // sensor, which shows blue over red stored.
    const auto at = [&](int x) {
      return decoded->pixels[static_cast<std::size_t>(decoded->height / 2) * decoded->width + x];
    };
    const int left = at(1);
    const int right = at(decoded->width - 2);
    if (std::string(name) == "turned.dng") {
      EXPECT_GT(right, left + 20);
    } else {
      EXPECT_GT(left, right + 20);
    }
  }
}

TEST_F(RawRenderTest, TheProbeRecordsTheDisplayedSizeAndTheCaptureDate) {
  struct ProbeCase {
    std::string name;
    std::string bytes;
    std::int64_t width;
    std::int64_t height;
    bool dated;
  };
  const std::string upright = dng({.preview = Preview::kJpeg});
  const std::vector<ProbeCase> cases = {
      {"upright.dng", upright, 300, 200, true},
      {"turned.dng", dng({.orientation = 6}), 200, 300, true},
      // The header alone is read: pixels lost change nothing, a claimed size is recorded.
      {"cut.dng", upright.substr(0, upright.size() / 2), 300, 200, true},
      {"huge.dng", dng({.claimedWidth = 60000, .claimedHeight = 40000}), 60000, 40000, true},
      {"random.cr2", randomBytes(4096, 3), 0, 0, false},
  };
  const std::unique_ptr<MediaProbe> probe = makeMediaProbe();
  const std::optional<Timestamp> taken = exifTimestamp("2021:06:15 14:30:00", std::nullopt);
  ASSERT_TRUE(taken);
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.add(c.name, c.bytes);
    const MediaFacts facts = probe->probe(folder_.path(c.name), media_type::kImage);
    EXPECT_EQ(facts.pixelWidth, c.width);
    EXPECT_EQ(facts.pixelHeight, c.height);
    if (c.dated) {
      ASSERT_TRUE(facts.creationDate);
      EXPECT_EQ(*facts.creationDate, *taken);
    }
  }
}

}  // namespace
}  // namespace dd::platform::linux_desktop
