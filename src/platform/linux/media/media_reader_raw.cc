// Camera RAW through LibRaw, as part of the media reader: LibRaw reads the reader's own
// descriptor (mapped, never opened again by name), and everything it is asked to unpack has
// passed the pixel budget first. A camera writes a full-size or near full-size JPEG preview
// into nearly every RAW; showing that costs a JPEG decode, where developing the sensor data
// costs seconds, so the sensor data is developed only for a RAW without a preview worth
// showing.
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "dispatch/timer.h"
#include "platform/linux/media/libraw_handles.h"
#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/reader_errors.h"
#include "platform/linux/media/vips_outcome.h"
#include "platform/type_registry.h"

// Debian's LibRaw is built with OpenMP, which would develop a RAW on as many threads as the
// machine has cores, beside the workers the program budgets for decodes. Declared here rather
// than through omp.h, which not every compiler of ours ships.
extern "C" void omp_set_num_threads(int count);

namespace dd::platform::linux_desktop {
namespace {

std::string rawError(const std::string& what, int code) {
  return what + ": " + libraw_strerror(code);
}

// A preview this large on its long side serves any box; a smaller one serves a box it covers.
constexpr int kUsablePreviewSide = 1024;

// What LibRaw may allocate for the sensor data: four 16-bit channels of the largest picture
// the pixel budget lets through. The budget is checked before unpacking; this holds LibRaw to
// it where a decoder allocates by sizes of its own.
constexpr unsigned kMaxRawMemoryMb =
    static_cast<unsigned>(kPixelBudget * 4 * sizeof(std::uint16_t) / (1024 * 1024));

// LibRaw's flip (dcraw's: bit 0 mirrors, bit 1 turns upside down, bit 2 transposes) as the
// EXIF orientation that shows the picture the same way.
int exifOrientation(int flip) {
  static constexpr int kByFlip[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip >= 0 && flip < 8 ? kByFlip[flip] : 1;
}

// What the decoder noticed while reading: LibRaw reads on past the end of a file cut short
// and fills in what was missing, telling only this callback.
struct RawDamage {
  std::atomic<bool> found{false};
};

void noteDamage(void* data, const char* /*file*/, const int /*offset*/) {
  static_cast<RawDamage*>(data)->found = true;
}

// The file's bytes for LibRaw, where a read past the end gives zeros for what is missing. LibRaw
// reads whatever a directory points at, past the end of a damaged file too, and goes on with
// what its buffer held before (its own stack, a fresh allocation): the decoders must never
// see bytes that are no one's.
class ZeroFilledStream final : public LibRaw_buffer_datastream {
 public:
  ZeroFilledStream(const void* bytes, std::size_t size)
      // LibRaw only reads the buffer; its interface predates const.
      : LibRaw_buffer_datastream(const_cast<void*>(bytes), size) {}

  int read(void* into, std::size_t size, std::size_t count) override {
    const INT64 before = tell();
    const int got = LibRaw_buffer_datastream::read(into, size, count);
    std::size_t wanted = 0;
    if (!__builtin_mul_overflow(size, count, &wanted)) {
      const std::size_t copied = static_cast<std::size_t>(std::max<INT64>(tell() - before, 0));
      if (copied < wanted) std::memset(static_cast<char*>(into) + copied, 0, wanted - copied);
    }
    return got;
  }
};

// The largest RAW file read: medium-format backs write some 150 MB.
constexpr std::int64_t kMaxRawFileBytes = std::int64_t{512} << 20;

// The RAW opened by LibRaw over a copy of the reader's descriptor's bytes. A mapping would cost
// less, but a file cut short by another program while it is read (a sync client, a copy in
// progress) would kill the whole program with SIGBUS. Declared in the order they depend on each
// other: the processor goes first, the bytes it reads last.
struct OpenedRaw {
  std::string bytes;
  std::unique_ptr<ZeroFilledStream> stream;
  std::unique_ptr<RawDamage> damage;
  raw::Processor processor;
};

base::Result<OpenedRaw> openRaw(int fd, std::int64_t size, const std::string& what) {
  if (size <= 0) return base::Error(what + ": the file is empty");
  if (size > kMaxRawFileBytes) return base::Error(what + ": the file is too large for a RAW");
  OpenedRaw opened;
  opened.bytes.resize(static_cast<std::size_t>(size));
  std::size_t read = 0;
  while (read < opened.bytes.size()) {
    const ssize_t got = ::pread(fd, opened.bytes.data() + read, opened.bytes.size() - read,
                                static_cast<off_t>(read));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    read += static_cast<std::size_t>(got);
  }
  // Cut short since it was opened: what is left is what LibRaw sees, as of a damaged file.
  opened.bytes.resize(read);
  if (opened.bytes.empty()) return base::Error(what + ": the file is empty");
  // Without LibRaw's own callbacks, which print to the standard error.
  opened.processor = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK |
                                              LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
  opened.damage = std::make_unique<RawDamage>();
  LibRaw& processor = *opened.processor;
  processor.set_dataerror_handler(noteDamage, opened.damage.get());
  processor.imgdata.params.max_raw_memory_mb = kMaxRawMemoryMb;
  opened.stream = std::make_unique<ZeroFilledStream>(opened.bytes.data(), opened.bytes.size());
  if (const int failed = processor.open_datastream(opened.stream.get()); failed != LIBRAW_SUCCESS) {
    return base::Error(rawError(what, failed));
  }
  const libraw_image_sizes_t& sizes = processor.imgdata.sizes;
  if (sizes.width == 0 || sizes.height == 0) return base::Error(what + ": no picture");
  return opened;
}

RawHeader headerOf(const LibRaw& processor) {
  const libraw_image_sizes_t& sizes = processor.imgdata.sizes;
  RawHeader header;
  header.width = sizes.width;
  header.height = sizes.height;
  header.orientation = exifOrientation(sizes.flip);
  // LibRaw turns the camera's local date into a time with mktime; localtime gives it back.
  if (const std::time_t taken = processor.imgdata.other.timestamp; taken > 0) {
    std::tm local{};
    char text[32] = {};
    if (localtime_r(&taken, &local) != nullptr &&
        std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local) > 0) {
      header.captured = text;
    }
  }
  return header;
}

// Stops LibRaw's unpacking and development once the deadline passes: a timer raises LibRaw's
// cancel flag, which its decoders test row by row, and the progress callback answers the
// deadline between stages.
class RawWatchdog {
 public:
  RawWatchdog(LibRaw& processor, const Deadline& deadline,
              dispatch::TimerService& timers = dispatch::TimerService::shared())
      : processor_(processor), deadline_(deadline), timers_(timers) {
    processor_.set_progress_handler(&RawWatchdog::progress, this);
    timer_ = timers_.schedule(deadline.end(), [this] { cancel(); });
    onStop_.emplace(deadline.stopToken(), std::function<void()>([this] { cancel(); }));
  }
  ~RawWatchdog() {
    onStop_.reset();
    timers_.cancel(timer_);
    processor_.set_progress_handler(nullptr, nullptr);
  }
  RawWatchdog(const RawWatchdog&) = delete;
  RawWatchdog& operator=(const RawWatchdog&) = delete;

  bool expired() const { return expired_.load() || deadline_.passed(); }

 private:
  static int progress(void* data, LibRaw_progress /*stage*/, int /*iteration*/, int /*expected*/) {
    auto* self = static_cast<RawWatchdog*>(data);
    if (!self->deadline_.passed()) return 0;
    self->expired_ = true;
    return 1;
  }
  void cancel() {
    expired_ = true;
    processor_.setCancelFlag();
  }

  LibRaw& processor_;
  const Deadline& deadline_;
  dispatch::TimerService& timers_;
  dispatch::TimerId timer_ = 0;
  std::atomic<bool> expired_{false};
  // Last: destroyed first, waiting for a cancel that runs on the stopping thread.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// `image` as EXIF orientation `orientation` says it is shown (vips_autorot reads the tag).
base::Result<VipsImagePtr> turnUpright(VipsImagePtr image, int orientation,
                                       const std::string& what) {
  if (orientation <= 1 || orientation > 8) return image;
  VipsImage* copied = nullptr;
  if (vips_copy(image.get(), &copied, nullptr) != 0) return base::Error(vipsError(what));
  VipsImagePtr tagged(copied);
  vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, orientation);
  VipsImage* upright = nullptr;
  if (vips_autorot(tagged.get(), &upright, nullptr) != 0) return base::Error(vipsError(what));
  return VipsImagePtr(upright);
}

// The box as stored: a picture shown turned a quarter is shrunk into the box turned likewise.
std::pair<int, int> storedBox(int width, int height, const RawHeader& header) {
  return header.swapsSides() ? std::pair{height, width} : std::pair{width, height};
}

bool previewServes(int previewWidth, int previewHeight, std::pair<int, int> box) {
  const int needed = std::min({kUsablePreviewSide, box.first, box.second});
  return std::max(previewWidth, previewHeight) >= needed;
}

// `pixels` (8-bit, interleaved) shrunk into `box` as stored, computed into memory.
base::Result<VipsImagePtr> shrinkPixels(const void* pixels, std::size_t size, int width, int height,
                                        int bands, std::pair<int, int> box, const std::string& what,
                                        const Deadline& deadline) {
  VipsImagePtr wrapped(
      vips_image_new_from_memory(pixels, size, width, height, bands, VIPS_FORMAT_UCHAR));
  if (!wrapped) return base::Error(vipsError(what));
  wrapped->Type = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(wrapped.get(), &out, box.first, "height", box.second, "size",
                           VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr) != 0) {
    return base::Error(vipsError(what));
  }
  VipsImagePtr shrunk(out);
  return decodeToMemory(shrunk.get(), what, deadline);
}

// The embedded JPEG preview, its header checked against the pixel budget before libjpeg
// allocates anything, decoded with libjpeg's shrink-on-load into `box` as stored. Fails on a
// preview cut short. The result no longer reads `bytes`.
base::Result<VipsImagePtr> decodePreviewJpeg(const void* bytes, std::size_t size,
                                             std::pair<int, int> box, const std::string& what,
                                             const Deadline& deadline) {
  VipsImagePtr head(
      vips_image_new_from_buffer(bytes, size, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!head) return base::Error(vipsError(what + " (preview)"));
  const int width = vips_image_get_width(head.get());
  const int height = vips_image_get_height(head.get());
  if (!withinPixelBudget(width, height)) return base::Error(pastBudget(what, width, height));
  if (!previewServes(width, height, box)) return base::Error(what + ": the preview is too small");
  if (deadline.passed()) return base::Error(tooLong(what));
  VipsImage* out = nullptr;
  // The RAW's orientation holds for its preview, which cameras store as the sensor reads.
  if (vips_thumbnail_buffer(const_cast<void*>(bytes), size, &out, box.first, "height", box.second,
                            "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, "fail_on",
                            VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
    return base::Error(vipsError(what + " (preview)"));
  }
  VipsImagePtr shrunk(out);
  return decodeToMemory(shrunk.get(), what, deadline);
}

// The preview LibRaw found, unpacked and decoded; an error when there is none that serves.
base::Result<VipsImagePtr> decodePreview(LibRaw& processor, std::int64_t fileSize,
                                         std::pair<int, int> box, const std::string& what,
                                         const Deadline& deadline) {
  const libraw_thumbnail_t& thumbnail = processor.imgdata.thumbnail;
  // A preview is bytes of the file: a length past the file's is a lie, read before LibRaw
  // allocates by it. Its format is known only once it is unpacked.
  if (thumbnail.tlength == 0 || thumbnail.tlength > fileSize) {
    return base::Error(what + ": no preview");
  }
  if (thumbnail.twidth > 0 && thumbnail.theight > 0 &&
      !withinPixelBudget(thumbnail.twidth, thumbnail.theight)) {
    return base::Error(pastBudget(what, thumbnail.twidth, thumbnail.theight));
  }
  if (const int failed = processor.unpack_thumb(); failed != LIBRAW_SUCCESS) {
    return base::Error(rawError(what, failed));
  }
  if (thumbnail.thumb == nullptr || (thumbnail.tformat != LIBRAW_THUMBNAIL_JPEG &&
                                     thumbnail.tformat != LIBRAW_THUMBNAIL_BITMAP)) {
    return base::Error(what + ": no preview");
  }
  if (thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG) {
    return decodePreviewJpeg(thumbnail.thumb, thumbnail.tlength, box, what, deadline);
  }
  // An 8-bit bitmap: exactly its pixels, or it is not what it claims.
  const int bands = thumbnail.tcolors;
  if ((bands != 1 && bands != 3) ||
      static_cast<std::int64_t>(thumbnail.twidth) * thumbnail.theight * bands !=
          static_cast<std::int64_t>(thumbnail.tlength)) {
    return base::Error(what + ": a damaged preview");
  }
  if (!previewServes(thumbnail.twidth, thumbnail.theight, box)) {
    return base::Error(what + ": the preview is too small");
  }
  return shrinkPixels(thumbnail.thumb, thumbnail.tlength, thumbnail.twidth, thumbnail.theight,
                      bands, box, what, deadline);
}

// The sensor data developed at half size (no demosaic: each 2x2 cell of the colour filter
// gives one pixel), with the camera's white balance, into `box` as stored.
base::Result<VipsImagePtr> develop(OpenedRaw& opened, std::pair<int, int> box,
                                   const std::string& what, const Deadline& deadline) {
  LibRaw& processor = *opened.processor;
  const libraw_image_sizes_t& sizes = processor.imgdata.sizes;
  // Before unpack, which allocates the sensor's whole size.
  if (!withinPixelBudget(sizes.raw_width, sizes.raw_height)) {
    return base::Error(pastBudget(what, sizes.raw_width, sizes.raw_height));
  }
  if (!withinPixelBudget(sizes.width, sizes.height)) {
    return base::Error(pastBudget(what, sizes.width, sizes.height));
  }
  if (deadline.passed()) return base::Error(tooLong(what));
  libraw_output_params_t& params = processor.imgdata.params;
  params.half_size = 1;
  params.use_camera_wb = 1;
  params.output_bps = 8;
  // Turned below, as the preview is.
  params.user_flip = 0;
  RawWatchdog watch(processor, deadline);
  // For this thread's parallel regions: the decode stays on the worker that runs it.
  omp_set_num_threads(1);
  if (const int failed = processor.unpack(); failed != LIBRAW_SUCCESS) {
    return base::Error(watch.expired() ? tooLong(what) : rawError(what, failed));
  }
  if (opened.damage->found) return base::Error(what + ": the sensor data is cut short or damaged");
  if (const int failed = processor.dcraw_process(); failed != LIBRAW_SUCCESS) {
    return base::Error(watch.expired() ? tooLong(what) : rawError(what, failed));
  }
  int failed = LIBRAW_SUCCESS;
  raw::ProcessedImage developed(processor.dcraw_make_mem_image(&failed));
  if (!developed) return base::Error(rawError(what, failed));
  if (developed->type != LIBRAW_IMAGE_BITMAP || developed->bits != 8 ||
      (developed->colors != 1 && developed->colors != 3)) {
    return base::Error(what + ": an unexpected development");
  }
  // Nothing more of the RAW is needed; its buffers go before the shrink.
  processor.recycle();
  return shrinkPixels(developed->data, developed->data_size, developed->width, developed->height,
                      developed->colors, box, what, deadline);
}

}  // namespace

bool MediaReader::isRaw() const {
  static const std::unique_ptr<TypeRegistry> registry = makeBuiltInTypeRegistry();
  const std::string extension = std::filesystem::path(name_).extension().string();
  if (extension.size() < 2) return false;
  const std::optional<std::string> uti = registry->typeForFilenameExtension(extension.substr(1));
  return uti && isRawImageType(*uti);
}

base::Result<RawHeader> MediaReader::rawHeader() const {
  if (rawHeader_) return *rawHeader_;
  base::Result<OpenedRaw> opened = openRaw(fd_.get(), facts_.size, what());
  if (!opened.ok()) {
    rawHeader_.emplace(opened.error());
  } else {
    rawHeader_.emplace(headerOf(*opened->processor));
  }
  return *rawHeader_;
}

base::Result<VipsImagePtr> MediaReader::rawThumbnail(int width, int height) const {
  if (deadline_.passed()) return base::Error(tooLong(what()));
  base::Result<OpenedRaw> opened = openRaw(fd_.get(), facts_.size, what());
  if (!opened.ok()) return opened.error();
  const RawHeader header = headerOf(*opened->processor);
  if (!rawHeader_) rawHeader_.emplace(header);
  const std::pair<int, int> box = storedBox(width, height, header);
  base::Result<VipsImagePtr> picture =
      decodePreview(*opened->processor, facts_.size, box, what(), deadline_);
  if (!picture.ok()) {
    // Too late for the preview is too late for the development.
    if (deadline_.passed()) return base::Error(tooLong(what()));
    vips_error_clear();
    // LibRaw forgets the file when a read of it fails (a preview past the end).
    if (opened->processor->imgdata.sizes.raw_width == 0) {
      opened->processor.reset();
      opened = openRaw(fd_.get(), facts_.size, what());
      if (!opened.ok()) return opened.error();
    }
    picture = develop(*opened, box, what(), deadline_);
    if (!picture.ok()) return picture;
  }
  return turnUpright(std::move(picture).value(), header.orientation, what());
}

}  // namespace dd::platform::linux_desktop
