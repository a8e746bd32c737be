#include "platform/linux/media/vips_image_manager.h"

#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/files/asset_file.h"
#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/ffmpeg_input.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

// Either a value or the reason there is none.
template <typename T>
struct Outcome {
  T value;
  std::string error;
};

// libvips keeps one error buffer for the whole process; taking it also clears it, so that
// it does not grow with every file that fails.
std::string vipsError(const std::string& what) {
  char* text = vips_error_buffer_copy();
  std::string message = what;
  if (text != nullptr && *text != '\0') {
    message += ": ";
    message += text;
    while (!message.empty() && message.back() == '\n') message.pop_back();
  }
  g_free(text);
  return message;
}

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

// Stops a libvips computation once its deadline passes. libvips reports progress only for
// the image a computation writes, once per finished strip, and a thumbnail is a strip or two:
// the whole decode of the file happens inside the first. What stops it is the kill flag of
// the images it reads from, which libvips tests each time an area of one is asked for; a
// watching thread sets it on every image of the pipeline when the time is up. Watches one
// computation, on the thread that makes it.
class PipelineWatchdog {
 public:
  PipelineWatchdog(VipsImage* image, const Deadline& deadline) {
    collect(image);
    watcher_ = std::thread([this, end = deadline.end()] {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, end, [this] { return finished_; })) return;
      expired_ = true;
      for (VipsImage* stage : stages_) vips_image_set_kill(stage, TRUE);
    });
  }
  ~PipelineWatchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    for (VipsImage* stage : stages_) g_object_unref(stage);
  }
  PipelineWatchdog(const PipelineWatchdog&) = delete;
  PipelineWatchdog& operator=(const PipelineWatchdog&) = delete;

  // Whether the deadline stopped the computation. Once the computation has returned.
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  void collect(VipsImage* image) {
    if (std::find(stages_.begin(), stages_.end(), image) != stages_.end()) return;
    g_object_ref(image);
    stages_.push_back(image);
    for (GSList* up = image->upstream; up != nullptr; up = up->next) {
      collect(static_cast<VipsImage*>(up->data));
    }
  }

  std::vector<VipsImage*> stages_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// Computes `image` into memory. The file is decoded here, so this is where the deadline is
// watched.
Outcome<VipsImagePtr> copyToMemory(VipsImage* image, const std::string& what,
                                   const Deadline& deadline) {
  PipelineWatchdog watch(image, deadline);
  VipsImage* memory = vips_image_copy_memory(image);
  if (memory == nullptr || watch.expired()) {
    if (memory != nullptr) g_object_unref(memory);
    if (watch.expired()) {
      vips_error_clear();
      return {nullptr, what + ": took too long"};
    }
    return {nullptr, vipsError(what)};
  }
  return {VipsImagePtr(memory), {}};
}

// Brings the shrunk image into memory as 8-bit sRGB (or grey), so that the Image handed
// out no longer reads the file, and a decoding failure shows here rather than on encoding.
// This is where the pixels are decoded, so this is where the deadline is watched.
Outcome<VipsImagePtr> materialize(VipsImagePtr image, const std::string& what,
                                  const Deadline& deadline) {
  const VipsInterpretation interpretation = vips_image_guess_interpretation(image.get());
  const bool grey =
      interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16;
  const VipsInterpretation wanted = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (interpretation != wanted || vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(image.get(), &converted, wanted, nullptr) != 0) {
      return {nullptr, vipsError(what)};
    }
    image.reset(converted);
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
      VipsImage* cast = nullptr;
      if (vips_cast_uchar(image.get(), &cast, nullptr) != 0) return {nullptr, vipsError(what)};
      image.reset(cast);
    }
  }
  return copyToMemory(image.get(), what, deadline);
}

// A JPEG decoded at 1/2, 1/4 or 1/8 of its size (libjpeg's scaled IDCT), the deepest step that
// still covers `box`; nothing when the file is no JPEG or no step helps. vips_thumbnail stops
// one step earlier, to leave its lanczos3 reduce a factor of at least two: for a 12 MP photo at
// 720x1080 that decodes four times the pixels and reduces them with twice the taps, while
// the reduce left here (below two) shows no difference at the displayed size.
VipsImagePtr loadShrunkJpeg(const std::string& path, Box box) {
  VipsImage* header =
      vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (header == nullptr) {
    vips_error_clear();
    return nullptr;
  }
  VipsImagePtr owned(header);
  const char* loader = nullptr;
  if (vips_image_get_string(header, VIPS_META_LOADER, &loader) != 0 || loader == nullptr ||
      std::string_view(loader) != "jpegload") {
    vips_error_clear();
    return nullptr;
  }
  double width = vips_image_get_width(header);
  double height = vips_image_get_height(header);
  if (vips_image_get_orientation_swap(header)) std::swap(width, height);
  const double shrink = std::max(width / box.width, height / box.height);
  int step = 1;
  while (step < 8 && shrink >= step * 2) step *= 2;
  if (step == 1) return nullptr;
  VipsImage* shrunk =
      vips_image_new_from_file(path.c_str(), "shrink", step, "access", VIPS_ACCESS_SEQUENTIAL,
                               "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  if (shrunk == nullptr) {
    vips_error_clear();
    return nullptr;
  }
  return VipsImagePtr(shrunk);
}

// Catmull-Rom, the kernel libvips calls cubic.
double catmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

constexpr int kWeightShift = 14;

// Calls `body` with the band count (1 or 3) as a constant, which turns the per-pixel band loops
// into plain moves.
template <typename Body>
void forEachBandCount(int bands, Body&& body) {
  if (bands == 3) {
    body.template operator()<3>();
  } else {
    body.template operator()<1>();
  }
}

// `in` (8-bit, in memory) narrowed to `width` columns with the cubic kernel stretched over the
// columns each output pixel stands for, pixel centres aligned and the edge pixels repeated
// outwards, as vips_reduceh does. Ours because the 8-bit vips_reduceh of the libvips we build
// against is plain C per sample: a sixth of a thumbnail's instructions. The columns are turned
// into rows first: every output row is then one weighted sum of whole input rows, with the same
// weights all along, which the compiler turns into vector code.
Outcome<VipsImagePtr> narrowCubic(VipsImage* in, int width, const std::string& what) {
  const int inWidth = vips_image_get_width(in);
  const int height = vips_image_get_height(in);
  const int bands = vips_image_get_bands(in);
  const double shrink = static_cast<double>(inWidth) / width;
  const double support = 2 * shrink;
  const int taps = static_cast<int>(std::ceil(2 * support)) + 1;

  VipsImagePtr out(vips_image_new_memory());
  // The header (resolution, orientation, interpretation) is the input's, at the new width.
  if (vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_ANY, in, nullptr) != 0) {
    return {nullptr, vipsError(what)};
  }
  out->Xsize = width;
  if (vips_image_write_prepare(out.get()) != 0) return {nullptr, vipsError(what)};

  // Column c of the input, as a row of `height` pixels. Rows are padded to whole blocks of
  // kBlock, which lets the compiler vectorise the sums at -O2.
  constexpr std::size_t kBlock = 16;
  const std::size_t usedBytes = static_cast<std::size_t>(height) * bands;
  const std::size_t lineBytes = (usedBytes + kBlock - 1) / kBlock * kBlock;
  // 16-bit, so that the sums below are the multiplications SSE2 has.
  std::vector<std::int16_t> columns(static_cast<std::size_t>(inWidth) * lineBytes);
  forEachBandCount(bands, [&]<int kBands>() {
    for (int y = 0; y < height; ++y) {
      const VipsPel* row = VIPS_IMAGE_ADDR(in, 0, y);
      std::int16_t* to = &columns[static_cast<std::size_t>(y) * kBands];
      for (int c = 0; c < inWidth; ++c, to += lineBytes, row += kBands) {
        for (int b = 0; b < kBands; ++b) to[b] = row[b];
      }
    }
  });

  std::vector<double> exact(taps);
  std::vector<int> weights(taps);
  std::vector<std::int32_t> sums(lineBytes);
  const std::size_t outLineBytes = VIPS_IMAGE_SIZEOF_LINE(out.get());
  std::vector<std::uint8_t> line(lineBytes);
  for (int x = 0; x < width; ++x) {
    const double centre = (x + 0.5) * shrink - 0.5;
    const int left = static_cast<int>(std::floor(centre - support)) + 1;
    // Weights in 14-bit fixed point, summing to exactly one so that flat areas stay flat.
    double total = 0;
    for (int t = 0; t < taps; ++t) {
      exact[t] = catmullRom((left + t - centre) / shrink);
      total += exact[t];
    }
    int fixedTotal = 0;
    int biggest = 0;
    for (int t = 0; t < taps; ++t) {
      weights[t] = static_cast<int>(std::lround(exact[t] / total * (1 << kWeightShift)));
      fixedTotal += weights[t];
      if (weights[t] > weights[biggest]) biggest = t;
    }
    weights[biggest] += (1 << kWeightShift) - fixedTotal;

    std::int32_t* sum = sums.data();
    auto column = [&](int t) { return &columns[std::clamp(left + t, 0, inWidth - 1) * lineBytes]; };
    // The first tap starts the sums, with the rounding.
    {
      const std::int16_t* from = column(0);
      const std::int16_t weight = static_cast<std::int16_t>(weights[0]);
      for (std::size_t i = 0; i < lineBytes; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) {
          sum[i + j] = (1 << (kWeightShift - 1)) + weight * from[i + j];
        }
      }
    }
    for (int t = 1; t < taps; ++t) {
      const std::int16_t* from = column(t);
      const std::int16_t weight = static_cast<std::int16_t>(weights[t]);
      for (std::size_t i = 0; i < lineBytes; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) sum[i + j] += weight * from[i + j];
      }
    }
    for (std::size_t i = 0; i < lineBytes; i += kBlock) {
      for (std::size_t j = 0; j < kBlock; ++j) {
        line[i + j] = static_cast<std::uint8_t>(std::clamp(sums[i + j] >> kWeightShift, 0, 255));
      }
    }
    forEachBandCount(bands, [&]<int kBands>() {
      const std::uint8_t* from = line.data();
      VipsPel* to = VIPS_IMAGE_ADDR(out.get(), x, 0);
      for (int y = 0; y < height; ++y, from += kBands, to += outLineBytes) {
        for (int b = 0; b < kBands; ++b) to[b] = from[b];
      }
    });
  }
  return {std::move(out), {}};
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
std::optional<Outcome<VipsImagePtr>> reducePlainJpeg(VipsImage* shrunk, Box box,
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
      return Outcome<VipsImagePtr>{nullptr, vipsError(what)};
    }
    image.reset(resized);
    if (vips_image_get_orientation(image.get()) > 1) {
      Outcome<VipsImagePtr> decoded = copyToMemory(image.get(), what, deadline);
      if (!decoded.value) return decoded;
      image = std::move(decoded.value);
    }
  } else if (scale < 1.0) {
    if (vscale < 1.0) {
      VipsImage* reduced = nullptr;
      if (vips_reducev(image.get(), &reduced, 1.0 / vscale, "kernel", VIPS_KERNEL_CUBIC, nullptr) !=
          0) {
        return Outcome<VipsImagePtr>{nullptr, vipsError(what)};
      }
      image.reset(reduced);
    }
    Outcome<VipsImagePtr> decoded = copyToMemory(image.get(), what, deadline);
    if (!decoded.value) return decoded;
    image = std::move(decoded.value);
    const int narrowed = static_cast<int>(storedWidth * hscale + 0.5);
    if (narrowed < storedWidth) {
      Outcome<VipsImagePtr> reduced = narrowCubic(image.get(), std::max(narrowed, 1), what);
      if (!reduced.value) return reduced;
      image = std::move(reduced.value);
    }
  } else if (vips_image_get_orientation(image.get()) > 1) {
    // Turned in memory: the decoder reads the file once, top to bottom.
    Outcome<VipsImagePtr> decoded = copyToMemory(image.get(), what, deadline);
    if (!decoded.value) return decoded;
    image = std::move(decoded.value);
  }
  if (vips_image_get_orientation(image.get()) > 1) {
    VipsImage* upright = nullptr;
    if (vips_autorot(image.get(), &upright, nullptr) != 0) {
      return Outcome<VipsImagePtr>{nullptr, vipsError(what)};
    }
    image.reset(upright);
  }
  return Outcome<VipsImagePtr>{std::move(image), {}};
}

// The name that opens the very file `fd` has open, even when its path now names another
// file or nothing. libvips reads a named file as a file: it knows its length, so a file cut
// short is an error rather than the end of a stream. libvips' operation cache stays off
// (vips_runtime.cc), so a number used again for another file is never answered from it.
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The displayed size of the still at `file`, read from its header alone; a still whose first
// page (the one rendered) is past the pixel budget is refused here, before any loader
// allocates its pixels.
Outcome<std::pair<int, int>> displayedStillSize(const std::string& file, const std::string& what) {
  VipsImage* header =
      vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (header == nullptr) return {{}, vipsError(what)};
  VipsImagePtr owned(header);
  int width = vips_image_get_width(header);
  int height = vips_image_get_height(header);
  if (!withinPixelBudget(width, height)) {
    return {{},
            what + ": " + std::to_string(width) + "x" + std::to_string(height) +
                " is past the pixel budget"};
  }
  if (vips_image_get_orientation_swap(header)) std::swap(width, height);
  return {{width, height}, {}};
}

Outcome<VipsImagePtr> renderStill(const OpenedAssetFile& file, const std::string& name,
                                  PixelSize target, ContentMode mode, const Deadline& deadline) {
  const std::string what = "cannot decode " + name;
  if (file.facts.size <= 0) return {nullptr, what + ": the file is empty"};
  const std::string path = descriptorPath(file.fd.get());
  // Only the header is read here; the pixels are read once, by vips_thumbnail below.
  const Outcome<std::pair<int, int>> displayed = displayedStillSize(path, what);
  if (!displayed.error.empty()) return {nullptr, displayed.error};
  const Box box = boxFor(target, mode, displayed.value);
  // Truncated files fail rather than render with a grey lower part: the cleanup screens
  // would otherwise show a damaged photo as if it were whole.
  VipsImage* out = nullptr;
  if (VipsImagePtr shrunk = loadShrunkJpeg(path, box)) {
    if (auto reduced = reducePlainJpeg(shrunk.get(), box, what, deadline)) {
      if (!reduced->value) return {nullptr, reduced->error};
      return materialize(std::move(reduced->value), what, deadline);
    }
    // Rotation, colour profile and the rest of the reduce as vips_thumbnail would do them.
    if (vips_thumbnail_image(shrunk.get(), &out, box.width, "height", box.height, "size",
                             VIPS_SIZE_DOWN, nullptr) != 0) {
      return {nullptr, vipsError(what)};
    }
  } else if (vips_thumbnail(path.c_str(), &out, box.width, "height", box.height, "size",
                            VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
    return {nullptr, vipsError(what)};
  }
  return materialize(VipsImagePtr(out), what, deadline);
}

// Clockwise quarter turns that make the stream's frames upright.
int uprightQuarterTurns(const AVStream* stream) {
  const std::int32_t* matrix = nullptr;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
  const AVPacketSideData* data =
      av_packet_side_data_get(stream->codecpar->coded_side_data,
                              stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  if (data != nullptr && data->size >= 9 * sizeof(std::int32_t)) {
    matrix = reinterpret_cast<const std::int32_t*>(data->data);
  }
#else
  size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data != nullptr && size >= 9 * sizeof(std::int32_t)) {
    matrix = reinterpret_cast<const std::int32_t*>(data);
  }
#endif
  if (matrix == nullptr) return 0;
  // The matrix gives the counter-clockwise angle; phones write multiples of 90 degrees.
  const double counterClockwise = av_display_rotation_get(matrix);
  if (std::isnan(counterClockwise)) return 0;
  const long quarters = std::lround(-counterClockwise / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4);
}

// The width a frame is shown at: anamorphic streams store fewer (or more) columns than they
// show. Sample aspects no camera writes, or widening past the pixel budget, leave the
// stored width.
int displayWidthOf(int width, int height, AVRational sampleAspect) {
  if (sampleAspect.num <= 0 || sampleAspect.den <= 0 || sampleAspect.num == sampleAspect.den) {
    return width;
  }
  const double ratio = av_q2d(sampleAspect);
  if (ratio < 1.0 / 16 || ratio > 16) return width;
  const std::int64_t widened =
      std::max<std::int64_t>(1, av_rescale(width, sampleAspect.num, sampleAspect.den));
  return withinPixelBudget(widened, height) ? static_cast<int>(widened) : width;
}

// Converts a decoded frame, of any pixel format libswscale reads, to upright sRGB at its
// display aspect ratio.
Outcome<VipsImagePtr> frameToImage(const AVFrame* frame, AVRational sampleAspect, int quarterTurns,
                                   const std::string& what) {
  const int width = frame->width;
  const int height = frame->height;
  if (!withinPixelBudget(width, height)) return {nullptr, what + ": the frame has no usable size"};
  const auto format = static_cast<AVPixelFormat>(frame->format);
  if (format == AV_PIX_FMT_NONE || sws_isSupportedInput(format) == 0) {
    return {nullptr, what + ": unsupported pixel format"};
  }
  const int displayWidth = displayWidthOf(width, height, sampleAspect);
  av::Scaler scaler(sws_getContext(width, height, format, displayWidth, height, AV_PIX_FMT_RGB24,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) return {nullptr, what + ": unsupported pixel format"};
  const int colorspace =
      frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
  sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colorspace),
                           frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

  // libswscale writes whole vectors: past the last pixel of a row, and past the last row, by
  // up to its alignment. Its destination is a frame FFmpeg allocates for that (aligned and
  // padded strides); the rows are copied into the image afterwards.
  av::Frame rgb(av_frame_alloc());
  if (!rgb) return {nullptr, what + ": out of memory"};
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = displayWidth;
  rgb->height = height;
  if (av_frame_get_buffer(rgb.get(), 64) < 0) return {nullptr, what + ": out of memory"};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, rgb->data, rgb->linesize) !=
      height) {
    return {nullptr, what + ": cannot convert the frame"};
  }

  VipsImagePtr image(vips_image_new_memory());
  vips_image_init_fields(image.get(), displayWidth, height, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                         VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
  if (vips_image_write_prepare(image.get()) != 0) return {nullptr, vipsError(what)};
  const std::size_t rowBytes = static_cast<std::size_t>(displayWidth) * 3;
  for (int y = 0; y < height; ++y) {
    std::memcpy(VIPS_IMAGE_ADDR(image.get(), 0, y),
                rgb->data[0] + static_cast<std::ptrdiff_t>(y) * rgb->linesize[0], rowBytes);
  }

  static constexpr VipsAngle kAngles[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180,
                                          VIPS_ANGLE_D270};
  if (quarterTurns != 0) {
    VipsImage* rotated = nullptr;
    if (vips_rot(image.get(), &rotated, kAngles[quarterTurns], nullptr) != 0) {
      return {nullptr, vipsError(what)};
    }
    image.reset(rotated);
  }
  return {std::move(image), {}};
}

// The frame about one second in, or the first one of a shorter video. With `exact` false
// the key frame at or before that point will do, which skips decoding up to it.
Outcome<VipsImagePtr> decodeVideoFrame(const OpenedAssetFile& file, const std::string& name,
                                       bool exact, const Deadline& deadline) {
  const std::string what = "cannot decode " + name;
  const std::string tooLong = what + ": took too long";
  std::string error;
  const std::unique_ptr<FfmpegInput> input =
      FfmpegInput::open(file.fd.get(), name, deadline, error);
  if (!input) return {nullptr, deadline.passed() ? tooLong : error};
  AVFormatContext* const format = input->get();
  if (const int failed = avformat_find_stream_info(format, nullptr); failed < 0) {
    return {nullptr, deadline.passed() ? tooLong : avError(what, failed)};
  }
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return {nullptr, what + ": no video stream"};
  AVStream* stream = format->streams[index];
  const AVCodecParameters* parameters = stream->codecpar;
  if (parameters->width > 0 && parameters->height > 0 &&
      !withinPixelBudget(parameters->width, parameters->height)) {
    return {nullptr, what + ": " + std::to_string(parameters->width) + "x" +
                         std::to_string(parameters->height) + " is past the pixel budget"};
  }

  av::Codec decoder(avcodec_alloc_context3(codec));
  if (!decoder) return {nullptr, what + ": out of memory"};
  if (const int failed = avcodec_parameters_to_context(decoder.get(), parameters); failed < 0) {
    return {nullptr, avError(what, failed)};
  }
  // Renders already run side by side; one frame does not need more threads of its own.
  decoder->thread_count = 1;
  // The decoder refuses to allocate a larger frame, whatever a later packet claims.
  decoder->max_pixels = kPixelBudget;
  if (const int failed = avcodec_open2(decoder.get(), codec, nullptr); failed < 0) {
    return {nullptr, avError(what, failed)};
  }

  const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  double seconds = -1;  // unknown
  if (stream->duration != AV_NOPTS_VALUE) {
    seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (format->duration != AV_NOPTS_VALUE) {
    seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
  }
  std::int64_t wanted = start;
  if (seconds < 0 || seconds > 1) {
    wanted = start + av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, stream->time_base);
    // A file that cannot seek is read from its start instead.
    if (av_seek_frame(format, index, wanted, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(decoder.get());
    }
  }

  av::Packet packet(av_packet_alloc());
  av::Frame frame(av_frame_alloc());
  av::Frame kept(av_frame_alloc());
  if (!packet || !frame || !kept) return {nullptr, what + ": out of memory"};
  bool haveFrame = false;
  bool draining = false;
  bool done = false;
  while (!done) {
    if (deadline.passed()) return {nullptr, tooLong};
    if (!draining) {
      if (av_read_frame(format, packet.get()) < 0) {
        draining = true;
        avcodec_send_packet(decoder.get(), nullptr);
      } else {
        // A damaged packet is skipped: the frames after it may still decode.
        if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
      }
    }
    while (!done) {
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN)) {
        done = draining;  // nothing more will come
        break;
      }
      if (received < 0) {
        done = true;  // end of stream, or a decoder that gave up: keep what came before
        break;
      }
      av_frame_unref(kept.get());
      av_frame_move_ref(kept.get(), frame.get());
      haveFrame = true;
      const std::int64_t pts = kept->best_effort_timestamp;
      done = !exact || pts == AV_NOPTS_VALUE || pts >= wanted;
    }
  }
  // Reads stop at the deadline as at the end of the file; a frame found then is no answer.
  if (deadline.passed()) return {nullptr, tooLong};
  if (!haveFrame) return {nullptr, what + ": no frame decodes"};
  return frameToImage(kept.get(), av_guess_sample_aspect_ratio(format, stream, kept.get()),
                      uprightQuarterTurns(stream), what);
}

Outcome<VipsImagePtr> renderVideo(const OpenedAssetFile& file, const std::string& name,
                                  PixelSize target, ContentMode mode, DeliveryMode delivery,
                                  const Deadline& deadline) {
  Outcome<VipsImagePtr> frame =
      decodeVideoFrame(file, name, delivery != DeliveryMode::kFastFormat, deadline);
  if (!frame.value) return frame;
  const std::pair<int, int> displayed{vips_image_get_width(frame.value.get()),
                                      vips_image_get_height(frame.value.get())};
  const Box box = boxFor(target, mode, displayed);
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(frame.value.get(), &out, box.width, "height", box.height, "size",
                           VIPS_SIZE_DOWN, nullptr) != 0) {
    return {nullptr, vipsError("cannot scale a frame of " + name)};
  }
  return materialize(VipsImagePtr(out), "cannot scale a frame of " + name, deadline);
}

}  // namespace

VipsImageManager::VipsImageManager(AssetLocator locator, std::size_t renderers,
                                   std::chrono::milliseconds timeLimit)
    : locator_(std::move(locator)),
      timeLimit_(timeLimit),
      renderers_("image-renders", std::max<std::size_t>(renderers, 1),
                 dispatch::Priority::kUserInitiated) {
  ensureVipsStarted();
}

VipsImageManager::~VipsImageManager() = default;

void VipsImageManager::requestImage(const Asset& asset, PixelSize target, ContentMode mode,
                                    const ImageRequestOptions& options,
                                    const ResultHandler& handler) {
  if (options.synchronous) {
    render(asset.localIdentifier, target, mode, options.deliveryMode, handler);
    return;
  }
  renderers_.post([this, id = asset.localIdentifier, target, mode, delivery = options.deliveryMode,
                   handler] { render(id, target, mode, delivery, handler); });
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
  Outcome<VipsImagePtr> rendered;
  if (located->mediaType != media_type::kImage && located->mediaType != media_type::kVideo) {
    rendered.error = "asset " + localIdentifier + " has no picture";
  } else if (AssetFileOutcome opened = openLocatedAsset(*located); !opened.file) {
    rendered.error = std::move(opened.error);
  } else if (const Deadline deadline(timeLimit_); located->mediaType == media_type::kImage) {
    rendered = renderStill(*opened.file, located->path.string(), target, mode, deadline);
  } else {
    rendered = renderVideo(*opened.file, located->path.string(), target, mode, delivery, deadline);
  }
  if (!rendered.value) {
    info.error = std::move(rendered.error);
    handler(nullptr, info);
    return;
  }
  handler(std::make_shared<VipsBitmap>(std::move(rendered.value)), info);
}

}  // namespace dd::platform::linux_desktop
