#include "platform/linux/media/media_reader.h"

#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE without including it.
#include <jerror.h>
#include <jpeglib.h>

#include "base/io.h"
#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/pipeline_watchdog.h"
#include "platform/linux/media/reader_errors.h"
#include "platform/linux/media/vips_outcome.h"

namespace dd::platform::linux_desktop {
namespace {

enum class JpegOutcome { kDecoded, kLeftToLibvips, kPastBudget, kTooLong, kCutShort };

// Bytes read from the file at a time: a few reads for a phone's photo, where stdio's 4 KiB
// made a thousand.
constexpr std::size_t kJpegReadBytes = 256 * 1024;

// One decode of a JPEG by libjpeg from a descriptor. libjpeg reports fatal errors by calling
// error_exit, which must not return: it jumps back into run(). Only C objects and trivially
// destroyed ones live in run() between its setjmp and a longjmp, and every callback that jumps
// is called from inside libjpeg, so the jump skips no destructor; what needs destroying lives
// in the session, whose destructor releases libjpeg's memory whichever way run() left.
class JpegSession {
 public:
  JpegSession(int fd, const Deadline& deadline, const JpegDecoding& how)
      : fd_(fd), deadline_(deadline), how_(how), buffer_(kJpegReadBytes) {}
  JpegSession(const JpegSession&) = delete;
  JpegSession& operator=(const JpegSession&) = delete;
  // Safe on a struct libjpeg never created: its memory manager is still null.
  ~JpegSession() { jpeg_destroy_decompress(&info_); }

  JpegOutcome run(JpegRows& rows);
  const JpegFrame& frame() const { return frame_; }

 private:
  static JpegSession& of(j_common_ptr info) {
    return *static_cast<JpegSession*>(info->client_data);
  }
  [[noreturn]] static void stop(j_common_ptr info, JpegOutcome outcome) {
    of(info).outcome_ = outcome;
    std::longjmp(of(info).jump_, 1);
  }
  [[noreturn]] static void errorExit(j_common_ptr info) { stop(info, JpegOutcome::kLeftToLibvips); }
  // Warnings say the data is damaged (pixels went missing); a whole decode stops there.
  static void emitMessage(j_common_ptr info, int level) {
    if (level >= 0) return;
    ++info->err->num_warnings;
    if (of(info).how_.whole) stop(info, JpegOutcome::kLeftToLibvips);
  }
  static void initSource(j_decompress_ptr) {}
  static boolean fillInput(j_decompress_ptr info);
  static void skipInput(j_decompress_ptr info, long count);
  static void termSource(j_decompress_ptr) {}
  // Called by libjpeg as it works through the file, also while jpeg_start_decompress reads
  // every scan of a progressive one.
  static void progress(j_common_ptr info) {
    if (of(info).deadline_.passed()) stop(info, JpegOutcome::kTooLong);
  }
  void readMarkers();

  const int fd_;
  const Deadline& deadline_;
  const JpegDecoding how_;
  std::vector<JOCTET> buffer_;
  off_t offset_ = 0;
  jpeg_decompress_struct info_{};
  jpeg_error_mgr errors_{};
  jpeg_source_mgr source_{};
  jpeg_progress_mgr progress_{};
  std::jmp_buf jump_{};
  JpegOutcome outcome_ = JpegOutcome::kDecoded;
  JpegFrame frame_;
};

boolean JpegSession::fillInput(j_decompress_ptr info) {
  JpegSession& session = of(reinterpret_cast<j_common_ptr>(info));
  if (session.deadline_.passed()) stop(reinterpret_cast<j_common_ptr>(info), JpegOutcome::kTooLong);
  ssize_t got = 0;
  do {
    got = pread(session.fd_, session.buffer_.data(), session.buffer_.size(), session.offset_);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (session.how_.whole) stop(reinterpret_cast<j_common_ptr>(info), JpegOutcome::kCutShort);
    // As libjpeg's own sources do: a warning, and an end of image in place of what is missing.
    WARNMS(info, JWRN_JPEG_EOF);
    session.buffer_[0] = 0xFF;
    session.buffer_[1] = JPEG_EOI;
    got = 2;
  } else {
    session.offset_ += got;
  }
  info->src->next_input_byte = session.buffer_.data();
  info->src->bytes_in_buffer = static_cast<std::size_t>(got);
  return TRUE;
}

void JpegSession::skipInput(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& source = *info->src;
  const auto skipped = static_cast<std::size_t>(count);
  if (skipped <= source.bytes_in_buffer) {
    source.next_input_byte += skipped;
    source.bytes_in_buffer -= skipped;
    return;
  }
  // Past what is buffered: the next read starts there (or finds the end of the file).
  of(reinterpret_cast<j_common_ptr>(info)).offset_ +=
      static_cast<off_t>(skipped - source.bytes_in_buffer);
  source.bytes_in_buffer = 0;
}

void JpegSession::readMarkers() {
  frame_.width = static_cast<int>(info_.image_width);
  frame_.height = static_cast<int>(info_.image_height);
  frame_.grey = info_.jpeg_color_space == JCS_GRAYSCALE;
  // libvips' reading of the JFIF density, so that the thumbnail says what it always said.
  if (info_.saw_JFIF_marker && info_.X_density != 1 && info_.Y_density != 1) {
    const double perMillimetre = info_.density_unit == 1 ? 25.4 : info_.density_unit == 2 ? 10 : 0;
    if (perMillimetre > 0) {
      frame_.xres = info_.X_density / perMillimetre;
      frame_.yres = info_.Y_density / perMillimetre;
    }
  }
  for (jpeg_saved_marker_ptr marker = info_.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && frame_.exif.empty() && marker->data_length > 6 &&
        std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
      frame_.exif.assign(reinterpret_cast<const char*>(marker->data), marker->data_length);
    }
    if (marker->marker == JPEG_APP0 + 2 && marker->data_length > 12 &&
        std::memcmp(marker->data, "ICC_PROFILE\0", 12) == 0) {
      frame_.colourProfile = true;
    }
  }
}

JpegOutcome JpegSession::run(JpegRows& rows) {
  info_.err = jpeg_std_error(&errors_);
  errors_.error_exit = errorExit;
  errors_.emit_message = emitMessage;
  errors_.output_message = [](j_common_ptr) {};
  // Before jpeg_create_decompress, which keeps it, and which may already fail.
  info_.client_data = this;
  if (setjmp(jump_) != 0) return outcome_;
  jpeg_create_decompress(&info_);
  source_.init_source = initSource;
  source_.fill_input_buffer = fillInput;
  source_.skip_input_data = skipInput;
  source_.resync_to_restart = jpeg_resync_to_restart;
  source_.term_source = termSource;
  info_.src = &source_;
  progress_.progress_monitor = progress;
  info_.progress = &progress_;
  jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&info_, JPEG_APP0 + 2, 0xffff);
  if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK ||
      (info_.jpeg_color_space != JCS_YCbCr && info_.jpeg_color_space != JCS_GRAYSCALE)) {
    return JpegOutcome::kLeftToLibvips;
  }
  readMarkers();
  // Before jpeg_start_decompress, which allocates the decoder's buffers for the whole width
  // (and, for a progressive file, its coefficients for the whole picture).
  if (!withinPixelBudget(info_.image_width, info_.image_height)) return JpegOutcome::kPastBudget;
  int denominator = rows.denominatorFor(frame_);
  if (denominator != 1 && denominator != 2 && denominator != 4 && denominator != 8) {
    return JpegOutcome::kLeftToLibvips;
  }
  const bool grey = how_.grey || frame_.grey;
  // At 1/8 in colour, libjpeg-turbo 2.1's vector code leaves the last column unwritten when a
  // row holds an odd number of MCUs (Valgrind sees it, in djpeg too); 1/4 writes every pixel.
  const JDIMENSION mcuWidth = DCTSIZE * static_cast<JDIMENSION>(info_.max_h_samp_factor);
  if (denominator == 8 && !grey && (info_.image_width + mcuWidth - 1) / mcuWidth % 2 == 1) {
    denominator = 4;
  }
  info_.scale_num = 1;
  info_.scale_denom = static_cast<unsigned>(denominator);
  info_.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info_);
  const int bands = grey ? 1 : 3;
  if (!rows.begin(static_cast<int>(info_.output_width), static_cast<int>(info_.output_height),
                  bands)) {
    return JpegOutcome::kLeftToLibvips;
  }
  while (info_.output_scanline < info_.output_height) {
    if (deadline_.passed()) return JpegOutcome::kTooLong;
    std::array<JSAMPROW, JpegRows::kBatch> batch{};
    const JDIMENSION wanted =
        std::min<JDIMENSION>(JpegRows::kBatch, info_.output_height - info_.output_scanline);
    for (JDIMENSION i = 0; i < wanted; ++i) {
      batch[i] = rows.row(static_cast<int>(info_.output_scanline + i));
    }
    // libjpeg gives fewer rows than asked at the end of a buffered row group; asking again
    // gives the rest. None at all: the data ran out, and what is missing stays as libjpeg
    // filled it (a whole decode has stopped before).
    const JDIMENSION got = jpeg_read_scanlines(&info_, batch.data(), wanted);
    if (got == 0) break;
    rows.decoded(static_cast<int>(info_.output_scanline));
  }
  // What is left of the file changes nothing decoded.
  jpeg_abort_decompress(&info_);
  return JpegOutcome::kDecoded;
}

// The analysis' grey picture, written where libjpeg decodes it.
class GreyRows final : public JpegRows {
 public:
  GreyRows(const std::function<int(int)>& shrinkFor, JpegGrey& out)
      : shrinkFor_(shrinkFor), out_(out) {}
  int denominatorFor(const JpegFrame& frame) override {
    out_.exif = frame.exif;
    return shrinkFor_(std::max(frame.width, frame.height));
  }
  bool begin(int width, int height, int) override {
    out_.grey.width = width;
    out_.grey.height = height;
    out_.grey.pixels.resize(static_cast<std::size_t>(width) * height);
    return true;
  }
  std::uint8_t* row(int y) override {
    return out_.grey.pixels.data() + static_cast<std::size_t>(y) * out_.grey.width;
  }
  void decoded(int) override {}

 private:
  const std::function<int(int)>& shrinkFor_;
  JpegGrey& out_;
};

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

namespace {

// A JPEG's header from its markers alone: the frame's size and the EXIF block, as libvips' own
// header read gives them, read in one or two preads. libvips' read of a header takes its type
// and cache locks, which serialised the first indexing's readers on every core; libjpeg is not
// needed for what the markers say. Nothing when the file is no plain JPEG or its markers do not
// read cleanly up to the frame: libvips then decides.
std::optional<StillHeader> markerHeader(int fd) {
  constexpr std::size_t kFirstRead = 64 * 1024;
  constexpr int kMaxSegments = 256;
  std::string bytes = base::readAt(fd, 0, kFirstRead);
  if (bytes.size() < 4 || bytes.compare(0, 3, "\xFF\xD8\xFF") != 0) return std::nullopt;
  const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // Makes bytes [0, end) present; false past the end of the file.
  const auto have = [&](std::size_t end) {
    if (end <= bytes.size()) return true;
    if (bytes.size() < kFirstRead || end > 16 * 1024 * 1024) return false;
    bytes += base::readAt(fd, static_cast<off_t>(bytes.size()), end - bytes.size());
    return end <= bytes.size();
  };
  StillHeader header;
  std::size_t at = 2;
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    if (!have(at + 4) || byteAt(at) != 0xFF) return std::nullopt;
    const unsigned marker = byteAt(at + 1);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (marker == 0xDA && header.width != 0) {
      // Every marker libvips would read the header from comes before the first scan.
      header.loader = "jpegload";
      if (!header.exif.empty()) header.orientation = readExif(header.exif).orientation;
      const int orientation = header.orientation.value_or(1);
      header.swapsSides = orientation >= 5 && orientation <= 8;
      return header;
    }
    if (marker == 0xDA || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      return std::nullopt;  // a scan or an end before any frame
    }
    const std::size_t length = byteAt(at + 2) << 8 | byteAt(at + 3);
    if (length < 2 || !have(at + 2 + length)) return std::nullopt;
    const std::string_view payload(bytes.data() + at + 4, length - 2);
    // The first, as libvips keeps: a file whose maker note was put in front of the block an
    // encoder wrote is read by the maker note's.
    if (marker == 0xE1 && header.exif.empty() && payload.size() > 4 &&
        payload.starts_with("Exif")) {
      header.exif.assign(payload);
    }
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (payload.size() < 6 || header.width != 0) return std::nullopt;
      const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(payload[i]); };
      header.height = octet(1) << 8 | octet(2);
      header.width = octet(3) << 8 | octet(4);
      // Arithmetic coding and lossless frames are left to libvips, which may refuse them.
      if (header.width == 0 || header.height == 0 ||
          (marker != 0xC0 && marker != 0xC1 && marker != 0xC2)) {
        return std::nullopt;
      }
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

base::Result<StillHeader> MediaReader::header() const {
  if (header_) return *header_;
  if (std::optional<StillHeader> read = markerHeader(fd_.get())) {
    header_.emplace(std::move(*read));
    return *header_;
  }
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
  JpegGrey out;
  GreyRows rows(shrinkFor, out);
  const base::Result<bool> decoded = decodeJpeg(rows, JpegDecoding{.grey = true, .whole = false});
  if (!decoded.ok()) return decoded.error();
  if (!*decoded) return std::optional<JpegGrey>();
  return std::optional<JpegGrey>(std::move(out));
}

base::Result<bool> MediaReader::decodeJpeg(JpegRows& rows, const JpegDecoding& how) const {
  if (deadline_.passed()) return base::Error(tooLong(what()));
  JpegSession session(fd_.get(), deadline_, how);
  switch (session.run(rows)) {
    case JpegOutcome::kDecoded:
      return true;
    case JpegOutcome::kLeftToLibvips:
      return false;
    case JpegOutcome::kPastBudget:
      return base::Error(pastBudget(what(), session.frame().width, session.frame().height));
    case JpegOutcome::kCutShort:
      return base::Error(what() + ": cut short");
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
