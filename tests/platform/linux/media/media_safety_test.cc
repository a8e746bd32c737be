// What a real camera roll holds, through the real image manager and indexer: every geometry
// and pixel format phones and cameras write, damaged files and files made to hurt (decoding
// bombs, random bytes, a few hundred mutations of the good ones). Each renders upright inside
// its box or fails with a reason; none may crash, hang or write out of bounds (the Valgrind
// run of CI checks the last inside the libraries).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "demo_media.h"
#include "fakes/temp_folder.h"
#include "platform/linux/library/catalog.h"
#include "platform/linux/library/indexer.h"
#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/media_fixtures.h"
#include "platform/linux/media/media_probe.h"
#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/vips_image_manager.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"
#include "platform/type_registry.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using namespace media_fixtures;

// What an id stands for once its file exists: the path and the media type that the image manager
// is told through locate(). An entry appears in `made_` only after its maker succeeded.
struct Made {
  fs::path file;
  int mediaType = media_type::kImage;
};

// Every fixture file, made once for the suite (videos take a moment to encode).
class Fixtures {
 public:
  // Built on first use, so libvips is started and the logs are quietened before the first maker
  // runs. The case lists only store makers, and building them does not touch this object. It then
  // lives until the process ends, and the suites share the files it holds.
  static Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
  // An id that was not made gives nullopt, so callers that dereference the result must have seen
  // make() return true for the same id first.
  std::optional<LocatedAsset> locate(const std::string& id) const {
    const auto found = made_.find(id);
    if (found == made_.end()) return std::nullopt;
    return LocatedAsset{found->second.file, found->second.mediaType};
  }
  bool has(const std::string& id) const { return made_.count(id) != 0; }
  const fs::path& dir() const { return dir_; }

  // Makes the file for `id` once; false when this machine cannot (no encoder).
  bool make(const std::string& id, const std::string& name, int mediaType,
            const std::function<bool(const fs::path&)>& make) {
    // The lock is held while the maker runs, and a maker may call back into make(): truncated()
    // does so to get the whole file it cuts. That is why the mutex is recursive; a plain one would
    // deadlock there.
    std::lock_guard lock(mutex_);
    if (made_.count(id) != 0) return true;
    if (tried_.count(id) != 0) return false;
    // Marked before the maker runs, so one that fails is not run again for each test that wants
    // the file: later calls return false at once and those tests skip too. A maker that asked for
    // its own id would also get false instead of recursing without end.
    tried_[id] = true;
    const fs::path file = dir_ / name;
    // A maker's word is not enough, the file must be there too. On failure nothing enters `made_`,
    // so whatever a maker left half written is never located.
    if (!make(file) || !fs::exists(file)) return false;
    made_[id] = {file, mediaType};
    return true;
  }

 private:
  Fixtures() {
    ensureVipsStarted();
    // Damaged files are the point here; the libraries' complaints about them are not.
    av_log_set_level(AV_LOG_QUIET);
    // Takes only the warning and message levels of the "VIPS" log domain. Errors and criticals are
    // not in the mask and still reach GLib's default handler.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const char*, GLogLevelFlags, const char*, gpointer) {}, nullptr);
    dir_ = temp_.path();
  }

  dd::testing::TempFolder temp_{"media_safety"};
  fs::path dir_;
  std::recursive_mutex mutex_;
  std::map<std::string, Made> made_;
  // Ids whose maker has been started, successful or not. make() looks in `made_` first, so an id
  // found only here is one that failed or is still being made.
  std::map<std::string, bool> tried_;
};

using Rgb = std::array<double, 3>;
// Pure values, which lossy coding does not return exactly; near() allows for the difference.
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

// A place in the rendered picture and the colour expected there. `x` and `y` are fractions of the
// width and height, so one probe suits a render of whatever size the box leaves.
struct Probe {
  double x;
  double y;
  Rgb colour;
};

// The same clip with its display matrix saying "turn by `degrees`" (the rotate tag as
// FFmpeg writes it when copying a stream).
std::function<bool(const fs::path&)> rotatedClip(int degrees) {
  // Two steps: the clip is encoded as 160x80, then its stream is copied without re-encoding, so
  // that the stored pixels stay as they are and only the metadata asks for the turn. A quarter
  // turn is therefore expected to be seen as 80x160, a half turn as 160x80.
  return [=](const fs::path& file) {
    const fs::path plain = file.string() + ".plain.mp4";
    if (!clip(160, 80, 1, {"-c:v", "libx264", "-pix_fmt", "yuv420p"})(plain)) return false;
    return ffmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0",
                   "rotate=" + std::to_string(degrees), file.string()});
  };
}

// One file for CameraRollTest and the answer expected for it. There are three kinds: a file that
// must render, one that must fail (displayed size 0), and a damaged one for which both are
// accepted (`mayFail`).
struct RenderCase {
  // Serves both as the test's name and as the fixture id. It must be unique over videos and stills
  // together, since a second case of the same id would be given the first one's file, and it may
  // hold only letters, digits and underscores, as GoogleTest demands of test names.
  std::string name;
  std::string file;  // its name in the fixture folder: the extension picks the container
  int mediaType;
  std::function<bool(const fs::path&)> make;
  // The size it is meant to be seen at; {0, 0} for a file that must fail.
  int displayedWidth;
  // The test knows a file that must fail by a width of 0. For the others it divides the width by
  // this height, so the height must not be 0 there.
  int displayedHeight;
  // Left empty where the picture is not plain red over blue or its colours are not the point; then
  // only the size and the proportions are checked.
  std::vector<Probe> probes = {};
  // Damaged files may render what survives, or fail; either is an answer.
  bool mayFail = false;
  // For a file that must fail: what the reason must say.
  std::string failure = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages.
// Without it the struct would be printed as raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Looked for as a part of the error text. JpegDecodeTest also compares a case's `failure` with it,
// to tell a budget refusal from other failures, so cases must use this constant and not wording of
// their own.
const char* const kPastBudget = "past the pixel budget";

// `make` runs when the test asks for the file, not when the case list is built, so large or random
// contents cost nothing for tests that are filtered out.
std::function<bool(const fs::path&)> bytes(std::function<std::string()> make) {
  return [make](const fs::path& file) {
    writeBytes(file, make());
    return true;
  };
}

// The first `fraction` of another fixture's file.
std::function<bool(const fs::path&)> truncated(std::string id, std::string name, int type,
                                               std::function<bool(const fs::path&)> whole,
                                               double fraction) {
  // The whole file becomes a fixture of its own, under its own id, so several cases can cut the
  // same one and it is encoded once. The cut rounds down: 0.6 of 1001 bytes keeps 600.
  return [=](const fs::path& file) {
    // When the whole file cannot be made there is nothing to cut, and the case is skipped like one
    // whose own encoder is missing.
    if (!Fixtures::get().make(id, name, type, whole)) return false;
    const std::string all = readBytes(Fixtures::get().locate(id)->path);
    writeBytes(file, all.substr(0, static_cast<std::size_t>(all.size() * fraction)));
    return true;
  };
}

// The C++ standard fixes the output of mt19937 for a given seed, so the same seed and size give
// the same bytes on each machine and a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// H.264 in 4:2:0 cannot hold odd sides, so the odd and one-pixel sizes are stored with ffv1() in
// Matroska. Sizes are those to be seen, not those stored: the anamorphic clip is 120x90 with a
// 16:9 aspect, hence 90 * 16 / 9 = 160 wide. Of the cut files, the one with its index first may
// still render what survives; the one with its index last loses the index with its tail and must
// fail.
std::vector<RenderCase> videoCases() {
  constexpr int kVideo = media_type::kVideo;
  std::vector<RenderCase> cases = {
      {"H264Phone120x160",
       "small.mp4",
       kVideo,
       clip(120, 160, 0.8, kH264),
       120,
       160,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"H264Portrait1080x1920",
       "portrait.mp4",
       kVideo,
       clip(1080, 1920, 0.2, kH264),
       1080,
       1920,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"H264Landscape1920x1080", "landscape.mp4", kVideo, clip(1920, 1080, 0.2, kH264), 1920, 1080},
      {"H264Uhd3840x2160", "uhd.mp4", kVideo, clip(3840, 2160, 0.1, kH264), 3840, 2160},
      {"One1x1", "one.mkv", kVideo, clip(1, 1, 0.2, ffv1("yuv420p")), 1, 1},
      {"Two2x2", "two.mkv", kVideo, clip(2, 2, 0.2, ffv1("yuv420p")), 2, 2},
      {"OddWidth121", "odd121.mkv", kVideo, clip(121, 67, 0.2, ffv1("yuv420p")), 121, 67},
      {"Anamorphic4To3", "anamorphic.mp4", kVideo,
       clip(120, 90, 0.2, with(kH264, {"-aspect", "16:9"})), 160, 90},
      {"Yuvj420pMotionJpeg",
       "mjpeg.avi",
       kVideo,
       clip(64, 48, 0.2, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}),
       64,
       48,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Yuv422p",
       "yuv422.mp4",
       kVideo,
       clip(66, 48, 0.2, with(kH264, {"-pix_fmt", "yuv422p"})),
       66,
       48,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Yuv444p",
       "yuv444.mp4",
       kVideo,
       clip(65, 47, 0.2, with(kH264, {"-pix_fmt", "yuv444p"})),
       65,
       47,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Yuv420p10",
       "yuv420p10.mp4",
       kVideo,
       clip(64, 48, 0.2, with(kH264, {"-pix_fmt", "yuv420p10le"})),
       64,
       48,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Gray", "gray.mkv", kVideo, clip(63, 47, 0.2, ffv1("gray")), 63, 47},
      {"Rgb24",
       "rgb24.nut",
       kVideo,
       clip(61, 45, 0.2, raw("rgb24")),
       61,
       45,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Rgba",
       "rgba.nut",
       kVideo,
       clip(61, 45, 0.2, raw("rgba")),
       61,
       45,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"HevcHvc1",
       "hevc.mov",
       kVideo,
       clip(160, 90, 0.2,
            {"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p", "-tag:v",
             "hvc1"}),
       160,
       90,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Hevc10BitHvc1",
       "hevc10.mov",
       kVideo,
       clip(160, 90, 0.2,
            {"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p10le",
             "-tag:v", "hvc1"}),
       160,
       90,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Rotated90",
       "rotated90.mp4",
       kVideo,
       rotatedClip(90),
       80,
       160,
       {{0.1, 0.5, kRed}, {0.9, 0.5, kBlue}}},
      {"Rotated180",
       "rotated180.mp4",
       kVideo,
       rotatedClip(180),
       160,
       80,
       {{0.5, 0.1, kBlue}, {0.5, 0.9, kRed}}},
      {"Rotated270",
       "rotated270.mp4",
       kVideo,
       rotatedClip(270),
       80,
       160,
       {{0.1, 0.5, kBlue}, {0.9, 0.5, kRed}}},
      {"ShorterThanOneFrameTime", "one-frame.mp4", kVideo,
       clip(64, 48, 0.04, with(kH264, {"-frames:v", "1"})), 64, 48},
      {"NoVideoStream", "sound-only.mp4", kVideo,
       [](const fs::path& file) {
         // A valid MP4 with an audio stream only. No `failure` text is given, so the test asks for
         // an error message but not for particular words.
         return ffmpeg({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "aac", file.string()});
       },
       0, 0},
      {"FramesPastThePixelBudget",
       "huge.mkv",
       kVideo,
       claimsHugeFrames,
       0,
       0,
       {},
       false,
       kPastBudget},
      {"ZeroBytes", "zero.mp4", kVideo, bytes([] { return std::string(); }), 0, 0},
      {"RandomBytes", "random.mov", kVideo, bytes([] { return randomBytes(4096, 7); }), 0, 0},
      // Cut mid-stream, with the index first (as phones write it) and last (as cameras do).
      {"TruncatedIndexFirst",
       "truncated-faststart.mp4",
       kVideo,
       truncated("faststart", "faststart.mp4", kVideo,
                 clip(160, 120, 2, with(kH264, {"-movflags", "+faststart"})), 0.6),
       160,
       120,
       {},
       true},
      {"TruncatedIndexLast", "truncated-late-index.mp4", kVideo,
       truncated("late-index", "late-index.mp4", kVideo, clip(160, 120, 2, kH264), 0.6), 0, 0},
  };
  // Every odd width a chroma plane can be rounded at, and the even ones between.
  for (int width = 1; width <= 17; ++width) {
    // Chroma in 4:2:0 has half the width, rounded up: 17 pixels need 9 samples, 16 need 8. The
    // height of 9 is odd as well, giving 5 chroma rows, so both directions round in the odd
    // widths.
    const std::string name = "Width" + std::to_string(width);
    cases.push_back({name, "width" + std::to_string(width) + ".mkv", kVideo,
                     clip(width, 9, 0.12, ffv1("yuv420p")), width, 9});
  }
  return cases;
}

// A JPEG of one grey channel (red over blue as grey), as scanners and some editors write.
std::function<bool(const fs::path&)> greyJpeg(int width, int height) {
  // The colour picture is released when the builder returns. That is fine although `*out` is
  // computed from it later, because a libvips operation holds its own reference to its input and
  // saveVips() evaluates the result while writing.
  return [=](const fs::path& file) {
    return saveVips(file, [&](VipsImage** out) {
      VipsImage* colour = nullptr;
      if (!redOverBlue(&colour, width, height)) return false;
      OwnedImage owned(colour);
      return vips_colourspace(colour, out, VIPS_INTERPRETATION_B_W, nullptr) == 0;
    });
  };
}

// Stills of every kind a camera roll holds.
std::vector<RenderCase> stillCases() {
  constexpr int kImage = media_type::kImage;
  // libvips picks the format from the file's extension, so this one maker serves the JPEG, WebP
  // and TIFF cases. `options` is appended to the path and is kept as a bare pointer, so it must be
  // a string literal or something that lives as long.
  const auto vipsStill = [](const char* options, int width = 96, int height = 64) {
    return [=](const fs::path& file) {
      return saveVips(
          file, [&](VipsImage** out) { return redOverBlue(out, width, height); }, options);
    };
  };
  // Stores the pixels unturned, red on top, at `width` x `height`, and adds only the orientation
  // tag. Applying the tag is left to the code under test.
  const auto oriented = [](int orientation, int width, int height) {
    return [=](const fs::path& file) {
      return saveVips(file, [&](VipsImage** out) {
        VipsImage* plain = nullptr;
        if (!redOverBlue(&plain, width, height)) return false;
        OwnedImage owned(plain);
        // libvips images can be shared, so metadata is set on a copy that belongs to this maker
        // and not on the picture it was handed.
        if (vips_copy(plain, out, nullptr) != 0) return false;
        vips_image_set_int(*out, VIPS_META_ORIENTATION, orientation);
        return true;
      });
    };
  };
  std::vector<RenderCase> cases = {
      {"JpegBaseline",
       "baseline.jpg",
       kImage,
       vipsStill(""),
       96,
       64,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"JpegProgressive",
       "progressive.jpg",
       kImage,
       vipsStill("[interlace]"),
       96,
       64,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"JpegCmyk", "cmyk.jpg", kImage,
       [](const fs::path& file) {
         return saveVips(file, [](VipsImage** out) {
           VipsImage* black = nullptr;
           // Four bands of zeros, one for each ink. vips_linear then computes value * scale +
           // offset per band, so each pixel becomes 0, 255, 255, 0.
           if (vips_black(&black, 96, 64, "bands", 4, nullptr) != 0) return false;
           OwnedImage owned(black);
           double scale[] = {1, 1, 1, 1};
           double offset[] = {0, 255, 255, 0};  // magenta and yellow make red
           VipsImage* inks = nullptr;
           // "uchar" keeps the result at 8 bits a band; vips_linear would otherwise produce
           // floating point.
           if (vips_linear(black, &inks, scale, offset, 4, "uchar", TRUE, nullptr) != 0) {
             return false;
           }
           OwnedImage ownedInks(inks);
           // Four bands alone do not say what they mean. The interpretation marks them as inks, so
           // that the JPEG is saved as CMYK.
           return vips_copy(inks, out, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr) == 0;
         });
       },
       96, 64},
      {"JpegGrey", "grey.jpg", kImage,
       [](const fs::path& file) {
         return ffmpeg({"-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1", "-pix_fmt",
                        "gray", file.string()});
       },
       96, 64},
      {"JpegTruncated", "cut.jpg", kImage,
       truncated("whole-jpeg", "whole.jpg", kImage, vipsStill("", 640, 480), 0.5), 0, 0},
      {"Png16Bit", "deep.png", kImage,
       [](const fs::path& file) {
         // rgb48be is 16 bits a channel, high byte first, which is how PNG stores it. The picture
         // is ffmpeg's test pattern and not red over blue, so this case and its neighbours made
         // from it carry no probes.
         return ffmpeg({"-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1", "-pix_fmt",
                        "rgb48be", file.string()});
       },
       96, 64},
      {"PngPalette", "palette.png", kImage,
       [](const fs::path& file) {
         return ffmpeg({"-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1", "-pix_fmt",
                        "pal8", file.string()});
       },
       96, 64},
      {"PngAlpha", "alpha.png", kImage,
       [](const fs::path& file) {
         // The test reads the render back through jpegData(), and JPEG stores no alpha, so this
         // case also goes through getting rid of the fourth channel.
         return ffmpeg({"-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1", "-pix_fmt",
                        "rgba", file.string()});
       },
       96, 64},
      {"Heic", "photo.heic", kImage, heic(96, 64), 96, 64, {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"WebP", "photo.webp", kImage, vipsStill(""), 96, 64, {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"Tiff", "photo.tiff", kImage, vipsStill(""), 96, 64, {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"AnimatedGifFirstFrame", "animated.gif", kImage,
       [](const fs::path& file) {
         // Ten frames a second for half a second makes 5 frames. The expected 96x64 is one of
         // them; a loader that stacked them all, as libvips can, would give 96x320 and fail the
         // check of the proportions.
         return ffmpeg({"-f", "lavfi", "-i", "testsrc=s=96x64:r=10:d=0.5", file.string()});
       },
       96, 64},
      // Shrunk on load and reduced to the box on both sides, through libjpeg alone.
      {"JpegReduced",
       "reduced.jpg",
       kImage,
       vipsStill("", 1000, 750),
       1000,
       750,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"JpegProgressiveReduced",
       "progressive-reduced.jpg",
       kImage,
       vipsStill("[interlace]", 1000, 750),
       1000,
       750,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"JpegOneChannelGreyReduced", "grey-reduced.jpg", kImage, greyJpeg(700, 500), 700, 500},
      // Colour-managed by libvips, which reads the profile libjpeg ignores.
      {"JpegWithColourProfile",
       "profile.jpg",
       kImage,
       vipsStill("[profile=srgb]", 640, 480),
       640,
       480,
       {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
      {"JpegDamagedData", "damaged.jpg", kImage, jpegDamaged, 640, 480, {}, true},
      {"JpegJustPastTheBudget",
       "past.jpg",
       kImage,
       jpegClaiming(14200),
       0,
       0,
       {},
       false,
       kPastBudget},
      {"JpegBomb", "bomb.jpg", kImage, jpegClaiming(65000), 0, 0, {}, false, kPastBudget},
      {"JpegProgressiveTruncated", "cut-progressive.jpg", kImage,
       truncated("whole-progressive", "whole-progressive.jpg", kImage,
                 vipsStill("[interlace]", 640, 480), 0.5),
       0, 0},
      {"GifBomb", "bomb.gif", kImage, bytes(gifBomb), 0, 0, {}, false, kPastBudget},
      {"PngBomb", "bomb.png", kImage, bytes(pngBomb), 0, 0, {}, false, kPastBudget},
      {"RandomBytesAsJpeg", "noise.jpg", kImage, bytes([] { return randomBytes(4096, 11); }), 0, 0},
      {"RandomBytesAfterPngSignature", "noise.png", kImage,
       bytes([] { return std::string("\x89PNG\r\n\x1a\n", 8) + randomBytes(4096, 13); }), 0, 0},
      {"ZeroBytesJpeg", "zero.jpg", kImage, bytes([] { return std::string(); }), 0, 0},
  };
  // Orientations 5 to 8 swap the sides; 2 to 4 keep them. Red is on top as stored; where the
  // tag turns or mirrors it, the probes follow.
  const std::vector<Probe> redTop = {{0.5, 0.1, kRed}, {0.5, 0.9, kBlue}};
  // The same two colours as the tag leaves them: upside down here, on their side in the next two.
  const std::vector<Probe> redBottom = {{0.5, 0.1, kBlue}, {0.5, 0.9, kRed}};
  const std::vector<Probe> redLeft = {{0.1, 0.5, kRed}, {0.9, 0.5, kBlue}};
  const std::vector<Probe> redRight = {{0.1, 0.5, kBlue}, {0.9, 0.5, kRed}};
  // Indexed by orientation - 1. Tag 2 mirrors left to right and leaves red on top; 3 and 4 bring
  // it to the bottom; 5 and 8 bring the stored top row to the left edge, 6 and 7 to the right.
  const std::vector<Probe> shown[] = {redTop,  redTop,   redBottom, redBottom,
                                      redLeft, redRight, redRight,  redLeft};
  // Each at a size inside the box and at one reduced into it.
  for (const auto& [width, height, size] :
       {std::tuple{96, 64, ""}, std::tuple{900, 600, "Reduced"}}) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
      // The size in the case is the one seen after the turn. Stored 900x600 with tag 6 is seen as
      // 600x900, which fits the 160 box as about 107x160.
      const bool swaps = orientation >= 5;
      // The suffix keeps the two sizes apart, as in ExifOrientation6 and ExifOrientation6Reduced.
      // Without it the second would have the first one's fixture id and be tested on its file.
      const std::string name = "ExifOrientation" + std::to_string(orientation) + size;
      cases.push_back({name, name + ".jpg", kImage, oriented(orientation, width, height),
                       swaps ? height : width, swaps ? width : height, shown[orientation - 1]});
    }
  }
  return cases;
}

// Samples one pixel at a fraction of each side. The result is capped at the last column and row,
// so a fraction of 1 stays inside; at 160 wide, 0.9 reads column 144.
Rgb pixel(VipsImage* image, double fx, double fy) {
  const int x =
      std::min(static_cast<int>(fx * vips_image_get_width(image)), vips_image_get_width(image) - 1);
  const int y = std::min(static_cast<int>(fy * vips_image_get_height(image)),
                         vips_image_get_height(image) - 1);
  // vips_getpoint allocates the array, one value per band, and leaves it to the caller to free.
  double* values = nullptr;
  int count = 0;
  EXPECT_EQ(vips_getpoint(image, &values, &count, x, y, nullptr), 0);
  Rgb rgb{};
  // A grey image has a single band, whose value is repeated for all three channels, so the caller
  // can compare it as RGB.
  for (int i = 0; i < 3; ++i) rgb[i] = values[std::min(i, count - 1)];
  g_free(values);
  return rgb;
}

// Each channel may be off by 70, which leaves room for lossy coding, chroma subsampling and colour
// conversion. Red and blue still cannot be confused: they differ by 255 in two channels, more than
// twice the tolerance.
bool near(Rgb actual, Rgb expected) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(actual[i] - expected[i]) > 70) return false;
  }
  return true;
}

// What the manager's callback delivered last, and how many times it was called. The tests check
// that count, since a request must be answered exactly once, failures included.
struct Answer {
  std::shared_ptr<const Image> image;
  ImageResultInfo info;
  int calls = 0;
};

Answer render(VipsImageManager& manager, const std::string& id, PixelSize target) {
  ImageRequestOptions options;
  // Needed for the callback below, which writes to a local variable of this function: the answer
  // has to arrive before requestImage returns.
  options.synchronous = true;
  // Asks for the final picture only, with no quick, rough one before it, which fits the single
  // call that the tests demand.
  options.deliveryMode = DeliveryMode::kHighQualityFormat;
  Answer answer;
  Asset asset;
  asset.localIdentifier = id;
  manager.requestImage(asset, target, ContentMode::kAspectFit, options,
                       [&](std::shared_ptr<const Image> image, const ImageResultInfo& info) {
                         ++answer.calls;
                         answer.image = std::move(image);
                         answer.info = info;
                       });
  return answer;
}

// Renders that must succeed get more time than the program allows: under Valgrind a UHD frame
// decodes fifty times slower, and the limit itself is tested on its own.
constexpr std::chrono::minutes kPatient{10};

class CameraRollTest : public ::testing::TestWithParam<RenderCase> {
 protected:
  // Each test gets a manager of its own, while the files come from the shared fixtures. The id is
  // looked up when the request is made, so the manager can be built before the test makes its
  // file.
  CameraRollTest()
      : manager_([](const std::string& id) { return Fixtures::get().locate(id); }, kPatient) {}
  VipsImageManager manager_;
};

TEST_P(CameraRollTest, RendersUprightInsideTheBoxOrFailsCleanly) {
  const RenderCase& c = GetParam();
  if (!Fixtures::get().make(c.name, c.file, c.mediaType, c.make)) {
    GTEST_SKIP() << c.file << " cannot be made here (an encoder is missing)";
  }
  // Square, so that landscape and portrait sources meet a limit on different sides. 1920x1080 is
  // held by the width and gives 160x90, 1080x1920 by the height and gives 90x160.
  constexpr PixelSize kBox{160, 160};
  const Answer answer = render(manager_, c.name, kBox);
  // Checked before anything else: no call would leave `answer` at its defaults, which must not
  // pass for a failure reported properly.
  ASSERT_EQ(answer.calls, 1);
  if (c.displayedWidth == 0) {
    EXPECT_EQ(answer.image, nullptr);
    EXPECT_FALSE(answer.info.error.empty());
    // An empty `failure` is found at position 0 of whatever text there is, so cases without one
    // pass here and only need the non-empty message checked above.
    EXPECT_NE(answer.info.error.find(c.failure), std::string::npos) << answer.info.error;
    return;
  }
  // Only the failing half ends here. If a damaged file did give a picture, that picture goes
  // through the same size checks as one from a good file.
  if (c.mayFail && !answer.image) {
    EXPECT_FALSE(answer.info.error.empty());
    return;
  }
  ASSERT_NE(answer.image, nullptr) << answer.info.error;
  // The picture is inspected as a viewer would get it, encoded and decoded again, so the encoder
  // is tested along with the render.
  const std::optional<std::string> jpeg = answer.image->jpegData(0.9);
  ASSERT_TRUE(jpeg);
  // libvips does not copy the buffer and decodes from it later, so `jpeg` must outlive the image.
  // Declaring `owned` after `jpeg` ensures this, as locals are destroyed in reverse order.
  VipsImage* decoded = vips_image_new_from_buffer(jpeg->data(), jpeg->size(), "", nullptr);
  ASSERT_NE(decoded, nullptr);
  const OwnedImage owned(decoded);
  const std::int64_t width = vips_image_get_width(decoded);
  const std::int64_t height = vips_image_get_height(decoded);
  EXPECT_LE(width, kBox.width);
  EXPECT_LE(height, kBox.height);
  // The render must not be enlarged either: a 96x64 source has to stay within 96x64 although the
  // box has room for more.
  EXPECT_LE(width, c.displayedWidth);
  EXPECT_LE(height, c.displayedHeight);
  // Proportions within a pixel of rounding, for sources larger and smaller than the box.
  const double aspect = static_cast<double>(c.displayedWidth) / c.displayedHeight;
  // One of the two sides may carry the rounding. 900x600 in the box gives 160x107, where 107 * 1.5
  // = 160.5 and the width is off by 0.5. For long, thin pictures half a pixel on the short side
  // grows by the aspect when projected on the long one, so the test passes if either direction
  // fits.
  EXPECT_TRUE(std::abs(width - height * aspect) <= 1.5 || std::abs(height - width / aspect) <= 1.5)
      << width << "x" << height << " for " << c.displayedWidth << "x" << c.displayedHeight;
  for (const Probe& probe : c.probes) {
    const Rgb seen = pixel(decoded, probe.x, probe.y);
    EXPECT_TRUE(near(seen, probe.colour)) << "at " << probe.x << "," << probe.y << ": (" << seen[0]
                                          << ", " << seen[1] << ", " << seen[2] << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Videos, CameraRollTest, ::testing::ValuesIn(videoCases()),
                         [](const auto& info) { return info.param.name; });
// A suite of its own, so stills can be run without encoding any video. Both suites go through the
// same test body.
INSTANTIATE_TEST_SUITE_P(Stills, CameraRollTest, ::testing::ValuesIn(stillCases()),
                         [](const auto& info) { return info.param.name; });

TEST(DecodeLimitsTest, ARenderPastItsTimeLimitStopsAndFails) {
  Fixtures& fixtures = Fixtures::get();
  // Needs only libvips, so it is required further down. The video depends on the ffmpeg program
  // and is left out where that cannot make it.
  const bool still =
      fixtures.make("slow-still", "slow.png", media_type::kImage, [](const fs::path& file) {
        return saveVips(file, [](VipsImage** out) { return redOverBlue(out, 2000, 2000); });
      });
  const bool video =
      demo::ffmpegAvailable() &&
      fixtures.make("slow-video", "slow.mp4", media_type::kVideo, clip(320, 240, 2, kH264));
  ASSERT_TRUE(still);
  // No time at all: whatever the file, the answer is the failure, and it says why.
  VipsImageManager hurried([](const std::string& id) { return Fixtures::get().locate(id); },
                           std::chrono::milliseconds(0));
  for (const char* id : {"slow-still", "slow-video"}) {
    // `video` also covers a clip that could not be encoded, for which the id would locate nothing
    // and the error would be a different one.
    if (std::string(id) == "slow-video" && !video) continue;
    SCOPED_TRACE(id);
    const Answer answer = render(hurried, id, {100, 100});
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.image, nullptr);
    EXPECT_NE(answer.info.error.find("took too long"), std::string::npos) << answer.info.error;
  }
  // The same files render given the time.
  VipsImageManager patient([](const std::string& id) { return Fixtures::get().locate(id); },
                           kPatient);
  // Shows that the failures above came from the time limit and not from the files: the same ids
  // render once the limit is generous.
  EXPECT_NE(render(patient, "slow-still", {100, 100}).image, nullptr);
  if (video) {
    EXPECT_NE(render(patient, "slow-video", {100, 100}).image, nullptr);
  }
}

// Records what MediaReader::decodeJpeg hands out, decoding at a fixed scale.
class RecordedRows final : public JpegRows {
 public:
  // The denominator is returned whatever the frame is. 0 stands for declining, after which
  // decodeJpeg is expected to return false and leave the file to libvips.
  explicit RecordedRows(int denominator) : denominator_(denominator) {}
  // The reader calls this once it knows the frame and before begin(). `asked` records that it came
  // this far, which must not happen for a file refused for its pixel count.
  int denominatorFor(const JpegFrame& frame) override {
    frame_ = frame;
    asked = true;
    return denominator_;
  }
  // Receives the size that the decode really has, which can differ from the one implied by the
  // denominator asked for. The buffer is allocated here once and not resized while rows arrive, so
  // the pointers row() hands out stay valid.
  bool begin(int width, int height, int bands) override {
    this->width = width;
    this->height = height;
    this->bands = bands;
    // Widened before multiplying, so that the product is not computed in int. The zeros make a row
    // that was never written read as black, which the checks for red and blue would notice.
    pixels.assign(static_cast<std::size_t>(width) * height * bands, 0);
    return true;
  }
  // Rows lie packed, `width * bands` bytes each with no padding, and at() relies on the same
  // layout.
  std::uint8_t* row(int y) override {
    return pixels.data() + static_cast<std::size_t>(y) * width * bands;
  }
  // `rows` is the running total, not the size of the latest batch, so it must grow with each call
  // and end at the picture's height.
  void decoded(int rows) override {
    EXPECT_GT(rows, this->rows) << "rows arrive in order, each once";
    this->rows = rows;
  }
  const JpegFrame& frame() const { return frame_; }
  // The sample of band `band` at the middle of the row `fy` of the way down.
  int at(double fy, int band) const {
    // For a 320x240 picture of 3 bands, 0.2 of the way down is row 48 and the middle column is
    // 160, so the sample is at (48 * 320 + 160) * 3 + band.
    const int y = std::min(static_cast<int>(fy * height), height - 1);
    return pixels[(static_cast<std::size_t>(y) * width + width / 2) * bands + band];
  }

  bool asked = false;
  int width = 0;
  int height = 0;
  int bands = 0;
  int rows = 0;
  std::vector<std::uint8_t> pixels;

 private:
  const int denominator_;
  JpegFrame frame_;
};

// One call of decodeJpeg and its expected outcome. The test looks at `failure` first, then at a
// width of 0 (left to libvips), and only then at the remaining expectations.
struct JpegCase {
  std::string name;
  // Also the fixture id. Whichever case runs first makes the file, so cases that name the same
  // file must give the same maker. The prefix "d-" keeps these names apart from those of the
  // camera roll cases, which lie in the same folder.
  std::string file;
  std::function<bool(const fs::path&)> make;
  JpegDecoding how;
  // What is asked for, not necessarily what is used: for the colour picture of 641x479, 8 is asked
  // and a quarter is expected, 641 / 4 rounded up to 161 and 479 / 4 to 120.
  int denominator;
  // Decoded: the size and samples a pixel libjpeg gives; 0 for a file left to libvips.
  int width;
  int height;
  int bands;
  // For a decode that must fail: what the reason says.
  std::string failure = {};
  // Unset is the same as 1, upright: the test replaces a missing tag by 1 on both sides before
  // comparing.
  std::optional<int> orientation = {};
  bool colourProfile = false;
  // Red over blue all the way down; a file made good is red on top only.
  bool intact = true;
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

// Expected sizes are the stored sides divided by the scale and rounded up: 660x479 at an eighth is
// 82.5 by 59.875, so 83x60. Damaged and cut files appear both with `whole` set and without it,
// since that option decides whether they are turned away or made good.
std::vector<JpegCase> jpegCases() {
  const auto jpeg = [](int width, int height, const char* options = "") {
    return [=](const fs::path& file) {
      const std::string bytes = redOverBlueJpeg(width, height, options);
      writeBytes(file, bytes);
      // No bytes means that the encoding failed. Returning false keeps the empty file out of the
      // fixtures, and the test is skipped.
      return !bytes.empty();
    };
  };
  // decodeJpeg reports the tag and does not apply it. The 320x240 picture at a quarter is
  // therefore expected as 80x60 even for orientation 6, with red on top as stored.
  const auto oriented = [](int orientation) {
    return [=](const fs::path& file) {
      return saveVips(file, [&](VipsImage** out) {
        VipsImage* plain = nullptr;
        if (!redOverBlue(&plain, 320, 240)) return false;
        OwnedImage owned(plain);
        if (vips_copy(plain, out, nullptr) != 0) return false;
        vips_image_set_int(*out, VIPS_META_ORIENTATION, orientation);
        return true;
      });
    };
  };
  // With `whole`, damaged data makes decodeJpeg return false, which leaves the file to libvips,
  // and a file cut short is an error.
  const JpegDecoding whole{.whole = true};
  // Accepts the same damaged and cut files and delivers all the rows. Only the upper part is then
  // known to show the picture, which is why those cases are not `intact`.
  const JpegDecoding lenient{.whole = false};
  // Asks for brightness alone: one band, even from a colour file. The 641x479 file comes at a true
  // eighth this way, 81x60, where colour gets a quarter.
  const JpegDecoding grey{.grey = true, .whole = false};
  return {
      {"Baseline", "d-baseline.jpg", jpeg(640, 480), whole, 2, 320, 240, 3},
      // 42 MCUs a row (16 pixels each): 1/8, the sizes rounded up.
      {"OddSizeRoundsUp", "d-odd.jpg", jpeg(660, 479), whole, 8, 83, 60, 3},
      // 41 MCUs a row: libjpeg-turbo's 1/8 would leave the last column unset in colour.
      {"EighthOfOddMcusDecodesAtAQuarter", "d-odd-mcus.jpg", jpeg(641, 479), whole, 8, 161, 120, 3},
      {"LumaOfOddMcusAtAnEighth", "d-odd-mcus.jpg", jpeg(641, 479), grey, 8, 81, 60, 1},
      {"Progressive", "d-progressive.jpg", jpeg(640, 480, "[interlace]"), whole, 4, 160, 120, 3},
      {"FullScale", "d-full.jpg", jpeg(64, 48), whole, 1, 64, 48, 3},
      {"LumaOfColour", "d-luma.jpg", jpeg(640, 480), grey, 8, 80, 60, 1},
      {"Grey", "d-grey.jpg", greyJpeg(320, 240), whole, 2, 160, 120, 1},
      {"Orientation6", "d-oriented6.jpg", oriented(6), whole, 4, 80, 60, 3, {}, 6},
      {"Orientation3", "d-oriented3.jpg", oriented(3), whole, 4, 80, 60, 3, {}, 3},
      {"ColourProfileSeen",
       "d-profile.jpg",
       jpeg(320, 240, "[profile=p3]"),
       whole,
       4,
       80,
       60,
       3,
       {},
       {},
       true},
      // Left to libvips.
      {"Cmyk", "d-cmyk.jpg",
       [](const fs::path& file) {
         return saveVips(file, [](VipsImage** out) {
           VipsImage* black = nullptr;
           if (vips_black(&black, 64, 48, "bands", 4, nullptr) != 0) return false;
           OwnedImage owned(black);
           // The inks stay at zero, because only the kind of JPEG matters here: it has to be left
           // to libvips, not decoded and not reported as an error.
           return vips_copy(black, out, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr) == 0;
         });
       },
       whole, 1, 0, 0, 0},
      {"Png", "d-photo.png",
       [](const fs::path& file) {
         // Not a JPEG at all. That is no failure for decodeJpeg either: it returns false and the
         // caller goes on to libvips.
         return saveVips(file, [](VipsImage** out) { return redOverBlue(out, 64, 48); });
       },
       whole, 1, 0, 0, 0},
      {"RandomBytes", "d-noise.jpg", bytes([] { return randomBytes(4096, 17); }), whole, 1, 0, 0,
       0},
      {"DamagedDataLeftWhenWhole", "d-damaged.jpg", jpegDamaged, whole, 2, 0, 0, 0},
      {"DamagedDataMadeGoodWhenLenient",
       "d-damaged.jpg",
       jpegDamaged,
       lenient,
       2,
       320,
       240,
       3,
       {},
       {},
       false,
       false},
      {"DeclinedScale", "d-baseline.jpg", jpeg(640, 480), whole, 0, 0, 0, 0},
      // Refused.
      {"JustPastTheBudget", "d-past.jpg", jpegClaiming(14200), whole, 1, 0, 0, 0, kPastBudget},
      {"Bomb", "d-bomb.jpg", jpegClaiming(65000), lenient, 8, 0, 0, 0, kPastBudget},
      {"CutShortWhenWhole", "d-cut.jpg",
       truncated("d-whole", "d-whole.jpg", media_type::kImage, jpeg(640, 480), 0.5), whole, 2, 0, 0,
       0, "cut short"},
      {"CutShortProgressive", "d-cut-progressive.jpg",
       truncated("d-whole-progressive", "d-whole-progressive.jpg", media_type::kImage,
                 jpeg(640, 480, "[interlace]"), 0.5),
       whole, 2, 0, 0, 0, "cut short"},
      {"CutShortMadeGoodWhenLenient",
       "d-cut.jpg",
       truncated("d-whole", "d-whole.jpg", media_type::kImage, jpeg(640, 480), 0.5),
       lenient,
       2,
       320,
       240,
       3,
       {},
       {},
       false,
       false},
  };
}

// Holds no state. The tests below run over the same jpegCases(), so each file is checked for its
// pixels and for its header.
class JpegDecodeTest : public ::testing::TestWithParam<JpegCase> {};

// libjpeg's own decode, through the media reader: what it decodes, what it leaves to libvips,
// and what it refuses before a buffer is allocated for it.
TEST_P(JpegDecodeTest, DecodesLeavesOrRefusesThroughTheReader) {
  const JpegCase& c = GetParam();
  // The file names the content: cases that share one share its file.
  if (!Fixtures::get().make(c.file, c.file, media_type::kImage, c.make)) {
    GTEST_SKIP() << c.file << " cannot be made here (an encoder is missing)";
  }
  // Opening succeeds for each of these files, random bytes included, since it does not judge the
  // content. Refusals are expected from decodeJpeg.
  const base::Result<MediaReader> reader =
      MediaReader::openFile(Fixtures::get().locate(c.file)->path, Deadline(kPatient));
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  RecordedRows rows(c.denominator);
  const base::Result<bool> decoded = reader->decodeJpeg(rows, c.how);
  // There are three outcomes to keep apart: an error (refused), ok with false (left to libvips)
  // and ok with true (decoded). An error must not be mistaken for the second, or a refused bomb
  // would be passed on to another decoder.
  if (!c.failure.empty()) {
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().message().find(c.failure), std::string::npos)
        << decoded.error().message();
    // Nothing was allocated for the picture that a budget refusal turned away.
    if (c.failure == kPastBudget) {
      // The reader asks for a scale before it calls begin(), so never having asked shows that the
      // header alone was enough for the refusal.
      EXPECT_FALSE(rows.asked);
    }
    return;
  }
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  if (c.width == 0) {
    EXPECT_FALSE(*decoded);
    return;
  }
  ASSERT_TRUE(*decoded);
  EXPECT_EQ(rows.width, c.width);
  EXPECT_EQ(rows.height, c.height);
  EXPECT_EQ(rows.bands, c.bands);
  // The last running total must be the full height. It catches a decode that reports success after
  // stopping early.
  EXPECT_EQ(rows.rows, c.height);
  EXPECT_EQ(rows.frame().colourProfile, c.colourProfile);
  // The frame carries the raw EXIF bytes, which are parsed here. A file without EXIF has no
  // orientation.
  const std::optional<int> orientation =
      rows.frame().exif.empty() ? std::nullopt : readExif(rows.frame().exif).orientation;
  EXPECT_EQ(orientation.value_or(1), c.orientation.value_or(1));
  // Grey cases have no red and blue to compare. The limits of 200 and 60 are tight enough to catch
  // swapped channels, or rows that were left unwritten.
  if (c.bands == 3) {
    // Red over blue, as stored.
    EXPECT_GT(rows.at(0.2, 0), 200);
    EXPECT_LT(rows.at(0.2, 2), 60);
    // In a damaged or cut file the lower part is filled in by the decoder, so its colour says
    // nothing.
    if (c.intact) {
      EXPECT_LT(rows.at(0.8, 0), 60);
      EXPECT_GT(rows.at(0.8, 2), 200);
    }
  }
}

// The header the reader takes from a JPEG's markers (without libvips, which serialises readers
// on its locks) is the one libvips reads, for every file libvips reads one of.
TEST_P(JpegDecodeTest, TheHeaderIsTheOneLibvipsReads) {
  const JpegCase& c = GetParam();
  if (!Fixtures::get().make(c.file, c.file, media_type::kImage, c.make)) {
    GTEST_SKIP() << c.file << " cannot be made here (an encoder is missing)";
  }
  const fs::path path = Fixtures::get().locate(c.file)->path;
  const base::Result<MediaReader> reader = MediaReader::openFile(path, Deadline(kPatient));
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const base::Result<StillHeader> header = reader->header();
  // libvips reads only the header when it opens a file and decodes when pixels are wanted. Files
  // that are cut short or claim huge sizes can therefore still be opened and compared here, at no
  // cost for their pixels.
  VipsImagePtr image(vips_image_new_from_file(path.c_str(), nullptr));
  vips_error_clear();
  if (!image) {
    // The agreement holds in both directions: where libvips cannot open the file, the reader must
    // not invent a header.
    EXPECT_FALSE(header.ok());
    return;
  }
  ASSERT_TRUE(header.ok()) << header.error().message();
  EXPECT_EQ(header->width, vips_image_get_width(image.get()));
  EXPECT_EQ(header->height, vips_image_get_height(image.get()));
  const char* loader = nullptr;
  ASSERT_EQ(vips_image_get_string(image.get(), VIPS_META_LOADER, &loader), 0);
  EXPECT_EQ(header->loader, loader);
  // libvips answers 1 for a file without the tag, so a missing value counts as 1 here as well.
  EXPECT_EQ(header->orientation.value_or(1), vips_image_get_orientation(image.get()));
  // True for orientations 5 to 8, where the width and height above are the stored ones and the
  // picture is seen with them exchanged.
  EXPECT_EQ(header->swapsSides, vips_image_get_orientation_swap(image.get()) != 0);
  const void* blob = nullptr;
  std::size_t size = 0;
  std::string exif;
  // The type is 0 when the image carries no EXIF; `exif` then stays empty and the reader's must be
  // empty too. The blob belongs to the image, so its bytes are copied out.
  if (vips_image_get_typeof(image.get(), VIPS_META_EXIF_NAME) != 0 &&
      vips_image_get_blob(image.get(), VIPS_META_EXIF_NAME, &blob, &size) == 0) {
    exif.assign(static_cast<const char*>(blob), size);
  }
  EXPECT_EQ(header->exif, exif);
}

INSTANTIATE_TEST_SUITE_P(Jpegs, JpegDecodeTest, ::testing::ValuesIn(jpegCases()),
                         [](const auto& info) { return info.param.name; });

TEST(DecodeLimitsTest, LibjpegStopsOncePastItsDeadline) {
  // Complements the test of the manager above by going straight to the reader, so that the limit
  // is seen to work inside the libjpeg path itself. The picture is large and progressive, which
  // takes several passes over the data.
  ASSERT_TRUE(Fixtures::get().make("d-slow.jpg", "d-slow.jpg", media_type::kImage,
                                   [](const fs::path& file) {
                                     writeBytes(file, redOverBlueJpeg(2000, 1500, "[interlace]"));
                                     return true;
                                   }));
  const base::Result<MediaReader> reader = MediaReader::openFile(
      Fixtures::get().locate("d-slow.jpg")->path, Deadline(std::chrono::milliseconds(0)));
  // The deadline has already passed, yet opening must succeed: the time is checked while decoding.
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  RecordedRows rows(1);
  const base::Result<bool> decoded = reader->decodeJpeg(rows, JpegDecoding{.whole = true});
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message().find("took too long"), std::string::npos);
  // No row may be handed out before the deadline is noticed.
  EXPECT_EQ(rows.rows, 0);
}

// Bit flips, cuts and overwritten header fields of good files, through the indexer (header
// reads) and the image manager (renders), with a fixed seed so that a failure repeats.
TEST(MutationTest, DamagedFilesGiveFailureAnswersOnly) {
  // A good file to damage. The extension in `name` picks the format for the makers and is kept on
  // the mutants, so that they are indexed as that type.
  struct Seed {
    const char* name;
    int mediaType;
    std::function<bool(const fs::path&)> make;
  };
  const std::vector<Seed> seeds = {
      {"seed.jpg", media_type::kImage,
       [](const fs::path& f) {
         // The tags give the file an EXIF block with an orientation and a date, so that mutations
         // can also hit what the EXIF reader parses.
         demo::ExifTags tags;
         tags.orientation = 6;
         tags.dateTimeOriginal = "2023:05:01 10:00:00";
         return demo::writeJpeg(f, 48, 32, 3, tags);
       }},
      {"seed.png", media_type::kImage,
       [](const fs::path& f) { return demo::writePng(f, 48, 32, 4); }},
      {"seed.gif", media_type::kImage,
       [](const fs::path& f) {
         return ffmpeg({"-f", "lavfi", "-i", "testsrc=s=48x32:r=10:d=0.3", f.string()});
       }},
      {"seed.webp", media_type::kImage,
       [](const fs::path& f) {
         return saveVips(f, [](VipsImage** out) { return redOverBlue(out, 48, 32); });
       }},
      {"seed.heic", media_type::kImage, heic(64, 64)},
      {"seed.mp4", media_type::kVideo, clip(48, 32, 0.3, with(kH264, {"-movflags", "+faststart"}))},
      {"seed.mov", media_type::kVideo,
       clip(64, 48, 0.2,
            {"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p", "-tag:v",
             "hvc1"})},
  };
  // The indexer scans this folder, so it holds mutants only. The good seeds lie one level up and
  // the catalog in a folder beside it; otherwise they could be counted and `added` would not equal
  // `written`.
  const fs::path root = Fixtures::get().dir() / "mutants";
  fs::create_directories(root);
  // One generator runs through all the seeds in turn. A seed that cannot be made here draws no
  // numbers, so the later ones are damaged differently than on a machine with all the encoders.
  std::mt19937 random(20240611);
  constexpr int kPerSeed = 40;
  std::size_t written = 0;
  for (const Seed& seed : seeds) {
    const fs::path original = Fixtures::get().dir() / seed.name;
    if (!seed.make(original)) continue;
    const std::string good = readBytes(original);
    // The draws below take a remainder by the size, so an empty file would divide by zero. Files
    // of under 16 bytes are left out altogether.
    if (good.size() < 16) continue;
    for (int n = 0; n < kPerSeed; ++n) {
      std::string bad = good;
      switch (random() % 3) {
        case 0:  // bit flips anywhere
          // One to eight flips, each of a single bit. The same bit can be drawn twice, which
          // undoes it, so now and then a mutant equals the original; the checks below hold for
          // that too.
          for (int flips = 1 + static_cast<int>(random() % 8); flips > 0; --flips) {
            bad[random() % bad.size()] ^= static_cast<char>(1 << (random() % 8));
          }
          break;
        case 1:  // a cut
          // The new length is between 0 and one less than the old, so at least one byte goes and
          // the file may end up empty.
          bad.resize(random() % bad.size());
          break;
        default: {  // a header field set to an extreme: sizes, counts, lengths
          // Within the first 96 bytes, where these formats keep signatures and sizes.
          const std::size_t at = random() % std::min<std::size_t>(bad.size(), 96);
          const char extreme = (random() % 2) != 0 ? '\xFF' : '\x00';
          // Overwrites one to four bytes, stopping at the end of the file. The limit is drawn
          // again on each pass, so moving the draw out of the loop would change all the mutants
          // that follow for this seed.
          for (std::size_t k = at; k < std::min(bad.size(), at + 1 + random() % 4); ++k) {
            bad[k] = extreme;
          }
        }
      }
      // A stem of its own: a still and a short clip of one stem would be one asset.
      const std::string stem = std::to_string(n) + "-" + fs::path(seed.name).extension().string();
      // Mutant 0 of seed.jpg is written as 0-.jpg-seed.jpg: the stem differs for each format and
      // number, and the real extension still ends the name.
      writeBytes(root / (stem + "-" + seed.name), bad);
      ++written;
    }
  }
  ASSERT_GT(written, 0u);

  const base::Result<std::shared_ptr<Catalog>> opened =
      Catalog::open(Fixtures::get().dir() / "mutants-catalog" / "catalog.sqlite3");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::shared_ptr<Catalog> catalog = *opened;
  const std::unique_ptr<TypeRegistry> types = makeBuiltInTypeRegistry();
  const std::unique_ptr<MediaProbe> probe = makeMediaProbe();
  const Indexer indexer(root, std::nullopt, *types, *probe);
  const IndexResult indexed = indexer.update(*catalog);
  EXPECT_TRUE(indexed.saved);
  // Each mutant must be added, even one whose header cannot be read: damage may cost a file its
  // facts but not its place in the library.
  EXPECT_EQ(indexed.added, written);

  std::vector<std::string> identifiers;
  AssetQuery everything;
  everything.byDate = false;
  // The list can hold empty entries, which are skipped here; the count that follows fails if that
  // loses a file.
  for (const auto& asset : catalog->assets(catalog->assetRows(everything))) {
    if (asset) identifiers.push_back(asset->localIdentifier);
  }
  ASSERT_EQ(identifiers.size(), written);
  VipsImageManager manager([&](const std::string& id) -> std::optional<LocatedAsset> {
    const auto found = catalog->locate(id);
    if (!found) return std::nullopt;
    // The catalog stores paths relative to the scanned folder, hence `root`. The indexed facts go
    // along, unlike in Fixtures::locate(), so the renders also work with what was read from
    // damaged headers.
    return LocatedAsset{root / found->relativePath, found->mediaType, found->facts};
  });
  for (const std::string& id : identifiers) {
    const Answer answer = render(manager, id, {64, 64});
    ASSERT_EQ(answer.calls, 1) << catalog->locate(id)->relativePath;
    if (answer.image) {
      // Only the box is checked. A mutated header may truly state another size or orientation, so
      // no proportions or colours can be expected.
      EXPECT_LE(answer.image->width(), 64);
      EXPECT_LE(answer.image->height(), 64);
    } else {
      EXPECT_FALSE(answer.info.error.empty());
    }
  }
}

}  // namespace
}  // namespace dd::platform::linux_desktop
