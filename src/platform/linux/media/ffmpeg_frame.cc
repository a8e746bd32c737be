#include "platform/linux/media/ffmpeg_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/ffmpeg_input.h"
#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/reader_errors.h"

namespace dd::platform::linux_desktop {
namespace {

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
base::Result<VipsImagePtr> frameToImage(const AVFrame* frame, AVRational sampleAspect,
                                        int quarterTurns, const std::string& what) {
  const int width = frame->width;
  const int height = frame->height;
  if (!withinPixelBudget(width, height))
    return base::Error(what + ": the frame has no usable size");
  const auto format = static_cast<AVPixelFormat>(frame->format);
  if (format == AV_PIX_FMT_NONE || sws_isSupportedInput(format) == 0) {
    return base::Error(what + ": unsupported pixel format");
  }
  const int displayWidth = displayWidthOf(width, height, sampleAspect);
  av::Scaler scaler(sws_getContext(width, height, format, displayWidth, height, AV_PIX_FMT_RGB24,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) return base::Error(what + ": unsupported pixel format");
  const int colorspace =
      frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
  sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colorspace),
                           frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

  // libswscale writes whole vectors: past the last pixel of a row, and past the last row, by
  // up to its alignment. Its destination is a frame FFmpeg allocates for that (aligned and
  // padded strides); the rows are copied into the image afterwards.
  av::Frame rgb(av_frame_alloc());
  if (!rgb) return base::Error(what + ": out of memory");
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = displayWidth;
  rgb->height = height;
  if (av_frame_get_buffer(rgb.get(), 64) < 0) return base::Error(what + ": out of memory");
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, rgb->data, rgb->linesize) !=
      height) {
    return base::Error(what + ": cannot convert the frame");
  }

  VipsImagePtr image(vips_image_new_memory());
  vips_image_init_fields(image.get(), displayWidth, height, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                         VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
  if (vips_image_write_prepare(image.get()) != 0) return base::Error(vipsError(what));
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
      return base::Error(vipsError(what));
    }
    image.reset(rotated);
  }
  return image;
}

// The video stream of an opened container and its decoder, read on from wherever the last
// seek left it. On the calling thread.
class FrameReader {
 public:
  // The best video stream of `reader`'s file, probed and with a decoder of one thread (several
  // decodes already run side by side).
  static base::Result<std::unique_ptr<FrameReader>> open(const MediaReader& reader) {
    const std::string what = "cannot decode " + reader.name();
    base::Result<std::unique_ptr<FfmpegInput>> input = reader.openContainer(true);
    if (!input.ok()) return input.error();
    AVFormatContext* const format = (*input)->get();
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return base::Error(what + ": no video stream");
    base::Result<av::Codec> decoder = reader.openDecoder(format->streams[index], 1);
    if (!decoder.ok()) return decoder.error();
    std::unique_ptr<FrameReader> frames(
        new FrameReader(reader, std::move(input).value(), index, std::move(decoder).value()));
    if (!frames->packet_ || !frames->frame_) return base::Error(what + ": out of memory");
    return frames;
  }

  AVFormatContext* format() const { return input_->get(); }
  AVStream* stream() const { return format()->streams[index_]; }

  // The stream's duration in seconds, else the container's; nothing when neither tells.
  std::optional<double> seconds() const {
    if (stream()->duration != AV_NOPTS_VALUE) {
      return static_cast<double>(stream()->duration) * av_q2d(stream()->time_base);
    }
    if (format()->duration != AV_NOPTS_VALUE) {
      return static_cast<double>(format()->duration) / AV_TIME_BASE;
    }
    return std::nullopt;
  }
  std::int64_t start() const {
    return stream()->start_time != AV_NOPTS_VALUE ? stream()->start_time : 0;
  }

  // Moves to the key frame at or before `wanted` (in the stream's time base); a file that
  // cannot seek is read on from where it is.
  void seekBefore(std::int64_t wanted) {
    if (av_seek_frame(format(), index_, wanted, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(decoder_.get());
    }
  }

  // Decodes on into `kept` up to the first frame at or after `wanted` (with `exact`), or the
  // first frame at all (without), or the last one before the end. False, with nothing in
  // `kept`, when no frame decodes; an error once the deadline passes.
  base::Result<bool> decodeUntil(std::int64_t wanted, bool exact, AVFrame* kept) {
    const std::string late = tooLong("cannot decode " + reader_.name());
    av_frame_unref(kept);
    bool haveFrame = false;
    bool draining = false;
    bool done = false;
    while (!done) {
      if (reader_.deadline().passed()) return base::Error(late);
      if (!draining) {
        if (av_read_frame(format(), packet_.get()) < 0) {
          draining = true;
          avcodec_send_packet(decoder_.get(), nullptr);
        } else {
          // A damaged packet is skipped: the frames after it may still decode.
          if (packet_->stream_index == index_) avcodec_send_packet(decoder_.get(), packet_.get());
          av_packet_unref(packet_.get());
        }
      }
      while (!done) {
        const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
        if (received == AVERROR(EAGAIN)) {
          done = draining;  // nothing more will come
          break;
        }
        if (received < 0) {
          done = true;  // end of stream, or a decoder that gave up: keep what came before
          break;
        }
        av_frame_unref(kept);
        av_frame_move_ref(kept, frame_.get());
        haveFrame = true;
        const std::int64_t pts = kept->best_effort_timestamp;
        done = !exact || pts == AV_NOPTS_VALUE || pts >= wanted;
      }
    }
    // Reads stop at the deadline as at the end of the file; a frame found then is no answer.
    if (reader_.deadline().passed()) return base::Error(late);
    return haveFrame;
  }

  // `frame` upright, at its display aspect ratio, as 8-bit sRGB in memory.
  base::Result<VipsImagePtr> toImage(AVFrame* frame) const {
    return frameToImage(frame, av_guess_sample_aspect_ratio(format(), stream(), frame),
                        uprightQuarterTurns(stream()), "cannot decode " + reader_.name());
  }

 private:
  FrameReader(const MediaReader& reader, std::unique_ptr<FfmpegInput> input, int index,
              av::Codec decoder)
      : reader_(reader),
        input_(std::move(input)),
        index_(index),
        decoder_(std::move(decoder)),
        packet_(av_packet_alloc()),
        frame_(av_frame_alloc()) {}

  const MediaReader& reader_;
  const std::unique_ptr<FfmpegInput> input_;
  const int index_;
  av::Codec decoder_;
  av::Packet packet_;
  av::Frame frame_;
};

}  // namespace

base::Result<VipsImagePtr> decodeVideoFrame(const MediaReader& reader, bool exact) {
  const std::string what = "cannot decode " + reader.name();
  base::Result<std::unique_ptr<FrameReader>> opened = FrameReader::open(reader);
  if (!opened.ok()) return opened.error();
  FrameReader& frames = **opened;
  const std::int64_t start = frames.start();
  const double seconds = frames.seconds().value_or(-1);  // -1: unknown
  std::int64_t wanted = start;
  if (seconds < 0 || seconds > 1) {
    wanted = start + av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, frames.stream()->time_base);
    frames.seekBefore(wanted);
  }
  av::Frame kept(av_frame_alloc());
  if (!kept) return base::Error(what + ": out of memory");
  const base::Result<bool> found = frames.decodeUntil(wanted, exact, kept.get());
  if (!found.ok()) return found.error();
  if (!*found) return base::Error(what + ": no frame decodes");
  return frames.toImage(kept.get());
}

base::Result<VideoFrames> decodeVideoFramesAt(const MediaReader& reader,
                                              std::span<const double> fractions) {
  const std::string what = "cannot decode " + reader.name();
  base::Result<std::unique_ptr<FrameReader>> opened = FrameReader::open(reader);
  if (!opened.ok()) return opened.error();
  FrameReader& frames = **opened;
  VideoFrames out;
  const std::optional<double> seconds = frames.seconds();
  out.durationSeconds = seconds && *seconds > 0 ? *seconds : 0;
  av::Frame kept(av_frame_alloc());
  if (!kept) return base::Error(what + ": out of memory");
  const AVRational timeBase = frames.stream()->time_base;
  std::optional<std::int64_t> lastPts;
  for (const double fraction : fractions) {
    // Without a duration there is nowhere to go but the first frame.
    const std::int64_t wanted =
        frames.start() + av_rescale_q(std::llround(out.durationSeconds * fraction * AV_TIME_BASE),
                                      AV_TIME_BASE_Q, timeBase);
    // Key frames are where the encoder put them, and a copy re-encoded elsewhere puts them
    // elsewhere: the frame at the point itself is decoded from the key frame before it.
    frames.seekBefore(wanted);
    const base::Result<bool> found = frames.decodeUntil(wanted, true, kept.get());
    if (!found.ok()) return found.error();
    if (!*found) continue;
    // A clip shorter than the points are apart gives the same frame twice; once is enough.
    const std::int64_t pts = kept->best_effort_timestamp;
    if (lastPts && pts != AV_NOPTS_VALUE && pts == *lastPts) continue;
    base::Result<VipsImagePtr> image = frames.toImage(kept.get());
    if (!image.ok()) return image.error();
    out.frames.push_back(std::move(image).value());
    lastPts = pts;
    if (out.durationSeconds == 0) break;
  }
  if (out.frames.empty()) return base::Error(what + ": no frame decodes");
  return out;
}

}  // namespace dd::platform::linux_desktop
