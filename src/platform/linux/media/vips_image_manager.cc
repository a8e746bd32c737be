#include "platform/linux/media/vips_image_manager.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/ffmpeg_frame.h"
#include "platform/linux/media/jpeg_encoder.h"
#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/resampler.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_outcome.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

class VipsBitmap final : public Image {
 public:
  explicit VipsBitmap(VipsImagePtr image) : image_(std::move(image)) {}

  std::int64_t width() const override { return vips_image_get_width(image_.get()); }
  std::int64_t height() const override { return vips_image_get_height(image_.get()); }

  std::optional<std::string> jpegData(double quality) const override {
    VipsImage* source = image_.get();
    VipsImagePtr flattened;
    if (vips_image_hasalpha(source)) {
      // JPEG has no transparency; a screenshot's clear parts read as the white page they
      // were drawn on, where the default black would hide dark text.
      double white[] = {255, 255, 255};
      const int colourBands = std::clamp(vips_image_get_bands(source) - 1, 1, 3);
      VipsArrayDouble* background = vips_array_double_new(white, colourBands);
      VipsImage* out = nullptr;
      const int failed = vips_flatten(source, &out, "background", background, nullptr);
      vips_area_unref(VIPS_AREA(background));
      if (failed != 0) {
        vips_error_clear();
        return std::nullopt;
      }
      flattened.reset(out);
      source = out;
    }
    const double clamped = std::isnan(quality) ? 0 : std::clamp(quality, 0.0, 1.0);
    const int q = std::clamp(static_cast<int>(std::lround(clamped * 100)), 1, 100);
    // The flattened image is a pipeline still; the decoded one is in memory already, and only
    // referenced again.
    VipsImagePtr memory(vips_image_copy_memory(source));
    if (!memory) {
      vips_error_clear();
      return std::nullopt;
    }
    if (std::optional<std::string> bytes = encodeJpeg(memory.get(), q)) return bytes;
    source = memory.get();
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(source, &buffer, &length, "Q", q, "strip", TRUE, nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
  }

 private:
  // Decoded in memory and never changed, so concurrent encodes may share it.
  const VipsImagePtr image_;
};

// The box vips_thumbnail shrinks into, so that the result fits (or covers) the target.
struct Box {
  int width;
  int height;
};

constexpr int kUnbounded = VIPS_MAX_COORD;

int boxSide(std::int64_t side) {
  return static_cast<int>(std::clamp<std::int64_t>(side, 1, kUnbounded));
}

// `displayed` is the source's displayed size; it is needed only to fill.
Box boxFor(PixelSize target, ContentMode mode, std::optional<std::pair<int, int>> displayed) {
  if (target.width <= 0 || target.height <= 0) return {kUnbounded, kUnbounded};
  if (mode == ContentMode::kAspectFit || !displayed) {
    return {boxSide(target.width), boxSide(target.height)};
  }
  // To cover the target, the side that needs the larger scale decides; leaving the other
  // side unbounded keeps vips from shrinking past it.
  const auto [width, height] = *displayed;
  const double widthScale = static_cast<double>(target.width) / width;
  const double heightScale = static_cast<double>(target.height) / height;
  if (widthScale >= heightScale) return {boxSide(target.width), kUnbounded};
  return {kUnbounded, boxSide(target.height)};
}

// Brings the shrunk image into memory as 8-bit sRGB (or grey), so that the Image handed
// out no longer reads the file, and a decoding failure shows here rather than on encoding.
// This is where the pixels are decoded, so this is where the deadline is watched.
base::Result<VipsImagePtr> materialize(VipsImagePtr image, const std::string& what,
                                       const Deadline& deadline) {
  const VipsInterpretation interpretation = vips_image_guess_interpretation(image.get());
  const bool grey =
      interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16;
  const VipsInterpretation wanted = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (interpretation != wanted || vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(image.get(), &converted, wanted, nullptr) != 0) {
      return base::Error(vipsError(what));
    }
    image.reset(converted);
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
      VipsImage* cast = nullptr;
      if (vips_cast_uchar(image.get(), &cast, nullptr) != 0) return base::Error(vipsError(what));
      image.reset(cast);
    }
  }
  return decodeToMemory(image.get(), what, deadline);
}

// A JPEG decoded at 1/2, 1/4 or 1/8 of its size (libjpeg's scaled IDCT), the deepest step that
// still covers `box`; nothing when the file is no JPEG or no step helps. vips_thumbnail stops
// one step earlier, to leave its lanczos3 reduce a factor of at least two: for a 12 MP photo at
// 720x1080 that decodes four times the pixels and reduces them with twice the taps, while
// the reduce left here (below two) shows no difference at the displayed size.
VipsImagePtr loadShrunkJpeg(const MediaReader& reader, const StillHeader& header, Box box) {
  if (header.loader != "jpegload") return nullptr;
  const double width = header.displayedWidth();
  const double height = header.displayedHeight();
  const double shrink = std::max(width / box.width, height / box.height);
  int step = 1;
  while (step < 8 && shrink >= step * 2) step *= 2;
  if (step == 1) return nullptr;
  base::Result<VipsImagePtr> shrunk = reader.loadJpeg(step, StillLoad{});
  if (!shrunk.ok()) return nullptr;
  return std::move(shrunk).value();
}

// Past this many pixels after the vertical reduce, narrowCubic's copies of the image would
// cost more memory than its speed is worth, and vips_resize streams instead. A thumbnail of a
// 48 MP photo stays below it.
constexpr std::int64_t kNarrowedInMemoryPixels = 4'000'000;

// The rest of the reduce for a shrunk JPEG without a colour profile, in plain 8-bit sRGB or
// grey (what cameras and messengers write): a cubic kernel, since below a factor of two it
// differs from lanczos3 by far less than the cache's JPEG encode loses, at two thirds of the
// taps; then upright. Nothing when the image needs vips_thumbnail_image's colour handling.
// The height is reduced by vips_reducev while the file decodes, the width in memory.
std::optional<base::Result<VipsImagePtr>> reducePlainJpeg(VipsImage* shrunk, Box box,
                                                          const std::string& what,
                                                          const Deadline& deadline) {
  const VipsInterpretation interpretation = vips_image_get_interpretation(shrunk);
  const int bands = vips_image_get_bands(shrunk);
  const bool plain = vips_image_get_format(shrunk) == VIPS_FORMAT_UCHAR &&
                     ((interpretation == VIPS_INTERPRETATION_sRGB && bands == 3) ||
                      (interpretation == VIPS_INTERPRETATION_B_W && bands == 1));
  if (!plain || vips_image_get_typeof(shrunk, VIPS_META_ICC_NAME) != 0) return std::nullopt;
  const int storedWidth = vips_image_get_width(shrunk);
  const int storedHeight = vips_image_get_height(shrunk);
  double width = storedWidth;
  double height = storedHeight;
  const bool swap = vips_image_get_orientation_swap(shrunk);
  if (swap) std::swap(width, height);
  const double scale = std::min(box.width / width, box.height / height);
  VipsImagePtr image(shrunk);
  g_object_ref(shrunk);
  // The sizes vips_resize would give, neither side below one pixel.
  const double hscale = std::max(scale, 1.0 / storedWidth);
  const double vscale = std::max(scale, 1.0 / storedHeight);
  const std::int64_t reducedPixels =
      static_cast<std::int64_t>(storedWidth) * static_cast<int>(storedHeight * vscale + 0.5);
  if (scale < 1.0 && reducedPixels > kNarrowedInMemoryPixels) {
    VipsImage* resized = nullptr;
    if (vips_resize(image.get(), &resized, scale, "kernel", VIPS_KERNEL_CUBIC, nullptr) != 0) {
      return base::Result<VipsImagePtr>(base::Error(vipsError(what)));
    }
    image.reset(resized);
    if (vips_image_get_orientation(image.get()) > 1) {
      base::Result<VipsImagePtr> decoded = decodeToMemory(image.get(), what, deadline);
      if (!decoded.ok()) return decoded;
      image = std::move(decoded).value();
    }
  } else if (scale < 1.0) {
    if (vscale < 1.0) {
      VipsImage* reduced = nullptr;
      if (vips_reducev(image.get(), &reduced, 1.0 / vscale, "kernel", VIPS_KERNEL_CUBIC, nullptr) !=
          0) {
        return base::Result<VipsImagePtr>(base::Error(vipsError(what)));
      }
      image.reset(reduced);
    }
    base::Result<VipsImagePtr> decoded = decodeToMemory(image.get(), what, deadline);
    if (!decoded.ok()) return decoded;
    image = std::move(decoded).value();
    const int narrowed = static_cast<int>(storedWidth * hscale + 0.5);
    if (narrowed < storedWidth) {
      base::Result<VipsImagePtr> reduced = narrowCubic(image.get(), std::max(narrowed, 1), what);
      if (!reduced.ok()) return reduced;
      image = std::move(reduced).value();
    }
  } else if (vips_image_get_orientation(image.get()) > 1) {
    // Turned in memory: the decoder reads the file once, top to bottom.
    base::Result<VipsImagePtr> decoded = decodeToMemory(image.get(), what, deadline);
    if (!decoded.ok()) return decoded;
    image = std::move(decoded).value();
  }
  if (vips_image_get_orientation(image.get()) > 1) {
    VipsImage* upright = nullptr;
    if (vips_autorot(image.get(), &upright, nullptr) != 0) {
      return base::Result<VipsImagePtr>(base::Error(vipsError(what)));
    }
    image.reset(upright);
  }
  return base::Result<VipsImagePtr>(std::move(image));
}

// An 8-bit image in memory, `bands` 1 (grey) or 3 (sRGB), to be written row by row.
VipsImagePtr memoryImage(int width, int height, int bands, double xres, double yres) {
  VipsImagePtr image(vips_image_new_memory());
  vips_image_init_fields(image.get(), width, height, bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                         bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, xres,
                         yres);
  if (vips_image_write_prepare(image.get()) != 0) {
    vips_error_clear();
    return nullptr;
  }
  return image;
}

// A plain JPEG (YCbCr or grey, no colour profile) shrunk into its box while libjpeg decodes it,
// on the calling thread: the largest of libjpeg's scales (1/8, 1/4, 1/2) that keeps the
// picture at or above the thumbnail's size, each row reduced vertically as it arrives, the
// width in memory, then upright. libvips' own pipeline would hand the rows to a worker and
// back, which costs a thumbnail a fifth more than the decode itself.
class ShrunkJpegRows final : public JpegRows {
 public:
  ShrunkJpegRows(PixelSize target, ContentMode mode) : target_(target), mode_(mode) {}

  int denominatorFor(const JpegFrame& frame) override {
    // libvips turns a profile's colours into sRGB; libjpeg knows nothing of it.
    if (frame.colourProfile) return 0;
    if (!frame.exif.empty()) orientation_ = readExif(frame.exif).orientation.value_or(1);
    if (orientation_ < 1 || orientation_ > 8) orientation_ = 1;
    const bool swaps = orientation_ >= 5;
    const int shownWidth = swaps ? frame.height : frame.width;
    const int shownHeight = swaps ? frame.width : frame.height;
    const Box box = boxFor(target_, mode_, std::pair<int, int>{shownWidth, shownHeight});
    const double scale = std::min({1.0, static_cast<double>(box.width) / shownWidth,
                                   static_cast<double>(box.height) / shownHeight});
    // As stored; neither side below one pixel.
    width_ = std::max(1, static_cast<int>(std::lround(frame.width * scale)));
    height_ = std::max(1, static_cast<int>(std::lround(frame.height * scale)));
    int denominator = 8;
    while (denominator > 1 && ((frame.width + denominator - 1) / denominator < width_ ||
                               (frame.height + denominator - 1) / denominator < height_)) {
      denominator /= 2;
    }
    // Past this the reduce would hold more than it is worth; libvips streams it instead.
    const std::int64_t decodedWidth = (frame.width + denominator - 1) / denominator;
    if (decodedWidth * height_ > kNarrowedInMemoryPixels) return 0;
    xres_ = frame.xres;
    yres_ = frame.yres;
    return denominator;
  }

  bool begin(int width, int height, int bands) override {
    // Decoded larger than asked for (libjpeg's 1/8 passed over), the bound still holds.
    if (width < width_ || height < height_ ||
        static_cast<std::int64_t>(width) * height_ > kNarrowedInMemoryPixels) {
      return false;
    }
    decodedWidth_ = width;
    decodedHeight_ = height;
    reduced_ = memoryImage(width, height_, bands, xres_, yres_);
    if (!reduced_) return false;
    if (height > height_) {
      reducer_ = std::make_unique<RowReducer>(width * bands, height, height_, kBatch);
    }
    return true;
  }

  std::uint8_t* row(int y) override {
    return reducer_ ? reducer_->inputRow(y) : VIPS_IMAGE_ADDR(reduced_.get(), 0, y);
  }

  void decoded(int rows) override {
    rows_ = rows;
    if (reducer_) {
      reducer_->arrived(rows, [this](int y) { return VIPS_IMAGE_ADDR(reduced_.get(), 0, y); });
    }
  }

  // The thumbnail, upright, once every row has been decoded; nothing before that.
  std::optional<base::Result<VipsImagePtr>> finish(const std::string& what) {
    if (!reduced_ || rows_ != decodedHeight_) return std::nullopt;
    VipsImagePtr image = std::move(reduced_);
    if (decodedWidth_ > width_) {
      base::Result<VipsImagePtr> narrowed = narrowCubic(image.get(), width_, what);
      if (!narrowed.ok()) return narrowed;
      image = std::move(narrowed).value();
    }
    if (orientation_ > 1) {
      vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation_);
      VipsImage* upright = nullptr;
      if (vips_autorot(image.get(), &upright, nullptr) != 0) {
        return base::Result<VipsImagePtr>(base::Error(vipsError(what)));
      }
      image.reset(upright);
    }
    return base::Result<VipsImagePtr>(std::move(image));
  }

 private:
  const PixelSize target_;
  const ContentMode mode_;
  int orientation_ = 1;
  int width_ = 0;  // the thumbnail, as stored
  int height_ = 0;
  double xres_ = 1;
  double yres_ = 1;
  int decodedWidth_ = 0;
  int decodedHeight_ = 0;
  int rows_ = 0;
  VipsImagePtr reduced_;  // decoded, reduced to the thumbnail's height
  std::unique_ptr<RowReducer> reducer_;
};

// A plain JPEG through ShrunkJpegRows; nothing when the file is left to libvips (no JPEG, CMYK,
// a colour profile, damaged data). The limits answer at once: a frame past the pixel budget, a
// render past its time, a file cut short, which libvips refuses all the same.
std::optional<base::Result<VipsImagePtr>> renderPlainJpeg(const MediaReader& reader,
                                                          PixelSize target, ContentMode mode,
                                                          const std::string& what) {
  ShrunkJpegRows rows(target, mode);
  const base::Result<bool> decoded = reader.decodeJpeg(rows, JpegDecoding{.whole = true});
  if (!decoded.ok()) return base::Result<VipsImagePtr>(decoded.error());
  if (!*decoded) return std::nullopt;
  return rows.finish(what);
}

// A camera RAW through LibRaw: its embedded preview, or its sensor data developed.
base::Result<VipsImagePtr> renderRaw(const MediaReader& reader, PixelSize target, ContentMode mode,
                                     const std::string& what) {
  const base::Result<RawHeader> header = reader.rawHeader();
  if (!header.ok()) return header.error();
  const Box box = boxFor(target, mode,
                         std::pair<int, int>{header->displayedWidth(), header->displayedHeight()});
  base::Result<VipsImagePtr> picture = reader.rawThumbnail(box.width, box.height);
  if (!picture.ok()) return picture;
  return materialize(std::move(picture).value(), what, reader.deadline());
}

base::Result<VipsImagePtr> renderStill(const MediaReader& reader, PixelSize target,
                                       ContentMode mode) {
  const std::string what = "cannot decode " + reader.name();
  const Deadline& deadline = reader.deadline();
  if (reader.facts().size <= 0) return base::Error(what + ": the file is empty");
  if (reader.isRaw()) return renderRaw(reader, target, mode, what);
  if (auto plain = renderPlainJpeg(reader, target, mode, what)) {
    if (!plain->ok()) return plain->error();
    return materialize(std::move(*plain).value(), what, deadline);
  }
  // Only the header is read here, and a still whose first page (the one rendered) is past the
  // pixel budget is refused before any loader allocates its pixels; the pixels are read once,
  // below.
  const base::Result<StillHeader> header = reader.checkedHeader();
  if (!header.ok()) return header.error();
  const Box box = boxFor(target, mode,
                         std::pair<int, int>{header->displayedWidth(), header->displayedHeight()});
  // Truncated files fail rather than render with a grey lower part: the cleanup screens
  // would otherwise show a damaged photo as if it were whole.
  VipsImage* out = nullptr;
  if (VipsImagePtr shrunk = loadShrunkJpeg(reader, *header, box)) {
    if (auto reduced = reducePlainJpeg(shrunk.get(), box, what, deadline)) {
      if (!reduced->ok()) return reduced->error();
      return materialize(std::move(*reduced).value(), what, deadline);
    }
    // Rotation, colour profile and the rest of the reduce as vips_thumbnail would do them.
    if (vips_thumbnail_image(shrunk.get(), &out, box.width, "height", box.height, "size",
                             VIPS_SIZE_DOWN, nullptr) != 0) {
      return base::Error(vipsError(what));
    }
    return materialize(VipsImagePtr(out), what, deadline);
  }
  base::Result<VipsImagePtr> thumbnail = reader.thumbnail(box.width, box.height, StillLoad{});
  if (!thumbnail.ok()) return thumbnail;
  return materialize(std::move(thumbnail).value(), what, deadline);
}

base::Result<VipsImagePtr> renderVideo(const MediaReader& reader, PixelSize target,
                                       ContentMode mode, DeliveryMode delivery) {
  const std::string& name = reader.name();
  const Deadline& deadline = reader.deadline();
  base::Result<VipsImagePtr> frame =
      decodeVideoFrame(reader, delivery != DeliveryMode::kFastFormat);
  if (!frame.ok()) return frame;
  const std::pair<int, int> displayed{vips_image_get_width(frame->get()),
                                      vips_image_get_height(frame->get())};
  const Box box = boxFor(target, mode, displayed);
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(frame->get(), &out, box.width, "height", box.height, "size",
                           VIPS_SIZE_DOWN, nullptr) != 0) {
    return base::Error(vipsError("cannot scale a frame of " + name));
  }
  return materialize(VipsImagePtr(out), "cannot scale a frame of " + name, deadline);
}

}  // namespace

VipsImageManager::VipsImageManager(AssetLocator locator, std::chrono::milliseconds timeLimit)
    : locator_(std::move(locator)), timeLimit_(timeLimit) {
  ensureVipsStarted();
}

void VipsImageManager::requestImage(const Asset& asset, PixelSize target, ContentMode mode,
                                    const ImageRequestOptions& options,
                                    const ResultHandler& handler) {
  render(asset.localIdentifier, target, mode, options.deliveryMode, handler);
}

void VipsImageManager::render(const std::string& localIdentifier, PixelSize target,
                              ContentMode mode, DeliveryMode delivery,
                              const ResultHandler& handler) const {
  ImageResultInfo info;
  const std::optional<LocatedAsset> located = locator_(localIdentifier);
  if (!located) {
    info.error = "no asset " + localIdentifier;
    handler(nullptr, info);
    return;
  }
  base::Result<VipsImagePtr> rendered = base::Error("asset " + localIdentifier + " has no picture");
  if (located->mediaType == media_type::kImage || located->mediaType == media_type::kVideo) {
    if (base::Result<MediaReader> reader = MediaReader::open(*located, Deadline(timeLimit_));
        !reader.ok()) {
      rendered = reader.error();
    } else if (located->mediaType == media_type::kImage) {
      rendered = renderStill(*reader, target, mode);
    } else {
      rendered = renderVideo(*reader, target, mode, delivery);
    }
  }
  if (!rendered.ok()) {
    info.error = rendered.error().message();
    handler(nullptr, info);
    return;
  }
  handler(std::make_shared<VipsBitmap>(std::move(rendered).value()), info);
}

}  // namespace dd::platform::linux_desktop
