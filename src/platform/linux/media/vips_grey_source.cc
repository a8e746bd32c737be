#include "platform/linux/media/vips_grey_source.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/digest.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/ffmpeg_frame.h"
#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

// The grey decode of one file may take this long; past it the analysis moves on.
constexpr std::chrono::milliseconds kGreyTimeLimit = kDecodeTimeLimit;

// The first band of a picture in any colour space, as 8-bit grey: transparent parts over
// white, like the thumbnails show them. The file `source` reads from (if any) is decoded here,
// stopped once `deadline` passes.
std::optional<GreyImage> toGrey(VipsImage* source, const Deadline& deadline) {
  VipsImagePtr held;
  VipsImage* current = source;
  // Each step's result replaces the last; `out` is read only after the operation ran.
  VipsImage* out = nullptr;
  auto step = [&](int failed) {
    if (failed != 0) return false;
    held.reset(out);
    current = out;
    out = nullptr;
    return true;
  };
  if (vips_image_hasalpha(current)) {
    const int colourBands = std::clamp(vips_image_get_bands(current) - 1, 1, 3);
    std::array<double, 3> white = {255, 255, 255};
    VipsArrayDouble* background = vips_array_double_new(white.data(), colourBands);
    const int failed = vips_flatten(current, &out, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (!step(failed)) return std::nullopt;
  }
  if (vips_image_get_bands(current) == 3 && vips_image_get_format(current) == VIPS_FORMAT_UCHAR &&
      vips_image_guess_interpretation(current) == VIPS_INTERPRETATION_sRGB) {
    // Luma straight from the 8-bit channels: the colour-managed route through XYZ costs more
    // than the shrunk decode itself, and a hash needs no more than this.
    VipsImage* weights = vips_image_new_matrixv(3, 1, 0.299, 0.587, 0.114);
    const int failed = vips_recomb(current, &out, weights, nullptr);
    g_object_unref(weights);
    if (!step(failed)) return std::nullopt;
  } else if (!step(vips_colourspace(current, &out, VIPS_INTERPRETATION_B_W, nullptr))) {
    return std::nullopt;
  }
  if (vips_image_get_bands(current) > 1) {
    if (!step(vips_extract_band(current, &out, 0, nullptr))) return std::nullopt;
  }
  if (!step(vips_cast_uchar(current, &out, nullptr))) return std::nullopt;
  base::Result<VipsImagePtr> memory = decodeToMemory(current, "grey", deadline);
  if (!memory.ok() || vips_image_get_bands(memory->get()) != 1) return std::nullopt;
  GreyImage grey;
  grey.width = vips_image_get_width(memory->get());
  grey.height = vips_image_get_height(memory->get());
  grey.pixels.resize(static_cast<std::size_t>(grey.width) * grey.height);
  for (int y = 0; y < grey.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(VIPS_IMAGE_ADDR(memory->get(), 0, y));
    std::copy(row, row + grey.width,
              grey.pixels.begin() + static_cast<std::ptrdiff_t>(y) * grey.width);
  }
  return grey;
}

// libjpeg decodes at 1/2, 1/4 or 1/8 for little more than the cost of reading the file; the
// largest of those that keeps the long side at three quarters of `side` or more.
int jpegShrinkFor(int longSide, int side) {
  int shrink = 1;
  while (shrink < 8 && longSide / (shrink * 2) >= side * 3 / 4) shrink *= 2;
  return shrink;
}

// The picture as EXIF orientation `orientation` (1..8) says it is to be shown.
GreyImage upright(const GreyImage& stored, int orientation) {
  if (orientation < 2 || orientation > 8) return stored;
  const bool swaps = orientation >= 5;
  GreyImage out;
  out.width = swaps ? stored.height : stored.width;
  out.height = swaps ? stored.width : stored.height;
  out.pixels.resize(stored.pixels.size());
  const int w = stored.width;
  const int h = stored.height;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      out.pixels[static_cast<std::size_t>(y) * out.width + x] =
          stored.pixels[static_cast<std::size_t>(sy) * w + sx];
    }
  }
  return out;
}

std::optional<GreyImage> decodeStill(const MediaReader& reader, int side) {
  if (reader.isRaw()) {
    // The embedded preview, shrunk and turned upright by the reader.
    base::Result<VipsImagePtr> picture = reader.rawThumbnail(side, side);
    if (!picture.ok()) {
      vips_error_clear();
      return std::nullopt;
    }
    std::optional<GreyImage> grey = toGrey(picture->get(), reader.deadline());
    if (!grey) vips_error_clear();
    return grey;
  }
  const std::string loader = reader.sniffedLoader();
  if (loader.empty()) return std::nullopt;
  VipsImagePtr turned;
  if (loader == "VipsForeignLoadJpegFile") {
    // The common case on this thread with libjpeg alone: a libvips pipeline hands every
    // picture to a worker thread and back, which costs more than the shrunk decode itself
    // once all cores are busy.
    const base::Result<std::optional<JpegGrey>> fast =
        reader.jpegGrey([side](int longSide) { return jpegShrinkFor(longSide, side); });
    if (!fast.ok()) return std::nullopt;
    if (*fast) {
      const JpegGrey& decoded = **fast;
      const std::optional<int> orientation =
          decoded.exif.empty() ? std::nullopt : readExif(decoded.exif).orientation;
      return orientation ? upright(decoded.grey, *orientation) : decoded.grey;
    }
    const base::Result<StillHeader> header = reader.checkedHeader();
    if (!header.ok()) return std::nullopt;
    const int longSide = std::max(header->width, header->height);
    base::Result<VipsImagePtr> loaded = reader.loadJpeg(
        jpegShrinkFor(longSide, side), StillLoad{.sequential = false, .failOnTruncated = false});
    if (!loaded.ok()) return std::nullopt;
    VipsImage* out = nullptr;
    if (vips_autorot(loaded->get(), &out, nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    turned.reset(out);
  } else {
    // vips chooses each format's own shrink-on-load (HEIC, WebP, PNG) and turns it upright.
    base::Result<VipsImagePtr> thumbnail =
        reader.thumbnail(side, side, StillLoad{.sequential = true, .failOnTruncated = false});
    if (!thumbnail.ok()) return std::nullopt;
    turned = std::move(thumbnail).value();
  }
  std::optional<GreyImage> grey = toGrey(turned.get(), reader.deadline());
  if (!grey) vips_error_clear();
  return grey;
}

// `frame` shrunk to fit `side` x `side`, as grey.
std::optional<GreyImage> greyFrame(VipsImage* frame, int side, const Deadline& deadline) {
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(frame, &out, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr) !=
      0) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImagePtr shrunk(out);
  std::optional<GreyImage> grey = toGrey(shrunk.get(), deadline);
  if (!grey) vips_error_clear();
  return grey;
}

}  // namespace

VipsGreySource::VipsGreySource(AssetLocator locator, std::shared_ptr<ImageManager> frames)
    : locator_(std::move(locator)), frames_(std::move(frames)) {
  ensureVipsStarted();
}

std::optional<FileFingerprint> VipsGreySource::fingerprint(const Asset& asset) {
  const std::optional<LocatedAsset> located = locator_(asset.localIdentifier);
  if (!located) return std::nullopt;
  const base::Result<MediaReader> reader = MediaReader::open(*located, Deadline(kGreyTimeLimit));
  if (!reader.ok()) return std::nullopt;
  const FileFacts& facts = reader->facts();
  FileFingerprint print;
  print.size = facts.size;
  print.key = std::to_string(static_cast<std::uint64_t>(facts.device)) + ":" +
              std::to_string(static_cast<std::uint64_t>(facts.inode)) + ":" +
              std::to_string(facts.size) + ":" + std::to_string(facts.mtimeNs);
  return print;
}

std::optional<GreyImage> VipsGreySource::decodeGrey(const Asset& asset, int side) {
  const std::optional<LocatedAsset> located = locator_(asset.localIdentifier);
  if (!located) return std::nullopt;
  if (located->mediaType == media_type::kImage) {
    const base::Result<MediaReader> reader = MediaReader::open(*located, Deadline(kGreyTimeLimit));
    return reader.ok() ? decodeStill(*reader, side) : std::nullopt;
  }
  if (located->mediaType != media_type::kVideo || !frames_) return std::nullopt;
  ImageRequestOptions options;
  options.synchronous = true;
  options.deliveryMode = DeliveryMode::kFastFormat;
  std::optional<std::string> jpeg;
  frames_->requestImage(asset, {side, side}, ContentMode::kAspectFit, options,
                        [&jpeg](std::shared_ptr<const Image> image, const ImageResultInfo&) {
                          if (image) jpeg = image->jpegData(0.95);
                        });
  if (!jpeg) return std::nullopt;
  VipsImagePtr frame(vips_image_new_from_buffer(jpeg->data(), jpeg->size(), "", nullptr));
  if (!frame) {
    vips_error_clear();
    return std::nullopt;
  }
  std::optional<GreyImage> grey = toGrey(frame.get(), Deadline(kGreyTimeLimit));
  if (!grey) vips_error_clear();
  return grey;
}

std::optional<GreyVideo> VipsGreySource::decodeGreyVideo(const Asset& asset, int side) {
  const std::optional<LocatedAsset> located = locator_(asset.localIdentifier);
  if (!located || located->mediaType != media_type::kVideo) return std::nullopt;
  const base::Result<MediaReader> reader = MediaReader::open(*located, Deadline(kGreyTimeLimit));
  if (!reader.ok()) return std::nullopt;
  base::Result<VideoFrames> frames = decodeVideoFramesAt(*reader, kVideoSamplePoints);
  if (!frames.ok()) {
    vips_error_clear();
    return std::nullopt;
  }
  GreyVideo video;
  video.durationSeconds = frames->durationSeconds;
  for (const VipsImagePtr& frame : frames->frames) {
    std::optional<GreyImage> grey = greyFrame(frame.get(), side, reader->deadline());
    if (!grey) return std::nullopt;
    video.frames.push_back(std::move(*grey));
  }
  return video;
}

std::optional<std::string> VipsGreySource::contentDigest(const Asset& asset) {
  const std::optional<LocatedAsset> located = locator_(asset.localIdentifier);
  if (!located) return std::nullopt;
  const base::Result<MediaReader> reader = MediaReader::open(*located, Deadline(kNoTimeLimit));
  if (!reader.ok()) return std::nullopt;
  base::Result<std::string> digest = base::sha256HexOfFile(reader->descriptor());
  if (!digest.ok()) return std::nullopt;
  return std::move(*digest);
}

}  // namespace dd::platform::linux_desktop
