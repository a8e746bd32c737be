/*
 * Paints made-up scenes, a vertical colour gradient under overlapping shapes, chosen by a seed,
 * and saves them as JPEG stills or as clips encoded by ffmpeg. A still is rendered at one window
 * position, then passed through libvips steps for size, brightness, blur, crop and rotation. Clips
 * and the frames saved from them share one time-to-position lookup and one pixel renderer, so a
 * frame can be drawn again without decoding the video.
 */
#include "similar_scenes.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "demo_media.h"

namespace dd::demo {
namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, GObjectUnref>;

// Centre and half-extents are fractions of the unit square, so a scene has no pixel size of its
// own.
struct Shape {
  double cx, cy, rx, ry;
  bool ellipse;
  double r, g, b;
  double stripes;  // stripe frequency across the shape; 0 for a plain fill
};

// Sky row 0 is the top colour and row 1 the bottom; later shapes cover earlier ones.
struct Scene {
  double sky[2][3];
  std::vector<Shape> shapes;
};

// The order of the random draws is part of the result: adding, removing or moving one changes what
// is drawn after it. The seed is multiplied as unsigned, so negative or large values wrap without
// overflow.
Scene sceneFor(int seed) {
  std::mt19937 random(static_cast<std::uint32_t>(seed) * 2654435761u + 17);
  std::uniform_real_distribution<double> unit(0, 1);
  Scene scene;
  for (auto& row : scene.sky) {
    for (double& channel : row) channel = 40 + 180 * unit(random);
  }
  const int count = 10 + static_cast<int>(unit(random) * 8);
  for (int i = 0; i < count; ++i) {
    Shape s;
    s.cx = unit(random);
    s.cy = unit(random);
    s.rx = 0.05 + 0.25 * unit(random);
    s.ry = 0.05 + 0.25 * unit(random);
    s.ellipse = unit(random) < 0.5;
    s.r = 255 * unit(random);
    s.g = 255 * unit(random);
    s.b = 255 * unit(random);
    s.stripes = unit(random) < 0.4 ? 8 + 30 * unit(random) : 0;
    scene.shapes.push_back(s);
  }
  return scene;
}

// The scene seen through a window of the unit square moved by (shiftX, shiftY), as 8-bit RGB.
// Stripes finer than `finestStripe` pixels a period are drawn as their mean: a camera's
// optics never resolve them, and drawn point by point they alias, so that a move of a tenth
// of a pixel changes the picture more than a re-encode does.
std::vector<std::uint8_t> renderPixels(const Scene& scene, int width, int height, double shiftX,
                                       double shiftY, double finestStripe = 0) {
  std::vector<bool> resolved;
  for (const Shape& s : scene.shapes) {
    // The stripe phase is (dx + dy) * stripes, so this is its steepest change per pixel, and 2 pi
    // over it is the period. With rx = ry = 0.1 on 320 x 320 pixels, a frequency of 20 gives 7.1
    // pixels and 38 gives 3.7, which a limit of 4 flattens.
    const double radiansPerPixel = s.stripes * std::hypot(1 / (s.rx * width), 1 / (s.ry * height));
    resolved.push_back(2 * M_PI / radiansPerPixel >= finestStripe);
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    // Pixel centres are sampled and the shift is a fraction of the picture, so different sizes
    // show the same view: 0.1 is 32 pixels on a side of 320.
    const double v = (y + 0.5) / height + shiftY;
    for (int x = 0; x < width; ++x) {
      const double u = (x + 0.5) / width + shiftX;
      double c[3];
      const double t = std::clamp(v, 0.0, 1.0);
      for (int k = 0; k < 3; ++k) c[k] = scene.sky[0][k] * (1 - t) + scene.sky[1][k] * t;
      for (std::size_t i = 0; i < scene.shapes.size(); ++i) {
        const Shape& s = scene.shapes[i];
        const double dx = (u - s.cx) / s.rx;
        const double dy = (v - s.cy) / s.ry;
        const bool inside =
            s.ellipse ? dx * dx + dy * dy <= 1 : std::abs(dx) <= 1 && std::abs(dy) <= 1;
        if (!inside) continue;
        // The striped factor swings between 0.5 and 1, so 0.75 keeps the average brightness when
        // stripes are left out.
        const double stripe = s.stripes == 0 ? 1.0
                              : resolved[i]  ? 0.75 + 0.25 * std::sin((dx + dy) * s.stripes)
                                             : 0.75;
        c[0] = s.r * stripe;
        c[1] = s.g * stripe;
        c[2] = s.b * stripe;
      }
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::clamp(c[k], 0.0, 255.0));
    }
  }
  return rgb;
}

// Passes no stripe limit, so even the finest stripes are drawn. The result is null on failure.
Image render(const Scene& scene, int width, int height, double shiftX, double shiftY) {
  const std::vector<std::uint8_t> rgb = renderPixels(scene, width, height, shiftX, shiftY);
  VipsImage* image =
      vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  return Image(image);
}

// `out` by reference: it is read after the operation that fills it has run.
bool apply(Image& image, int failed, VipsImage*& out) {
  if (failed != 0) {
    vips_error_clear();
    return false;
  }
  image.reset(out);
  return true;
}

void startVips() {
  static std::once_flag once;
  std::call_once(once, [] { VIPS_INIT("dedodurur-scenes"); });
}

struct ClipMoment {
  int seed = 0;
  double shiftX = 0;
  double shiftY = 0;
};

// What the camera of `clip` saw at `seconds` into it.
ClipMoment momentOf(const SceneClip& clip, double seconds) {
  ClipMoment moment;
  double start = 0;
  for (const SceneClip::Part& part : clip.parts) {
    moment.seed = part.seed;
    const double into = std::clamp(seconds - start, 0.0, part.seconds);
    moment.shiftX = clip.panPerSecond * into;
    moment.shiftY = clip.panPerSecond * into / 2;
    start += part.seconds;
    if (seconds < start) break;
  }
  return moment;
}

double lengthOf(const SceneClip& clip) {
  double seconds = 0;
  for (const SceneClip::Part& part : clip.parts) seconds += part.seconds;
  return seconds;
}

}  // namespace

// Works from the clip's description, not from its video file. The stripe limit grows with scale: a
// 3.7-pixel period becomes 7.4 at scale 2, still below the limit of 8, so it stays flat.
bool writeClipFrameJpeg(const std::filesystem::path& file, const SceneClip& clip, double seconds,
                        int scale) {
  startVips();
  const ClipMoment moment = momentOf(clip, std::clamp(seconds, 0.0, lengthOf(clip)));
  const int width = clip.width * scale;
  const int height = clip.height * scale;
  // The stripes the clip leaves out stay out at any scale: the same picture, only larger.
  const std::vector<std::uint8_t> rgb =
      renderPixels(sceneFor(moment.seed), width, height, moment.shiftX, moment.shiftY, 4.0 * scale);
  Image image(
      vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR));
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  if (!image || vips_jpegsave(image.get(), file.c_str(), "Q", 90, "strip", TRUE, nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  return true;
}

// Renders the frames to a temporary raw file, then has ffmpeg encode it. Without parts or a
// positive frame rate there is nothing to write.
bool writeSceneClip(const std::filesystem::path& file, const SceneClip& clip) {
  if (clip.parts.empty() || clip.framesPerSecond <= 0) return false;
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  // Raw frames in a file beside the clip: ffmpeg reads them back at the clip's rate.
  const std::filesystem::path frames =
      file.parent_path() / ("." + file.filename().string() + ".rgb");
  {
    // The inner block closes this stream before ffmpeg opens the file.
    std::ofstream stream(frames, std::ios::binary | std::ios::trunc);
    const int count = static_cast<int>(std::lround(lengthOf(clip) * clip.framesPerSecond));
    int lastSeed = -1;
    Scene scene;
    for (int i = 0; i < count && stream; ++i) {
      const ClipMoment moment = momentOf(clip, i / static_cast<double>(clip.framesPerSecond));
      if (moment.seed != lastSeed) scene = sceneFor(lastSeed = moment.seed);
      // The limit of 4 equals that of writeClipFrameJpeg() at scale 1; changing one alone would
      // make the pictures differ.
      const std::vector<std::uint8_t> rgb =
          renderPixels(scene, clip.width, clip.height, moment.shiftX, moment.shiftY, 4);
      stream.write(reinterpret_cast<const char*>(rgb.data()),
                   static_cast<std::streamsize>(rgb.size()));
    }
    // Catches a failed write, such as on a full disk, before a short file gets encoded.
    if (!stream.flush()) {
      std::filesystem::remove(frames, ignored);
      return false;
    }
  }
  // Raw video has no header, so size, pixel format and rate must stand before -i to describe the
  // input; the codec options come after it and apply to the output.
  std::vector<std::string> arguments = {
      "ffmpeg",   "-v",
      "error",    "-y",
      "-f",       "rawvideo",
      "-pix_fmt", "rgb24",
      "-s",       std::to_string(clip.width) + "x" + std::to_string(clip.height),
      "-r",       std::to_string(clip.framesPerSecond),
      "-i",       frames.string()};
  arguments.insert(arguments.end(), clip.codec.begin(), clip.codec.end());
  for (const char* option : {"-pix_fmt", "yuv420p", "-fflags", "+bitexact", "-flags:v", "+bitexact",
                             "-map_metadata", "-1"}) {
    arguments.push_back(option);
  }
  arguments.push_back(file.string());
  const bool encoded = runProgram(arguments);
  std::filesystem::remove(frames, ignored);
  return encoded;
}

// The order of the steps matters: crop counts in the requested width and height, so it follows the
// enlargement and comes before the turn that swaps the sides.
bool writeSceneJpeg(const std::filesystem::path& file, const SceneShot& shot) {
  startVips();
  const Scene scene = sceneFor(shot.seed);
  // Large shots are drawn at a quarter and enlarged: a scene has no detail finer than that.
  const int drawWidth = shot.width > 1600 ? shot.width / 4 : shot.width;
  // Both sides go by the width test, which keeps the proportions: 4000 x 3000 is drawn at 1000 x
  // 750.
  const int drawHeight = shot.width > 1600 ? shot.height / 4 : shot.height;
  Image image = render(scene, drawWidth, drawHeight, shot.shiftX, shot.shiftY);
  if (!image) return false;
  VipsImage* out = nullptr;
  if (drawWidth != shot.width &&
      !apply(image,
             vips_resize(image.get(), &out, static_cast<double>(shot.width) / drawWidth, "vscale",
                         static_cast<double>(shot.height) / drawHeight, nullptr),
             out)) {
    return false;
  }
  if (shot.brightness != 1 &&
      !apply(image, vips_linear1(image.get(), &out, shot.brightness, 0, "uchar", TRUE, nullptr),
             out)) {
    return false;
  }
  if (shot.blurSigma > 0 &&
      !apply(image, vips_gaussblur(image.get(), &out, shot.blurSigma, nullptr), out)) {
    return false;
  }
  if (shot.crop > 0) {
    // The crop is the share cut from each edge: 0.05 of 1000 removes 50 left and right, leaving
    // 900.
    const int left = static_cast<int>(std::lround(shot.width * shot.crop));
    const int top = static_cast<int>(std::lround(shot.height * shot.crop));
    if (!apply(image,
               vips_crop(image.get(), &out, left, top, shot.width - 2 * left, shot.height - 2 * top,
                         nullptr),
               out)) {
      return false;
    }
  }
  // Stores the picture turned 90 degrees counter-clockwise; orientation 6, written below in place
  // of exifOrientation, tells viewers to turn it clockwise again.
  if (shot.sideways && !apply(image, vips_rot270(image.get(), &out, nullptr), out)) return false;
  void* buffer = nullptr;
  std::size_t size = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &size, "Q", shot.quality, "strip", TRUE,
                           nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  std::string jpeg(static_cast<const char*>(buffer), size);
  g_free(buffer);
  if (shot.sideways || shot.exifOrientation > 0) {
    ExifTags tags;
    tags.orientation = shot.sideways ? 6 : shot.exifOrientation;
    const std::string block = exifBlock(tags);
    // An orientation-only block has 50 bytes, so the length, which includes its own two, is 52,
    // stored as 00 34.
    const std::size_t length = block.size() + 2;
    std::string segment = "\xff\xe1";
    segment.push_back(static_cast<char>(length >> 8));
    segment.push_back(static_cast<char>(length & 0xff));
    jpeg.insert(2, segment + block);
  }
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
  return static_cast<bool>(stream.flush());
}

}  // namespace dd::demo
