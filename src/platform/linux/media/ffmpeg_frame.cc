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

#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/ffmpeg_input.h"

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

}  // namespace

base::Result<VipsImagePtr> decodeVideoFrame(const OpenedAssetFile& file, const std::string& name,
                                            bool exact, const Deadline& deadline) {
  const std::string what = "cannot decode " + name;
  const std::string tooLong = what + ": took too long";
  std::string error;
  const std::unique_ptr<FfmpegInput> input =
      FfmpegInput::open(file.fd.get(), name, deadline, error);
  if (!input) return base::Error(deadline.passed() ? tooLong : error);
  AVFormatContext* const format = input->get();
  if (const int failed = avformat_find_stream_info(format, nullptr); failed < 0) {
    return base::Error(deadline.passed() ? tooLong : avError(what, failed));
  }
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return base::Error(what + ": no video stream");
  AVStream* stream = format->streams[index];
  const AVCodecParameters* parameters = stream->codecpar;
  if (parameters->width > 0 && parameters->height > 0 &&
      !withinPixelBudget(parameters->width, parameters->height)) {
    return base::Error(what + ": " + std::to_string(parameters->width) + "x" +
                       std::to_string(parameters->height) + " is past the pixel budget");
  }

  av::Codec decoder(avcodec_alloc_context3(codec));
  if (!decoder) return base::Error(what + ": out of memory");
  if (const int failed = avcodec_parameters_to_context(decoder.get(), parameters); failed < 0) {
    return base::Error(avError(what, failed));
  }
  // Renders already run side by side; one frame does not need more threads of its own.
  decoder->thread_count = 1;
  // The decoder refuses to allocate a larger frame, whatever a later packet claims.
  decoder->max_pixels = kPixelBudget;
  if (const int failed = avcodec_open2(decoder.get(), codec, nullptr); failed < 0) {
    return base::Error(avError(what, failed));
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
  if (!packet || !frame || !kept) return base::Error(what + ": out of memory");
  bool haveFrame = false;
  bool draining = false;
  bool done = false;
  while (!done) {
    if (deadline.passed()) return base::Error(tooLong);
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
  if (deadline.passed()) return base::Error(tooLong);
  if (!haveFrame) return base::Error(what + ": no frame decodes");
  return frameToImage(kept.get(), av_guess_sample_aspect_ratio(format, stream, kept.get()),
                      uprightQuarterTurns(stream), what);
}

}  // namespace dd::platform::linux_desktop
