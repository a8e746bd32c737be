/*
 * Renders a set of sample files through one image manager and checks the pictures that come back.
 * A singleton writes the files once into a temporary folder and maps identifiers to them; the
 * manager under test asks it for a path and media type through its locator. The fixture's helpers
 * turn the manager's callback into a plain value, which relies on the callback running before the
 * request returns. Results are encoded to JPEG and decoded again, so size, proportions, metadata
 * and colours are checked on the bytes a viewer would get. Further tests compare the encoder with
 * libvips, and cover refusals and threads.
 */
#include "platform/linux/media/vips_image_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_folder.h"
#include "platform/linux/media/jpeg_encoder.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

using OwnedImage = VipsImagePtr;

using Rgb = std::array<double, 3>;
// Each channel is at an end of its range, so two of these colours differ by 255 in at least one
// channel and cannot be confused within the tolerance of near().
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kWhite{255, 255, 255};

// Runs one libvips call that makes an image and owns its output.
template <typename Call>
OwnedImage make(Call call) {
  // A failing call marks the test as failed but does not stop it: the caller then gets a null
  // image.
  VipsImage* out = nullptr;
  const int result = call(&out);
  EXPECT_EQ(result, 0) << vips_error_buffer();
  return OwnedImage(result == 0 ? out : nullptr);
}

// A block of one colour; `alpha` adds a fourth band.
OwnedImage solid(int width, int height, Rgb colour, std::optional<double> alpha = {}) {
  std::vector<double> bands(colour.begin(), colour.end());
  // Opaque red becomes the four bands 255, 0, 0, 255; without alpha there are three.
  if (alpha) bands.push_back(*alpha);
  const int count = static_cast<int>(bands.size());
  const OwnedImage black = make(
      [&](VipsImage** out) { return vips_black(out, width, height, "bands", count, nullptr); });
  std::vector<double> zeros(bands.size(), 0);
  const OwnedImage coloured = make([&](VipsImage** out) {
    // Each band becomes 0 * 0 + its colour value. The "uchar" option keeps the result at 8 bits,
    // where vips_linear would otherwise give floats.
    return vips_linear(black.get(), out, zeros.data(), bands.data(), count, "uchar", TRUE, nullptr);
  });
  return make([&](VipsImage** out) {
    // The pixels stay the same; the image is labelled as sRGB so that savers and colour
    // conversions read its bands as colour.
    return vips_copy(coloured.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
}

// The first image lands on the left or on top. A libvips image holds references to its inputs, so
// temporaries may be passed and dropped before the pixels are computed.
OwnedImage join(const OwnedImage& first, const OwnedImage& second, VipsDirection direction) {
  return make([&](VipsImage** out) {
    return vips_join(first.get(), second.get(), out, direction, nullptr);
  });
}

void save(const OwnedImage& image, const fs::path& file) {
  // The file's suffix selects the format. ASSERT leaves this function alone, so a maker that calls
  // it carries on after a failed save.
  ASSERT_EQ(vips_image_write_to_file(image.get(), file.c_str(), nullptr), 0) << vips_error_buffer();
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::string& command) {
  // The braces of output redirection apply to the last command of the string; callers pass a
  // single one. A program that is not installed gives a nonzero status, so it reads as false.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool haveFfmpeg() {
  // The program is started once per process and the answer kept.
  static const bool have = run("ffmpeg -version");
  return have;
}

// Records in the display matrix that the stream is shown turned a quarter counter-clockwise,
// as FFmpeg's own player then shows it (ffprobe: rotation=90). FFmpeg 6 and later take it as
// an input option; earlier ones as the "rotate" tag, which 5.1 writes in that sense.
bool turnCounterClockwise(const fs::path& plain, const fs::path& rotated) {
  const std::string in = " -i '" + plain.string() + "' -c copy ";
  const std::string out = " '" + rotated.string() + "'";
  // The streams are copied, so the pixels stay as stored and just the metadata says how to turn
  // them. The rotation precedes -i because it is an input option; if ffmpeg rejects it, the second
  // command runs, and -y lets it replace whatever the first left.
  return run("ffmpeg -v error -y -display_rotation:v:0 90" + in + out) ||
         run("ffmpeg -v error -y" + in + "-metadata:s:v:0 rotate=90" + out);
}

OwnedImage decodeJpeg(const std::string& bytes) {
  VipsImage* lazy = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  // Nonfatal, since a function that returns a value cannot use ASSERT; callers check for null.
  EXPECT_NE(lazy, nullptr) << vips_error_buffer();
  if (lazy == nullptr) return nullptr;
  // libvips reads the buffer lazily and does not copy it, so this image is valid only while the
  // caller's string is.
  OwnedImage owned(lazy);
  // In memory now, so the result no longer reads `bytes`.
  return OwnedImage(vips_image_copy_memory(owned.get()));
}

Rgb pixel(const OwnedImage& image, double fx, double fy) {
  // Positions are fractions of the picture, so a probe holds at whatever size was rendered: 0.9 of
  // a width of 50 is column 45. The minimum keeps 1.0 on the last column instead of one past it.
  const int x = std::min(static_cast<int>(fx * vips_image_get_width(image.get())),
                         vips_image_get_width(image.get()) - 1);
  const int y = std::min(static_cast<int>(fy * vips_image_get_height(image.get())),
                         vips_image_get_height(image.get()) - 1);
  double* values = nullptr;
  int count = 0;
  // libvips allocates the array, one double per band, and the caller frees it. If the call fails,
  // count stays 0 and black is returned beside the recorded failure.
  EXPECT_EQ(vips_getpoint(image.get(), &values, &count, x, y, nullptr), 0);
  Rgb rgb{};
  // A grey pixel is that grey in every channel.
  for (int i = 0; i < 3 && count > 0; ++i) rgb[i] = values[std::min(i, count - 1)];
  g_free(values);
  return rgb;
}

bool near(Rgb actual, Rgb expected) {
  for (int i = 0; i < 3; ++i) {
    // Wide enough for JPEG and video loss, narrow enough to tell the test colours apart: (200, 50,
    // 30) passes as red with differences of 55, 50 and 30, while a red of 194 is 61 off and fails.
    if (std::abs(actual[i] - expected[i]) > 60) return false;
  }
  return true;
}

std::string describe(Rgb rgb) {
  return "(" + std::to_string(std::lround(rgb[0])) + ", " + std::to_string(std::lround(rgb[1])) +
         ", " + std::to_string(std::lround(rgb[2])) + ")";
}

// What one request delivered. The calls are counted because exactly one is expected; with more,
// the other fields would describe the last.
struct Answer {
  std::shared_ptr<const Image> image;
  ImageResultInfo info;
  int calls = 0;
  std::thread::id thread;
  // True when the callback ran while requestImage was still on the stack.
  bool beforeReturn = false;
};

// Where the test's files live, made once for the whole suite: the 12 MP photo and the
// videos take a moment to encode.
class MediaFixtures {
 public:
  static MediaFixtures& get() {
    // Built on first use, and the language makes that safe when several threads arrive together.
    // After construction the map is only read, so concurrent lookups need no lock.
    static MediaFixtures fixtures;
    return fixtures;
  }

  std::optional<LocatedAsset> locate(const std::string& id) const {
    const auto found = assets_.find(id);
    if (found == assets_.end()) return std::nullopt;
    return found->second;
  }
  bool has(const std::string& id) const { return assets_.count(id) != 0; }

 private:
  MediaFixtures() {
    // Must come before the first libvips call, which is made by the very next asset.
    ensureVipsStarted();
    dir_ = temp_.path();

    add("photo12mp", "photo.jpg", media_type::kImage,
        [](const fs::path& file) { save(solid(4032, 3024, kBlue), file); });
    // Stored landscape with red on top; orientation 6 shows it portrait, red on the right.
    const auto rotated = [](int width, int halfHeight) {
      return [=](const fs::path& file) {
        OwnedImage halves = join(solid(width, halfHeight, kRed), solid(width, halfHeight, kBlue),
                                 VIPS_DIRECTION_VERTICAL);
        const OwnedImage copy =
            make([&](VipsImage** out) { return vips_copy(halves.get(), out, nullptr); });
        // Metadata must not be set on an image that others may share, hence the private copy
        // above. Orientation 6 means a quarter turn clockwise for display: stored 400x200 is shown
        // as 200x400, and the top edge becomes the right one.
        vips_image_set_int(copy.get(), "orientation", 6);
        save(copy, file);
      };
    };
    add("rotated-photo", "rotated.jpg", media_type::kImage, rotated(400, 100));
    // Red on the left, blue on the right, at a size whose thumbnail is narrowed after the
    // shrink on load; the same in grey, black and white.
    add("sided-photo", "sided.jpg", media_type::kImage, [](const fs::path& file) {
      save(join(solid(1000, 1000, kRed), solid(1000, 1000, kBlue), VIPS_DIRECTION_HORIZONTAL),
           file);
    });
    add("grey-photo", "grey.jpg", media_type::kImage, [](const fs::path& file) {
      const OwnedImage sides =
          join(solid(1000, 1000, {0, 0, 0}), solid(1000, 1000, kWhite), VIPS_DIRECTION_HORIZONTAL);
      // The conversion leaves one band, so the JPEG has a single component rather than three equal
      // ones.
      save(make([&](VipsImage** out) {
             return vips_colourspace(sides.get(), out, VIPS_INTERPRETATION_B_W, nullptr);
           }),
           file);
    });
    // The rotated photo at a size that is narrowed too: displayed 400x1600, red on the right.
    add("rotated-large-photo", "rotated-large.jpg", media_type::kImage, rotated(1600, 200));
    // Opaque red on the left, clear on the right, like a screenshot's rounded corners.
    add("screenshot", "screenshot.png", media_type::kImage, [](const fs::path& file) {
      save(join(solid(200, 300, kRed, 255), solid(200, 300, {0, 0, 0}, 0),
                VIPS_DIRECTION_HORIZONTAL),
           file);
    });
    // The same at 16 bits a channel, as some editors export PNGs.
    add("deep-screenshot", "deep.png", media_type::kImage, [](const fs::path& file) {
      const OwnedImage eight = join(solid(200, 300, kRed, 255), solid(200, 300, {0, 0, 0}, 0),
                                    VIPS_DIRECTION_HORIZONTAL);
      // 257 maps the 8-bit range exactly onto 16 bits: 255 * 257 = 65535, and 0 stays 0. The
      // result is float, hence the cast that follows, and the copy then replaces the 8-bit sRGB
      // label.
      const OwnedImage wide = make(
          [&](VipsImage** out) { return vips_linear1(eight.get(), out, 257.0, 0.0, nullptr); });
      const OwnedImage deep = make(
          [&](VipsImage** out) { return vips_cast(wide.get(), out, VIPS_FORMAT_USHORT, nullptr); });
      save(make([&](VipsImage** out) {
             return vips_copy(deep.get(), out, "interpretation", VIPS_INTERPRETATION_RGB16,
                              nullptr);
           }),
           file);
    });
    add("heic", "photo.heic", media_type::kImage, [](const fs::path& file) {
      OwnedImage halves =
          join(solid(320, 240, kRed), solid(320, 240, kBlue), VIPS_DIRECTION_HORIZONTAL);
      // Encoded by the vips program: x265's encoder reads memory it never initialised, which
      // would bury the memcheck run of these tests, and the program only ever decodes HEIC.
      const fs::path png = file.string() + ".png";
      save(halves, png);
      if (!run("vips heifsave '" + png.string() + "' '" + file.string() + "' --compression hevc")) {
        // A partial file would count as made. With it gone the asset is not registered and the
        // HEIC case is skipped.
        fs::remove(file);
      }
    });
    // The bytes are a valid JPEG, so a refusal has to come from the media type and not from a
    // failed decode. Needs photo.jpg, written by the first add above.
    add("audio", "song.m4a", media_type::kAudio,
        [this](const fs::path& file) { fs::copy_file(dir_ / "photo.jpg", file); });
    // Keeps the beginning of the photo, so the file starts as a JPEG and runs out of data later.
    // It too depends on photo.jpg being there already.
    add("truncated", "truncated.jpg", media_type::kImage, [this](const fs::path& file) {
      const std::string whole = readBytes(dir_ / "photo.jpg");
      writeBytes(file, whole.substr(0, whole.size() / 2));
    });
    add("empty", "empty.jpg", media_type::kImage,
        [](const fs::path& file) { writeBytes(file, ""); });
    add("text", "notes.jpg", media_type::kImage,
        [](const fs::path& file) { writeBytes(file, "not a picture, only words\n"); });
    add("text-video", "notes.mp4", media_type::kVideo,
        [](const fs::path& file) { writeBytes(file, "not a film either\n"); });
    // The maker writes nothing: the locator knows the asset but its path leads nowhere, unlike an
    // identifier the locator has never heard of.
    add("gone", "deleted.jpg", media_type::kImage, [](const fs::path&) {});

    // The assets above stay usable; those below are simply not registered, and their cases are
    // skipped.
    if (!haveFfmpeg()) return;
    // mpeg4 is FFmpeg's own encoder, so no external codec library is needed. The spaces at both
    // ends matter, as the string is pasted between other arguments.
    const std::string encode = " -c:v mpeg4 -q:v 3 -pix_fmt yuv420p ";
    // Red on top as stored; shown turned counter-clockwise, red is on the left.
    add("rotated-video", "rotated.mp4", media_type::kVideo, [&](const fs::path& file) {
      const fs::path plain = dir_ / "plain.mp4";
      run("ffmpeg -v error -y -filter_complex 'color=c=red:s=320x120:r=25:d=2[a];"
          "color=c=blue:s=320x120:r=25:d=2[b];[a][b]vstack'" +
          encode + "'" + plain.string() + "'");
      // Two 320x120 halves make a stored frame of 320x240, which the turn shows as 240x320.
      turnCounterClockwise(plain, file);
    });
    // Red for the first second, then green: the frame a second in is green.
    add("video", "later.mp4", media_type::kVideo, [&](const fs::path& file) {
      // At 25 frames a second, frames 0 to 24 are red and frame 25, at 1.0 s, is the first green
      // one. The green is given as a number because FFmpeg's named "green" is 0x008000, whose 128
      // would be 127 away from kGreen.
      run("ffmpeg -v error -y -filter_complex 'color=c=red:s=320x240:r=25:d=1[a];"
          "color=c=0x00FF00:s=320x240:r=25:d=1[b];[a][b]concat=n=2:v=1:a=0'" +
          encode + "'" + file.string() + "'");
    });
    add("short-video", "short.mp4", media_type::kVideo, [&](const fs::path& file) {
      // Ten frames, ending before the one-second mark, so there is no frame at that moment to
      // show.
      run("ffmpeg -v error -y -f lavfi -i color=c=blue:s=320x240:r=25:d=0.4" + encode + "'" +
          file.string() + "'");
    });
  }

  // Registers the asset when `make` produced its file (or, for "gone", even when not).
  template <typename Make>
  void add(const std::string& id, const std::string& name, int mediaType, Make make) {
    const fs::path file = dir_ / name;
    make(file);
    if (fs::exists(file) || id == "gone") assets_[id] = LocatedAsset{file, mediaType};
  }

  // Declared first so that it is destroyed last; its destructor runs after the members that hold
  // paths into the folder.
  dd::testing::TempFolder temp_{"media_render"};
  fs::path dir_;
  std::map<std::string, LocatedAsset> assets_;
};

class VipsImageManagerTest : public ::testing::Test {
 protected:
  // Each test gets a manager of its own, while the files behind the locator are shared by the
  // whole suite.
  VipsImageManagerTest()
      : manager_([](const std::string& id) { return MediaFixtures::get().locate(id); }) {}

  static Asset asset(const std::string& id) {
    Asset asset;
    // Just the identifier is filled in; the path and media type come from the locator's answer.
    asset.localIdentifier = id;
    return asset;
  }

  Answer renderNow(const std::string& id, PixelSize target,
                   ContentMode mode = ContentMode::kAspectFit,
                   DeliveryMode delivery = DeliveryMode::kHighQualityFormat) {
    ImageRequestOptions options;
    options.synchronous = true;
    options.deliveryMode = delivery;
    return request(id, target, mode, options);
  }

  // Without options.synchronous: the manager renders every request on its caller all the same.
  Answer renderLater(const std::string& id, PixelSize target) {
    return request(id, target, ContentMode::kAspectFit, {});
  }

  VipsImageManager manager_;

 private:
  // Hands the callback references to two locals, so the callback must have run by the time this
  // returns. A manager that answered later would write into a dead stack frame.
  Answer request(const std::string& id, PixelSize target, ContentMode mode,
                 const ImageRequestOptions& options) {
    Answer answer;
    bool returned = false;
    manager_.requestImage(asset(id), target, mode, options,
                          [&](std::shared_ptr<const Image> image, const ImageResultInfo& info) {
                            ++answer.calls;
                            answer.image = std::move(image);
                            answer.info = info;
                            answer.thread = std::this_thread::get_id();
                            // The flag is still false while requestImage runs and is set right
                            // after it, so its inverse tells a call made inside from one made
                            // later.
                            answer.beforeReturn = !returned;
                          });
    returned = true;
    return answer;
  }
};

// A colour expected at a place given in fractions of the rendered picture, from 0 at the left or
// top to 1 at the right or bottom.
struct Probe {
  double x;
  double y;
  Rgb colour;
};

struct RenderCase {
  const char* name;
  const char* id;
  // Zero on either side switches off the checks against the target.
  PixelSize target;
  ContentMode mode;
  DeliveryMode delivery;
  int displayedWidth;  // of the source, as it is meant to be seen
  int displayedHeight;
  // May be empty, and then size, proportions and metadata are still checked.
  std::vector<Probe> probes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderTest : public VipsImageManagerTest, public ::testing::WithParamInterface<RenderCase> {};

constexpr auto kFit = ContentMode::kAspectFit;
constexpr auto kFill = ContentMode::kAspectFill;
constexpr auto kBest = DeliveryMode::kHighQualityFormat;
constexpr auto kFast = DeliveryMode::kFastFormat;

// For the 4032x3024 photo and a 300x300 target, fit gives 300x225 and fill 400x300.
// "FillNeverEnlarges" would need 2.5 times the width to cover 1000x100, so the whole 400x300 is
// expected. The displayed size is given after any turn, so a renderer that ignored orientation
// would fail on proportions even without probes.
const RenderCase kRenderCases[] = {
    {"PhotoFitsThumbnail", "photo12mp", {300, 300}, kFit, kBest, 4032, 3024, {}},
    {"PhotoFastFitsThumbnail", "photo12mp", {256, 256}, kFit, kFast, 4032, 3024, {}},
    {"PhotoFillsThumbnail", "photo12mp", {300, 300}, kFill, kBest, 4032, 3024, {}},
    {"PhotoFitsTallTarget", "photo12mp", {500, 2000}, kFit, kBest, 4032, 3024, {}},
    {"PhotoFullSize", "photo12mp", {0, 0}, kFit, kBest, 4032, 3024, {}},
    {"OrientationTurnsPhoto",
     "rotated-photo",
     {100, 100},
     kFit,
     kBest,
     200,
     400,
     {{0.9, 0.5, kRed}, {0.1, 0.5, kBlue}}},
    {"OrientationSwapsFill", "rotated-photo", {100, 100}, kFill, kBest, 200, 400, {}},
    {"ReducedPhotoKeepsItsSides",
     "sided-photo",
     {300, 300},
     kFit,
     kBest,
     2000,
     1000,
     {{0.1, 0.5, kRed}, {0.9, 0.5, kBlue}}},
    {"ReducedGreyPhotoKeepsItsSides",
     "grey-photo",
     {300, 300},
     kFit,
     kBest,
     2000,
     1000,
     {{0.1, 0.5, {0, 0, 0}}, {0.9, 0.5, kWhite}}},
    {"OrientationTurnsReducedPhoto",
     "rotated-large-photo",
     {100, 100},
     kFit,
     kBest,
     400,
     1600,
     {{0.9, 0.5, kRed}, {0.1, 0.5, kBlue}}},
    {"TransparencyTurnsWhite",
     "screenshot",
     {200, 200},
     kFit,
     kBest,
     400,
     300,
     {{0.1, 0.5, kRed}, {0.9, 0.5, kWhite}}},
    {"DeepTransparencyTurnsWhite",
     "deep-screenshot",
     {200, 200},
     kFit,
     kBest,
     400,
     300,
     {{0.1, 0.5, kRed}, {0.9, 0.5, kWhite}}},
    {"NeverEnlarges", "screenshot", {1000, 1000}, kFit, kBest, 400, 300, {}},
    {"FillNeverEnlarges", "screenshot", {1000, 100}, kFill, kBest, 400, 300, {}},
    {"Heic", "heic", {160, 160}, kFit, kBest, 640, 240, {{0.1, 0.5, kRed}, {0.9, 0.5, kBlue}}},
    {"VideoFrameIsUpright",
     "rotated-video",
     {120, 120},
     kFit,
     kBest,
     240,
     320,
     {{0.1, 0.5, kRed}, {0.9, 0.5, kBlue}}},
    {"VideoFrameOneSecondIn", "video", {160, 160}, kFit, kBest, 320, 240, {{0.5, 0.5, kGreen}}},
    {"VideoFastFrame", "video", {160, 160}, kFit, kFast, 320, 240, {}},
    {"VideoFastFrameIsUpright",
     "rotated-video",
     {120, 120},
     kFit,
     kFast,
     240,
     320,
     {{0.1, 0.5, kRed}, {0.9, 0.5, kBlue}}},
    {"ShortVideoFirstFrame", "short-video", {100, 100}, kFit, kBest, 320, 240, {{0.5, 0.5, kBlue}}},
};

// The names become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Media, RenderTest, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RenderTest, KeepsDisplayedProportionsWithinTarget) {
  const RenderCase& c = GetParam();
  if (!MediaFixtures::get().has(c.id)) {
    GTEST_SKIP() << c.id << " cannot be made here (no HEIF encoder or no ffmpeg)";
  }
  const Answer answer = renderNow(c.id, c.target, c.mode, c.delivery);
  ASSERT_EQ(answer.calls, 1);
  ASSERT_NE(answer.image, nullptr) << answer.info.error;
  const std::optional<std::string> jpeg = answer.image->jpegData(0.86);
  ASSERT_TRUE(jpeg);
  const OwnedImage decoded = decodeJpeg(*jpeg);
  ASSERT_NE(decoded, nullptr);
  const double width = vips_image_get_width(decoded.get());
  const double height = vips_image_get_height(decoded.get());
  // The size the image reports has to be the size its JPEG really has.
  EXPECT_EQ(width, answer.image->width());
  EXPECT_EQ(height, answer.image->height());
  // The displayed orientation is final: a kept EXIF tag would make viewers turn it again.
  EXPECT_EQ(vips_image_get_typeof(decoded.get(), VIPS_META_EXIF_NAME), 0u);

  EXPECT_LE(width, c.displayedWidth);
  EXPECT_LE(height, c.displayedHeight);
  const double aspect = static_cast<double>(c.displayedWidth) / c.displayedHeight;
  // One side is rounded to whole pixels, and one pixel there can be worth several on the other, so
  // being within one pixel on either axis is enough. For 400x1600, a result of 26x100 passes: the
  // width is 1 off, though the height is 4 off.
  EXPECT_TRUE(std::abs(width - height * aspect) <= 1 || std::abs(height - width / aspect) <= 1)
      << width << "x" << height << " for a source of " << c.displayedWidth << "x"
      << c.displayedHeight;
  // A source returned at full size may miss the target, because nothing is enlarged, so the target
  // checks do not apply to it.
  const bool wholeSource = width == c.displayedWidth && height == c.displayedHeight;
  if (c.target.width > 0 && c.target.height > 0 && !wholeSource) {
    if (c.mode == kFit) {
      EXPECT_LE(width, c.target.width);
      EXPECT_LE(height, c.target.height);
      // Touching the target on one side rules out a picture smaller than necessary.
      EXPECT_TRUE(width == c.target.width || height == c.target.height);
    } else {
      EXPECT_GE(width, c.target.width);
      EXPECT_GE(height, c.target.height);
      // Covering the target is not enough: one side has to match exactly, or more pixels were
      // rendered than needed.
      EXPECT_TRUE(width == c.target.width || height == c.target.height);
    }
  }
  for (const Probe& probe : c.probes) {
    const Rgb seen = pixel(decoded, probe.x, probe.y);
    EXPECT_TRUE(near(seen, probe.colour))
        << "at " << probe.x << "," << probe.y << ": " << describe(seen) << " instead of "
        << describe(probe.colour);
  }
}

// The quantization table that libjpeg derives from a quality setting (IJG scaling of the
// tables of the JPEG standard's annex K); [0] and [63] read the same in zigzag order.
int scaledEntry(int base, int q) {
  // At 86 the scale is 28, so 16 becomes (448 + 50) / 100 = 4 and 99 becomes 28. At 50 the scale
  // is 100 and the base is unchanged. At 100 the scale is 0 and the clamp raises the result to 1;
  // at 1 the scale is 5000 and 16 would be 800, cut to 255.
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  return std::clamp((base * scale + 50) / 100, 1, 255);
}

// Finds the first 8-bit quantization table by its marker, FF DB; libjpeg writes the luminance
// table first. After the marker come two length bytes, one byte of precision and table number,
// then 64 entries from i + 5. The loop's bound keeps the last read, i + 68, inside the string, and
// the search starts at 2 to pass the start-of-image marker.
std::optional<std::array<int, 64>> luminanceTable(const std::string& jpeg) {
  for (std::size_t i = 2; i + 4 + 65 <= jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        static_cast<unsigned char>(jpeg[i + 1]) == 0xDB && (jpeg[i + 4] & 0xF0) == 0) {
      std::array<int, 64> table{};
      for (int k = 0; k < 64; ++k) table[k] = static_cast<unsigned char>(jpeg[i + 5 + k]);
      return table;
    }
  }
  return std::nullopt;
}

TEST_F(VipsImageManagerTest, JpegQualityMapsOntoEncoderScale) {
  // A PNG through libvips, a JPEG through libjpeg's own decode and reduce.
  for (const char* id : {"screenshot", "sided-photo"}) {
    const Answer answer = renderNow(id, {200, 200});
    ASSERT_NE(answer.image, nullptr) << answer.info.error;
    const struct {
      double quality;
      // The encoder setting expected for that quality; values outside the scale end at its limits,
      // 0.0 at 1 and 1.7 at 100.
      int q;
    } cases[] = {{0.86, 86}, {0.5, 50}, {1.0, 100}, {0.25, 25}, {0.0, 1}, {1.7, 100}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(id) + " at " + std::to_string(c.quality));
      const std::optional<std::string> jpeg = answer.image->jpegData(c.quality);
      ASSERT_TRUE(jpeg);
      const std::optional<std::array<int, 64>> table = luminanceTable(*jpeg);
      ASSERT_TRUE(table);
      // The first and last entries identify the setting without comparing file sizes; 16 and 99
      // are their base values in the standard's luminance table.
      EXPECT_EQ((*table)[0], scaledEntry(16, c.q));
      EXPECT_EQ((*table)[63], scaledEntry(99, c.q));
    }
  }
}

// The thumbnails' encoder writes what libvips' jpegsave with "strip" writes, to the byte: the
// cache's files keep their format, subsampling and tables whichever encoder made them.
TEST(JpegEncoderTest, WritesTheBytesLibvipsWrites) {
  ensureVipsStarted();
  // Noise at an odd size: every block and the partial ones at the edges carry detail.
  const OwnedImage noise = make([](VipsImage** out) {
    return vips_gaussnoise(out, 203, 117, "sigma", 50.0, "mean", 128.0, nullptr);
  });
  const OwnedImage bands = make([&](VipsImage** out) {
    VipsImage* three[] = {noise.get(), noise.get(), noise.get()};
    return vips_bandjoin(three, out, 3, nullptr);
  });
  const OwnedImage colour = make([&](VipsImage** out) {
    // Different gains on the same noise make the channels disagree, so the chroma planes carry
    // detail too. The offsets bring the means back to mid-range, for example -0.7 * 128 + 220 =
    // 130.
    const double scale[] = {1.0, -0.7, 0.4};
    const double offset[] = {0, 220, 60};
    return vips_linear(bands.get(), out, scale, offset, 3, "uchar", TRUE, nullptr);
  });
  const OwnedImage rgb = make([&](VipsImage** out) {
    return vips_copy(colour.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  const OwnedImage grey = make([&](VipsImage** out) {
    return vips_colourspace(rgb.get(), out, VIPS_INTERPRETATION_B_W, nullptr);
  });
  for (const auto& [name, lazy] : {std::pair{"rgb", &rgb}, std::pair{"grey", &grey}}) {
    // Computed once into memory, so both encoders read the same finished pixels.
    const OwnedImage image(vips_image_copy_memory(lazy->get()));
    ASSERT_NE(image, nullptr);
    // 89 and 90 straddle the point where libvips stops subsampling chroma by default; 1 and 100
    // are the ends of the scale.
    for (const int quality : {1, 50, 86, 89, 90, 100}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(quality));
      void* buffer = nullptr;
      size_t length = 0;
      ASSERT_EQ(
          vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, "strip", TRUE, nullptr),
          0);
      const std::string theirs(static_cast<const char*>(buffer), length);
      g_free(buffer);
      const std::optional<std::string> ours = encodeJpeg(image.get(), quality);
      ASSERT_TRUE(ours);
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two binary files.
      EXPECT_TRUE(*ours == theirs) << ours->size() << " bytes against " << theirs.size();
    }
  }
  // What it does not take, libvips still encodes.
  const OwnedImage wide =
      make([&](VipsImage** out) { return vips_cast(rgb.get(), out, VIPS_FORMAT_USHORT, nullptr); });
  // In memory like the images above, so the 16-bit format is what sets this one apart.
  const OwnedImage wideInMemory(vips_image_copy_memory(wide.get()));
  EXPECT_FALSE(encodeJpeg(wideInMemory.get(), 86));
}

TEST_F(VipsImageManagerTest, GivesNoImageForWhatCannotBeShown) {
  // Each fails at a different point: no such asset, a media type without a picture, data that ends
  // early, no data, data in no image or video format, and a path without a file.
  const char* const ids[] = {"unknown-id", "audio", "truncated", "empty",
                             "text",       "gone",  "text-video"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const Answer now = renderNow(id, {200, 200});
    EXPECT_EQ(now.calls, 1);
    EXPECT_EQ(now.image, nullptr);
    // The reason has to reach the caller along with the null image.
    EXPECT_FALSE(now.info.error.empty());
    const Answer later = renderLater(id, {200, 200});
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(later.image, nullptr);
  }
}

TEST_F(VipsImageManagerTest, AnswersOnCallerBeforeReturningWithOrWithoutSynchronous) {
  // Both requests are made before the first check; the list keeps the two answers alive for the
  // whole loop.
  for (const Answer& answer :
       {renderNow("screenshot", {50, 50}), renderLater("screenshot", {50, 50})}) {
    EXPECT_EQ(answer.calls, 1);
    ASSERT_NE(answer.image, nullptr) << answer.info.error;
    EXPECT_TRUE(answer.beforeReturn);
    EXPECT_EQ(answer.thread, std::this_thread::get_id());
  }
}

TEST_F(VipsImageManagerTest, RendersFromSeveralThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread has its own Answer, so the manager, the fixtures and the atomic counter are what they
    // share.
    threads.emplace_back([&, i] {
      const Answer answer = renderNow(i % 2 == 0 ? "photo12mp" : "rotated-photo", {256, 256});
      if (answer.calls == 1 && answer.image && answer.image->jpegData(0.8)) ++good;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 4);

  // And requests without the synchronous flag, which render on their caller too.
  std::vector<std::int64_t> widths;
  ImageRequestOptions options;
  options.deliveryMode = kFast;
  for (int i = 0; i < 12; ++i) {
    manager_.requestImage(asset("photo12mp"), {128, 128}, kFit, options,
                          [&](std::shared_ptr<const Image> image, const ImageResultInfo&) {
                            // Pushed without a lock, which relies on the callback running on this
                            // thread. A missing image is recorded as 0 and so shows up in the
                            // comparison below.
                            widths.push_back(image ? image->width() : 0);
                          });
  }
  // 4032x3024 fitted into 128x128 is 128x96, so twelve widths of 128 are expected.
  EXPECT_EQ(widths, std::vector<std::int64_t>(12, 128));
}

}  // namespace
}  // namespace dd::platform::linux_desktop
