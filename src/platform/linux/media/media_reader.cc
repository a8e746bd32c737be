#include "platform/linux/media/media_reader.h"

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
#include <string_view>
#include <utility>

#include "platform/linux/media/pipeline_watchdog.h"
#include "platform/linux/media/vips_outcome.h"

namespace dd::platform::linux_desktop {
namespace {

std::string tooLong(const std::string& what) { return what + ": took too long"; }

std::string pastBudget(const std::string& what, std::int64_t width, std::int64_t height) {
  return what + ": " + std::to_string(width) + "x" + std::to_string(height) +
         " is past the pixel budget";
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

enum class JpegOutcome { kDecoded, kNotForLibjpeg, kPastBudget, kTooLong };

// Rows decoded between two looks at the deadline: a 200 MP JPEG at full size is some 12 000
// rows, each a few milliseconds at most.
constexpr int kRowsPerBatch = 16;

// Decodes straight into `out` on the calling thread; only C objects and trivially destroyed
// ones live between setjmp and a longjmp, so nothing is skipped that needed destroying.
JpegOutcome decodeJpegInto(std::FILE* file, const std::function<int(int)>& shrinkFor,
                           const Deadline& deadline, JpegGrey& out, int& width, int& height) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jumpOut;
  errors.manager.output_message = [](j_common_ptr) {};
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return JpegOutcome::kNotForLibjpeg;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_GRAYSCALE)) {
    jpeg_destroy_decompress(&info);
    return JpegOutcome::kNotForLibjpeg;
  }
  // Before jpeg_start_decompress, which allocates the decoder's buffers for the whole width.
  if (!withinPixelBudget(info.image_width, info.image_height)) {
    width = static_cast<int>(info.image_width);
    height = static_cast<int>(info.image_height);
    jpeg_destroy_decompress(&info);
    return JpegOutcome::kPastBudget;
  }
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > 6 &&
        std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
      out.exif.assign(reinterpret_cast<const char*>(marker->data), marker->data_length);
      break;
    }
  }
  const int longSide = static_cast<int>(std::max(info.image_width, info.image_height));
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned>(shrinkFor(longSide));
  // Luma alone: no chroma upsampling and no colour conversion.
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  GreyImage& grey = out.grey;
  grey.width = static_cast<int>(info.output_width);
  grey.height = static_cast<int>(info.output_height);
  grey.pixels.resize(static_cast<std::size_t>(grey.width) * grey.height);
  bool late = false;
  while (info.output_scanline < info.output_height) {
    if (deadline.passed()) {
      late = true;
      break;
    }
    std::array<JSAMPROW, kRowsPerBatch> rows{};
    const JDIMENSION wanted =
        std::min<JDIMENSION>(kRowsPerBatch, info.output_height - info.output_scanline);
    for (JDIMENSION i = 0; i < wanted; ++i) {
      rows[i] =
          grey.pixels.data() + static_cast<std::size_t>(info.output_scanline + i) * grey.width;
    }
    // libjpeg gives fewer rows than asked at the end of a buffered row group; asking again
    // gives the rest. None at all: the data ran out (a truncated file), and what is missing
    // stays as libjpeg filled it.
    if (jpeg_read_scanlines(&info, rows.data(), wanted) == 0) break;
  }
  // What is left of the file (or missing from a truncated one) changes nothing decoded.
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  return late ? JpegOutcome::kTooLong : JpegOutcome::kDecoded;
}

}  // namespace

base::Result<VipsImagePtr> decodeToMemory(VipsImage* image, const std::string& what,
                                          const Deadline& deadline) {
  PipelineWatchdog watch(image, deadline);
  VipsImage* memory = vips_image_copy_memory(image);
  if (memory == nullptr || watch.expired()) {
    if (memory != nullptr) g_object_unref(memory);
    if (watch.expired()) {
      vips_error_clear();
      return base::Error(tooLong(what));
    }
    return base::Error(vipsError(what));
  }
  return VipsImagePtr(memory);
}

MediaReader::MediaReader(OpenedAssetFile file, std::string name, Deadline deadline)
    : fd_(std::move(file.fd)),
      facts_(file.facts),
      name_(std::move(name)),
      deadline_(std::move(deadline)) {}

MediaReader::~MediaReader() = default;

base::Result<MediaReader> MediaReader::open(const LocatedAsset& located, Deadline deadline) {
  AssetFileOutcome opened = openLocatedAsset(located);
  if (!opened.file) return base::Error(std::move(opened.error));
  MediaReader reader(std::move(*opened.file), located.path.string(), std::move(deadline));
  reader.range_ = {located.offset, located.length.value_or(-1)};
  return reader;
}

base::Result<MediaReader> MediaReader::openFile(const std::filesystem::path& path,
                                                Deadline deadline) {
  AssetFileOutcome opened = openAssetFile(path, std::nullopt);
  if (!opened.file) return base::Error(std::move(opened.error));
  return MediaReader(std::move(*opened.file), path.string(), std::move(deadline));
}

std::string MediaReader::vipsName() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

std::string MediaReader::sniffedLoader() const {
  const char* loader = vips_foreign_find_load(vipsName().c_str());
  if (loader == nullptr) {
    vips_error_clear();
    return {};
  }
  return loader;
}

base::Result<StillHeader> MediaReader::header() const {
  if (header_) return *header_;
  VipsImagePtr image(
      vips_image_new_from_file(vipsName().c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!image) {
    header_.emplace(base::Error(vipsError(what())));
    return *header_;
  }
  StillHeader header;
  header.width = vips_image_get_width(image.get());
  header.height = vips_image_get_height(image.get());
  const char* loader = nullptr;
  if (vips_image_get_string(image.get(), VIPS_META_LOADER, &loader) == 0 && loader != nullptr) {
    header.loader = loader;
  }
  if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) != 0) {
    header.orientation = vips_image_get_orientation(image.get());
  }
  header.swapsSides = vips_image_get_orientation_swap(image.get());
  const void* blob = nullptr;
  std::size_t size = 0;
  if (vips_image_get_typeof(image.get(), VIPS_META_EXIF_NAME) != 0 &&
      vips_image_get_blob(image.get(), VIPS_META_EXIF_NAME, &blob, &size) == 0 && blob != nullptr) {
    header.exif.assign(static_cast<const char*>(blob), size);
  }
  vips_error_clear();
  header_.emplace(std::move(header));
  return *header_;
}

base::Result<StillHeader> MediaReader::checkedHeader() const {
  base::Result<StillHeader> read = header();
  if (!read.ok()) return read;
  if (!withinPixelBudget(read->width, read->height)) {
    return base::Error(pastBudget(what(), read->width, read->height));
  }
  if (deadline_.passed()) return base::Error(tooLong(what()));
  return read;
}

base::Result<VipsImagePtr> MediaReader::loadJpeg(int shrink, const StillLoad& how) const {
  const base::Result<StillHeader> checked = checkedHeader();
  if (!checked.ok()) return checked.error();
  if (checked->loader != "jpegload") return base::Error(what() + ": not a JPEG");
  VipsImage* out = nullptr;
  const VipsAccess access = how.sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  const VipsFailOn failOn = how.failOnTruncated ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE;
  if (vips_jpegload(vipsName().c_str(), &out, "shrink", shrink, "access", access, "fail_on", failOn,
                    nullptr) != 0) {
    return base::Error(vipsError(what()));
  }
  return VipsImagePtr(out);
}

base::Result<VipsImagePtr> MediaReader::thumbnail(int width, int height,
                                                  const StillLoad& how) const {
  const base::Result<StillHeader> checked = checkedHeader();
  if (!checked.ok()) return checked.error();
  VipsImage* out = nullptr;
  const VipsFailOn failOn = how.failOnTruncated ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE;
  // vips_thumbnail reads sequentially whatever `how` says: it turns the image itself.
  if (vips_thumbnail(vipsName().c_str(), &out, width, "height", height, "size", VIPS_SIZE_DOWN,
                     "fail_on", failOn, nullptr) != 0) {
    return base::Error(vipsError(what()));
  }
  return VipsImagePtr(out);
}

base::Result<std::optional<JpegGrey>> MediaReader::jpegGrey(
    const std::function<int(int)>& shrinkFor) const {
  if (deadline_.passed()) return base::Error(tooLong(what()));
  // The stream owns a duplicate, read from the start; the reader's descriptor stays open.
  const int fd = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Error(what() + ": out of descriptors");
  std::unique_ptr<std::FILE, FileCloser> file(fdopen(fd, "rb"));
  if (!file) {
    close(fd);
    return base::Error(what() + ": out of memory");
  }
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return base::Error(what() + ": cannot seek");
  JpegGrey out;
  int width = 0;
  int height = 0;
  switch (decodeJpegInto(file.get(), shrinkFor, deadline_, out, width, height)) {
    case JpegOutcome::kDecoded:
      return std::optional<JpegGrey>(std::move(out));
    case JpegOutcome::kNotForLibjpeg:
      return std::optional<JpegGrey>();
    case JpegOutcome::kPastBudget:
      return base::Error(pastBudget(what(), width, height));
    case JpegOutcome::kTooLong:
      break;
  }
  return base::Error(tooLong(what()));
}

base::Result<std::unique_ptr<FfmpegInput>> MediaReader::openContainer(bool probeStreams) const {
  std::string error;
  std::unique_ptr<FfmpegInput> input =
      FfmpegInput::open(fd_.get(), name_, deadline_, error, range_);
  if (!input) return base::Error(deadline_.passed() ? tooLong(what()) : error);
  if (probeStreams) {
    if (const int failed = avformat_find_stream_info(input->get(), nullptr); failed < 0) {
      return base::Error(deadline_.passed() ? tooLong(what()) : avError(what(), failed));
    }
  }
  return input;
}

base::Result<av::Codec> MediaReader::openDecoder(const AVStream* stream, int threads) const {
  const AVCodecParameters* parameters = stream->codecpar;
  if (parameters->width > 0 && parameters->height > 0 &&
      !withinPixelBudget(parameters->width, parameters->height)) {
    return base::Error(pastBudget(what(), parameters->width, parameters->height));
  }
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return base::Error(what() + ": no decoder");
  av::Codec decoder(avcodec_alloc_context3(codec));
  if (!decoder) return base::Error(what() + ": out of memory");
  if (const int failed = avcodec_parameters_to_context(decoder.get(), parameters); failed < 0) {
    return base::Error(avError(what(), failed));
  }
  decoder->thread_count = threads;
  decoder->pkt_timebase = stream->time_base;
  // The decoder refuses to allocate a larger frame, whatever a later packet claims.
  decoder->max_pixels = kPixelBudget;
  if (const int failed = avcodec_open2(decoder.get(), codec, nullptr); failed < 0) {
    return base::Error(avError(what(), failed));
  }
  return decoder;
}

}  // namespace dd::platform::linux_desktop
