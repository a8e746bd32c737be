#include "platform/linux/media/ffmpeg_conversion.h"

extern "C" {
#include <libavutil/display.h>
}

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "base/unique_fd.h"

namespace dd::platform::linux_desktop::conversion {

namespace fs = std::filesystem;

std::unique_ptr<FfmpegInput> openInput(const MediaReader& file) {
  base::Result<std::unique_ptr<FfmpegInput>> input = file.openContainer(true);
  if (!input.ok()) return nullptr;
  return std::move(input).value();
}

int findStream(AVFormatContext* input, AVMediaType type, int related) {
  const int index = av_find_best_stream(input, type, -1, related, nullptr, 0);
  return index < 0 ? -1 : index;
}

int rotationOf(const AVStream* stream) {
  double counterClockwise = 0;
  if (const std::uint8_t* matrix =
          av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (std::isnan(counterClockwise)) counterClockwise = 0;
  } else if (const AVDictionaryEntry* rotate =
                 av_dict_get(stream->metadata, "rotate", nullptr, 0)) {
    counterClockwise = -std::strtod(rotate->value, nullptr);
  }
  const int clockwise = static_cast<int>(std::lround(-counterClockwise / 90.0)) * 90;
  return ((clockwise % 360) + 360) % 360;
}

std::pair<std::int64_t, std::int64_t> displaySize(const AVCodecParameters* parameters,
                                                  int rotation) {
  std::int64_t width = parameters->width;
  const std::int64_t height = parameters->height;
  const AVRational aspect = parameters->sample_aspect_ratio;
  if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
    width = std::max<std::int64_t>(
        1, std::llround(static_cast<double>(width) * aspect.num / aspect.den));
  }
  if (rotation == 90 || rotation == 270) return {height, width};
  return {width, height};
}

double secondsOf(const AVFormatContext* input, const AVStream* stream) {
  if (input->duration > 0) return static_cast<double>(input->duration) / AV_TIME_BASE;
  if (stream->duration > 0)
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  return 0;
}

double startSeconds(const AVFormatContext* input) {
  return input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / AV_TIME_BASE
                                             : 0.0;
}

av::Output openOutput(const fs::path& destination) {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", destination.c_str()) < 0 ||
      raw == nullptr) {
    return nullptr;
  }
  av::Output output(raw);
  // avio_open creates the file as the umask allows (often 0644); created here first, it is
  // private from its first byte, and avio_open's truncation keeps its mode.
  base::unique_fd created(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created || ::fchmod(created.get(), 0600) != 0) return nullptr;
  created.reset();
  if (avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE) < 0) return nullptr;
  return output;
}

bool writeHeader(AVFormatContext* output) {
  AVDictionary* options = nullptr;
  // The index goes in front, so the browser can start playing (and seek) before the end.
  av_dict_set(&options, "movflags", "+faststart", 0);
  const int status = avformat_write_header(output, &options);
  av_dict_free(&options);
  return status >= 0;
}

AVStream* addCopiedStream(AVFormatContext* output, const AVStream* from) {
  AVStream* to = avformat_new_stream(output, nullptr);
  if (to == nullptr) return nullptr;
  if (avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return nullptr;
  // The source container's tag (a QuickTime or AVI fourcc) may mean nothing in MP4.
  to->codecpar->codec_tag = 0;
  to->time_base = from->time_base;
  return to;
}

bool writeCopied(AVFormatContext* output, AVPacket* packet, const AVStream* from,
                 const AVStream* to) {
  av_packet_rescale_ts(packet, from->time_base, to->time_base);
  packet->stream_index = to->index;
  packet->pos = -1;
  return av_interleaved_write_frame(output, packet) >= 0;
}

}  // namespace dd::platform::linux_desktop::conversion
