// The similarity analysis' decodes through the real grey source: files made to hurt and
// damaged ones give nothing, at the cost of reading their headers; a video gives its frames at
// the sample points (the frames there, not the key frames before them) and its duration.
#include "platform/linux/media/vips_grey_source.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "demo_media.h"
#include "fakes/temp_folder.h"
#include "platform/linux/media/media_fixtures.h"
#include "platform/linux/media/vips_image_manager.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using namespace media_fixtures;

// A JPEG whose frame header (SOF0) claims 60000x60000 pixels (3.6 GP) over the data of a
// 16x16 picture: libjpeg reads that header happily.
bool jpegClaimsHugeSize(const fs::path& file) {
  const fs::path plain = file.string() + ".plain.jpg";
  if (!saveVips(plain, [](VipsImage** out) { return redOverBlue(out, 16, 16); })) return false;
  std::string bytes = readBytes(plain);
  const std::size_t at = bytes.find("\xFF\xC0");
  if (at == std::string::npos || at + 9 > bytes.size()) return false;
  // Length (2), precision (1), then height and width, big-endian.
  bytes.replace(at + 5, 4, "\xEA\x60\xEA\x60");
  writeBytes(file, bytes);
  return true;
}

Maker bytesOf(std::string bytes) {
  return [bytes](const fs::path& file) {
    writeBytes(file, bytes);
    return true;
  };
}

std::string randomBytes(std::size_t size) {
  std::mt19937 random(23);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// Brightness that climbs with time (Y = 40 + 60 t) in one key frame followed by predicted
// frames only: the frame at a point differs from the key frame before it by what it shows.
bool brighteningClip(const fs::path& file) {
  return ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=3", "-vf",
                 "geq=lum='40+60*T':cb=128:cr=128,format=yuv420p", "-c:v", "libx264", "-preset",
                 "ultrafast", "-g", "1000", "-bf", "0", "-pix_fmt", "yuv420p", file.string()});
}

// The grey the decoder gives for a frame of luma `y` (video range), through full-range RGB.
double greyOfLuma(double y) { return (y - 16) * 255 / 219; }

double meanOf(const GreyImage& grey) {
  const double sum = std::accumulate(grey.pixels.begin(), grey.pixels.end(), 0.0);
  return grey.pixels.empty() ? 0 : sum / static_cast<double>(grey.pixels.size());
}

struct Made {
  fs::path file;
  int mediaType;
};

class GreySourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureVipsStarted();
    // Damaged files are the point here; the libraries' complaints about them are not.
    av_log_set_level(AV_LOG_QUIET);
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const char*, GLogLevelFlags, const char*, gpointer) {}, nullptr);
  }

  GreySourceTest() {
    const AssetLocator locate = [this](const std::string& id) -> std::optional<LocatedAsset> {
      const auto found = made_.find(id);
      if (found == made_.end()) return std::nullopt;
      return LocatedAsset{found->second.file, found->second.mediaType};
    };
    source_ = std::make_unique<VipsGreySource>(locate, std::make_shared<VipsImageManager>(locate));
  }

  // The asset of a file `make` writes as `name`; nothing when this machine cannot make it.
  std::optional<Asset> make(const std::string& name, int mediaType, const Maker& make) {
    const fs::path file = folder_.path() / name;
    if (!make(file) || !fs::exists(file)) return std::nullopt;
    made_[name] = {file, mediaType};
    Asset asset;
    asset.localIdentifier = name;
    asset.mediaType = mediaType;
    return asset;
  }

  dd::testing::TempFolder folder_{"grey_source"};
  std::map<std::string, Made> made_;
  std::unique_ptr<VipsGreySource> source_;
};

TEST_F(GreySourceTest, HostileAndDamagedFilesGiveNothingAtTheCostOfTheirHeaders) {
  constexpr int kImage = media_type::kImage;
  constexpr int kVideo = media_type::kVideo;
  struct Case {
    const char* file;
    int mediaType;
    Maker make;
  };
  const std::vector<Case> cases = {
      {"bomb.gif", kImage, bytesOf(gifBomb())},
      {"bomb.png", kImage, bytesOf(pngBomb())},
      {"bomb.tiff", kImage, bytesOf(tiffBomb())},
      {"bomb.jpg", kImage, jpegClaimsHugeSize},
      {"bomb.heic", kImage, heicClaimsHugeSize},
      {"bomb.mkv", kVideo, claimsHugeFrames},
      {"noise.jpg", kImage, bytesOf(randomBytes(4096))},
      {"noise.mp4", kVideo, bytesOf(randomBytes(4096))},
      {"empty.png", kImage, bytesOf("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::optional<Asset> asset = make(c.file, c.mediaType, c.make);
    if (!asset) {
      ADD_FAILURE() << c.file << " cannot be made here";
      continue;
    }
    EXPECT_EQ(source_->decodeGrey(*asset, 64), std::nullopt);
    EXPECT_EQ(source_->decodeGreyVideo(*asset, 64), std::nullopt);
  }
  // libvips counts what its loaders allocate for pixels: a header believed would have asked
  // for gigabytes. The clips made above are a few hundred pixels a side.
  EXPECT_LT(vips_tracked_get_mem_highwater(), 64 << 20);
}

TEST_F(GreySourceTest, AVideoGivesTheFramesAtItsSamplePointsAndItsDuration) {
  const std::optional<Asset> clip = make("brightening.mp4", media_type::kVideo, brighteningClip);
  ASSERT_TRUE(clip) << "ffmpeg with libx264 is needed";
  const std::optional<GreyVideo> video = source_->decodeGreyVideo(*clip, 32);
  ASSERT_TRUE(video);
  EXPECT_NEAR(video->durationSeconds, 3.0, 0.05);
  ASSERT_EQ(video->frames.size(), std::size(kVideoSamplePoints));
  for (std::size_t i = 0; i < video->frames.size(); ++i) {
    SCOPED_TRACE(i);
    const GreyImage& frame = video->frames[i];
    EXPECT_EQ(frame.width, 32);
    EXPECT_EQ(frame.height, 24);
    ASSERT_EQ(frame.pixels.size(), static_cast<std::size_t>(frame.width) * frame.height);
    // The first frame at or after the point, at 25 frames a second; the key frame before it
    // (at 0 s, Y = 40) would be 20 or more darker.
    const double seconds = std::ceil(kVideoSamplePoints[i] * 3.0 * 25 - 1e-9) / 25;
    EXPECT_NEAR(meanOf(frame), greyOfLuma(40 + 60 * seconds), 8);
  }
}

TEST_F(GreySourceTest, AClipOfOneFrameGivesItOnceAndAStillNoVideo) {
  const std::optional<Asset> clip =
      make("one.mp4", media_type::kVideo, media_fixtures::clip(64, 48, 0.04, kH264));
  ASSERT_TRUE(clip) << "ffmpeg with libx264 is needed";
  const std::optional<GreyVideo> video = source_->decodeGreyVideo(*clip, 32);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->frames.size(), 1u);

  const std::optional<Asset> still =
      make("still.png", media_type::kImage, [](const fs::path& file) {
        return saveVips(file, [](VipsImage** out) { return redOverBlue(out, 64, 48); });
      });
  ASSERT_TRUE(still);
  EXPECT_EQ(source_->decodeGreyVideo(*still, 32), std::nullopt);
  const std::optional<GreyImage> grey = source_->decodeGrey(*still, 32);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->width, 32);
  EXPECT_EQ(grey->height, 24);
}

}  // namespace
}  // namespace dd::platform::linux_desktop
