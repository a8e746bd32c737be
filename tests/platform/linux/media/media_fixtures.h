// Media files for the tests of the media room: pictures and clips of red over blue, and files
// made to hurt (headers claiming sizes no photo has). Made with libvips in this process and
// with the ffmpeg and vips programs; each maker writes `file` and says whether it could.
#pragma once

#include <vips/vips.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/media/vips_image_ptr.h"

namespace dd::platform::linux_desktop::media_fixtures {

namespace fs = std::filesystem;

using OwnedImage = VipsImagePtr;
using Maker = std::function<bool(const fs::path&)>;

void writeBytes(const fs::path& file, const std::string& bytes);
std::string readBytes(const fs::path& file);
// Runs the ffmpeg program quietly with `arguments`; false when it fails or is missing.
bool ffmpeg(const std::vector<std::string>& arguments);

// Saves a vips image built by `build` (given a scratch pointer to fill); false on failure.
template <typename Build>
bool saveVips(const fs::path& file, Build build, const char* options = "") {
  VipsImage* image = nullptr;
  if (!build(&image) || image == nullptr) {
    vips_error_clear();
    return false;
  }
  OwnedImage owned(image);
  const std::string target = file.string() + options;
  const bool saved = vips_image_write_to_file(image, target.c_str(), nullptr) == 0;
  vips_error_clear();
  return saved;
}

// Red on top, blue below, `width` x `height` stored pixels, 8-bit sRGB.
bool redOverBlue(VipsImage** out, int width, int height);

// A GIF whose header claims 65535x65535 pixels with one tiny frame: 35 bytes that ask a
// decoder for 17 GB.
std::string gifBomb();
// A grey PNG whose header claims 50000x50000 pixels (2.5 GP), with a few rows of data.
std::string pngBomb();
// A grey TIFF whose header claims 100000x100000 pixels (10 GP) in one strip of a few bytes.
std::string tiffBomb();

// A JPEG of red over blue, `width` x `height`, with libvips' save options ("[interlace]").
std::string redOverBlueJpeg(int width, int height, const char* options = "");
// A small JPEG of red over blue whose frame header then claims `side` x `side`: past the pixel
// budget from 14143 up, with data for a few blocks only.
Maker jpegClaiming(int side);
// A 640x480 JPEG of red over blue with a restart marker written into the middle of its
// entropy-coded data, where none belongs: whole, but damaged, as a bad copy leaves it.
bool jpegDamaged(const fs::path& file);

// A clip of red over blue, `width` x `height` stored, with ffmpeg's output options.
Maker clip(int width, int height, double seconds, std::vector<std::string> output);
extern const std::vector<std::string> kH264;
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more);
std::vector<std::string> ffv1(const std::string& pixelFormat);
std::vector<std::string> raw(const std::string& pixelFormat);

// A 300x300 Matroska clip whose track header is then made to claim 16000x16000 (256 MP): past
// the pixel budget, yet small enough that FFmpeg's own size check lets it through.
bool claimsHugeFrames(const fs::path& file);

// A HEIC of red over blue, encoded by the vips program.
Maker heic(int width, int height);
// A small HEIC whose image header (its ispe box) then claims 20000x20000 (400 MP): past the
// pixel budget, below libheif's own limit.
bool heicClaimsHugeSize(const fs::path& file);

// A camera RAW as a minimal DNG: a colour filter array of 16-bit samples (RGGB) in the first
// directory, with an optional preview in a sub-directory, as cameras and converters write
// them. The sensor shows `sensorTopRed` ? red over blue : blue over red, so that a render
// tells which of the two it shows; a JPEG preview shows red over blue.
struct DngOptions {
  int width = 300;  // the sensor, as stored
  int height = 200;
  int orientation = 1;  // the TIFF orientation tag
  bool sensorTopRed = false;
  enum class Preview { kNone, kJpeg, kBitmap } preview = Preview::kNone;
  int previewWidth = 240;
  int previewHeight = 160;
  // The sizes the tags claim, when they lie (0: the true sizes); the data stays small.
  int claimedWidth = 0;
  int claimedHeight = 0;
  // Written into the preview JPEG's frame header instead of its true size (0: true size).
  int previewClaimedSide = 0;
  const char* dateTime = "2021:06:15 14:30:00";
};
std::string dng(const DngOptions& options);

}  // namespace dd::platform::linux_desktop::media_fixtures
