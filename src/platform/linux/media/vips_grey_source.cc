#include "platform/linux/media/vips_grey_source.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

// After <cstdio>: jpeglib.h uses FILE without including it.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "platform/linux/files/asset_file.h"
#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

// The name that opens the very file `fd` has open, as the image manager reads stills: libvips
// then knows the file's length (a file cut short is an error, not the end of a stream), and
// its operation cache stays off (vips_runtime.cc), so a number used again is never answered
// from it.
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The first band of a picture in any colour space, as 8-bit grey: transparent parts over
// white, like the thumbnails show them.
std::optional<GreyImage> toGrey(VipsImage* source) {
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
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(current, &length);
  if (memory == nullptr) return std::nullopt;
  GreyImage grey;
  grey.width = vips_image_get_width(current);
  grey.height = vips_image_get_height(current);
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  grey.pixels.assign(bytes, bytes + length);
  g_free(memory);
  if (grey.pixels.size() != static_cast<std::size_t>(grey.width) * grey.height) {
    return std::nullopt;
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

// libjpeg reports fatal errors by calling error_exit, which must not return: it jumps back.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Decodes straight into `grey` on the calling thread; only C objects live between setjmp and
// a longjmp, so nothing is skipped that needed destroying. False for files libjpeg cannot turn
// into grey (CMYK ones among them): the libvips path takes those.
bool decodeJpegInto(std::FILE* file, int side, GreyImage& grey, std::string& exif) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jumpOut;
  errors.manager.output_message = [](j_common_ptr) {};
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_GRAYSCALE)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > 6 &&
        std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
      exif.assign(reinterpret_cast<const char*>(marker->data), marker->data_length);
      break;
    }
  }
  const int longSide = static_cast<int>(std::max(info.image_width, info.image_height));
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned>(jpegShrinkFor(longSide, side));
  // Luma alone: no chroma upsampling and no colour conversion.
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  grey.width = static_cast<int>(info.output_width);
  grey.height = static_cast<int>(info.output_height);
  grey.pixels.resize(static_cast<std::size_t>(grey.width) * grey.height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = grey.pixels.data() + static_cast<std::size_t>(info.output_scanline) * grey.width;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
  }
  // What is left of the file (or missing from a truncated one) changes nothing decoded.
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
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

std::optional<GreyImage> decodeJpeg(int opened, int side) {
  // The stream owns a duplicate; the caller's descriptor stays open for the libvips path.
  const int fd = fcntl(opened, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<std::FILE, FileCloser> file(fdopen(fd, "rb"));
  if (!file) {
    close(fd);
    return std::nullopt;
  }
  GreyImage grey;
  std::string exif;
  if (!decodeJpegInto(file.get(), side, grey, exif)) return std::nullopt;
  const std::optional<int> orientation = exif.empty() ? std::nullopt : readExif(exif).orientation;
  return orientation ? upright(grey, *orientation) : grey;
}

std::optional<GreyImage> decodeStill(const OpenedAssetFile& opened, int side) {
  const std::string path = descriptorPath(opened.fd.get());
  const char* loader = vips_foreign_find_load(path.c_str());
  if (loader == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage* out = nullptr;
  if (std::string_view(loader) == "VipsForeignLoadJpegFile") {
    // The common case on this thread with libjpeg alone: a libvips pipeline hands every
    // picture to a worker thread and back, which costs more than the shrunk decode itself
    // once all cores are busy.
    if (std::optional<GreyImage> grey = decodeJpeg(opened.fd.get(), side)) return grey;
    VipsImagePtr header(vips_image_new_from_file(path.c_str(), nullptr));
    if (!header) {
      vips_error_clear();
      return std::nullopt;
    }
    const int longSide =
        std::max(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
    header.reset();
    if (vips_jpegload(path.c_str(), &out, "shrink", jpegShrinkFor(longSide, side), nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    VipsImagePtr loaded(out);
    if (vips_autorot(loaded.get(), &out, nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
  } else {
    // vips chooses each format's own shrink-on-load (HEIC, WebP, PNG) and turns it upright.
    if (vips_thumbnail(path.c_str(), &out, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr) !=
        0) {
      vips_error_clear();
      return std::nullopt;
    }
  }
  VipsImagePtr upright(out);
  std::optional<GreyImage> grey = toGrey(upright.get());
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
  const AssetFileOutcome opened = openLocatedAsset(*located);
  if (!opened.file) return std::nullopt;
  const FileFacts& facts = opened.file->facts;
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
    const AssetFileOutcome opened = openLocatedAsset(*located);
    return opened.file ? decodeStill(*opened.file, side) : std::nullopt;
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
  std::optional<GreyImage> grey = toGrey(frame.get());
  if (!grey) vips_error_clear();
  return grey;
}

std::optional<GreyVideo> VipsGreySource::decodeGreyVideo(const Asset& asset, int side) {
  // One frame for now, as decodeGrey gives it.
  std::optional<GreyImage> frame = decodeGrey(asset, side);
  if (!frame) return std::nullopt;
  GreyVideo video;
  video.frames.push_back(std::move(*frame));
  return video;
}

std::optional<std::string> VipsGreySource::contentDigest(const Asset& asset) {
  const std::optional<LocatedAsset> located = locator_(asset.localIdentifier);
  if (!located) return std::nullopt;
  const AssetFileOutcome opened = openLocatedAsset(*located);
  if (!opened.file) return std::nullopt;
  base::Result<std::string> digest = base::sha256HexOfFile(opened.file->fd.get());
  if (!digest.ok()) return std::nullopt;
  return std::move(*digest);
}

}  // namespace dd::platform::linux_desktop
