#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stop_token>

#include "dispatch/process_stop.h"
#include "platform/linux/media/ffmpeg_conversion.h"

namespace dd::platform::linux_desktop::conversion {
namespace {

namespace fs = std::filesystem;

bool copyDisplayMatrix(const AVStream* from, AVStream* to) {
  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr) return true;
  std::uint8_t* copy = av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (copy == nullptr) return false;
  std::memcpy(copy, matrix, size);
  return true;
}

// Audio a browser plays inside MP4, so that it can be copied as it is.
bool copyableAudio(AVCodecID codec) {
  return codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_MP3 || codec == AV_CODEC_ID_OPUS;
}

}  // namespace

bool remux(const MediaReader& source, const fs::path& destination, const ConversionRequest& request,
           const VideoConverter::Progress& progress) {
  const std::unique_ptr<FfmpegInput> opened = openInput(source);
  if (!opened) return false;
  AVFormatContext* const input = opened->get();
  // AVI and raw streams may carry decoding times only; MP4 needs presentation times too.
  input->flags |= AVFMT_FLAG_GENPTS;
  const int videoIndex = findStream(input, AVMEDIA_TYPE_VIDEO);
  if (videoIndex < 0) return false;
  int audioIndex = findStream(input, AVMEDIA_TYPE_AUDIO, videoIndex);
  if (audioIndex >= 0 && !copyableAudio(input->streams[audioIndex]->codecpar->codec_id)) {
    audioIndex = -1;
  }
  RenditionOutput output(request);
  if (!output.open(destination)) return false;
  const AVStream* videoIn = input->streams[videoIndex];
  AVStream* videoOut = addCopiedStream(output.get(), videoIn);
  if (videoOut == nullptr || !copyDisplayMatrix(videoIn, videoOut)) return false;
  const AVStream* audioIn = audioIndex >= 0 ? input->streams[audioIndex] : nullptr;
  AVStream* audioOut = audioIn != nullptr ? addCopiedStream(output.get(), audioIn) : nullptr;
  if (audioIn != nullptr && audioOut == nullptr) return false;
  if (!output.writeHeader()) return false;

  ProgressMeter meter(progress, secondsOf(input, videoIn), startSeconds(input));
  std::size_t videoPackets = 0;
  av::Packet packet = av::makePacket();
  if (!packet) return false;
  const std::stop_token stop = dispatch::processStopToken();
  while (true) {
    if (stop.stop_requested()) return false;
    // A read error ends the input, as it does for the ffmpeg program: a video damaged at its
    // end still plays up to there. The stop ends the reads too, and what they leave is no
    // whole rendition.
    if (av_read_frame(input, packet.get()) < 0) break;
    const AVStream* from = input->streams[packet->stream_index];
    const AVStream* to = packet->stream_index == videoIndex   ? videoOut
                         : packet->stream_index == audioIndex ? audioOut
                                                              : nullptr;
    if (to != nullptr) {
      if (packet->stream_index == videoIndex && packet->dts != AV_NOPTS_VALUE &&
          !meter.at(static_cast<double>(packet->dts) * av_q2d(from->time_base))) {
        return false;
      }
      if (!writeCopied(output, packet.get(), from, to)) return false;
      if (to == videoOut) ++videoPackets;
    }
    av_packet_unref(packet.get());
  }
  // A file whose damage leaves no picture is no video to play.
  if (stop.stop_requested() || videoPackets == 0 || !output.finish()) return false;
  return meter.done();
}

}  // namespace dd::platform::linux_desktop::conversion
