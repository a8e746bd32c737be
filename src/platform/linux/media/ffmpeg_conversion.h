// What the remux and the transcode of the video converter share: opening the input and the
// MP4 output, finding streams, the picture's turn and shown size, stream copies and progress.
// Internal to the converter's files.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/ffmpeg_input.h"
#include "platform/linux/media/ffmpeg_video_converter.h"
#include "platform/linux/media/media_reader.h"
#include "platform/video_converter.h"

namespace dd::platform::linux_desktop::conversion {

// The file's container with its streams probed. Null when it cannot be opened or probed
// before the reader's deadline.
std::unique_ptr<FfmpegInput> openInput(const MediaReader& file);

// The best stream of `type` (near `related` when given), or -1 when there is none.
int findStream(AVFormatContext* input, AVMediaType type, int related = -1);

// Degrees clockwise, as the display matrix (or an old "rotate" tag) turns the picture.
int rotationOf(const AVStream* stream);

// The shown size of a coded picture: the sample aspect ratio and the rotation applied.
std::pair<std::int64_t, std::int64_t> displaySize(const AVCodecParameters* parameters,
                                                  int rotation);

// The duration in seconds, the container's when it knows it, else the stream's; 0 when
// neither does.
double secondsOf(const AVFormatContext* input, const AVStream* stream);
// Where the input's timeline starts, in seconds.
double startSeconds(const AVFormatContext* input);

// Reports progress at most every 1% of the duration, so that the caller's lock is not taken
// for every packet.
class ProgressMeter {
 public:
  ProgressMeter(const VideoConverter::Progress& progress, double seconds, double start)
      : progress_(progress), seconds_(seconds), start_(start) {}
  // False once the caller wants the conversion stopped.
  bool at(double seconds) {
    if (!progress_ || seconds_ <= 0) return true;
    const double fraction = std::clamp((seconds - start_) / seconds_, 0.0, 1.0);
    if (fraction < reported_ + 0.01) return true;
    reported_ = fraction;
    return progress_(fraction);
  }
  bool done() { return !progress_ || progress_(1.0); }

 private:
  const VideoConverter::Progress& progress_;
  const double seconds_;
  const double start_;
  double reported_ = 0;
};

// What a conversion writes: the whole MP4 at its destination, its index in front, and, when
// the request names a growing file, the same packets as a fragmented MP4 that can be played
// while it is written. Fragments are cut here rather than by the muxer, before a video key
// frame once the fragment holds kGrowingFragmentSeconds, so that exactly what is on disk is
// known when the request's `written` is told.
class RenditionOutput {
 public:
  explicit RenditionOutput(const ConversionRequest& request) : request_(request) {}
  RenditionOutput(const RenditionOutput&) = delete;
  RenditionOutput& operator=(const RenditionOutput&) = delete;

  // Creates the whole MP4 at `destination` (and, when asked for, the growing one), private
  // from their first byte; false when either cannot be created.
  bool open(const std::filesystem::path& destination);
  // The whole MP4's context, to add the streams to.
  AVFormatContext* get() const { return whole_.get(); }
  // Once every stream is added: the headers; the growing file gets the same streams. False
  // when a muxer refuses the streams.
  bool writeHeader();
  // Writes `packet`, whose stream index and times are get()'s, and takes its data; false on
  // failure.
  bool write(AVPacket* packet);
  // The growing file's last fragment and both trailers; false on failure.
  bool finish();

 private:
  bool writeGrowing(const AVPacket* packet);
  bool flushFragment();
  double writtenSeconds() const;

  const ConversionRequest& request_;
  av::Output whole_;
  av::Output growing_;
  av::Packet copy_;
  // Per stream, in seconds of the growing file's timeline: where what was written ends.
  std::vector<double> ends_;
  double first_ = 0;      // the first picture's time
  bool started_ = false;  // a picture was written
  double fragmentStart_ = 0;
  bool fragmentHasPackets_ = false;
};

// A stream of `output` with `from`'s parameters, for packets copied as they are; null when
// it cannot be added.
AVStream* addCopiedStream(AVFormatContext* output, const AVStream* from);
// Writes `packet`, read from `from`, into `to` of `output` with its times rescaled; false on
// failure.
bool writeCopied(RenditionOutput& output, AVPacket* packet, const AVStream* from,
                 const AVStream* to);

// Copies the video and the audio a browser plays as they are into an MP4 at `destination`.
// False when the file has no picture to copy, a write fails or `progress` stops it; the
// destination is then the caller's to remove.
bool remux(const MediaReader& source, const std::filesystem::path& destination,
           const ConversionRequest& request, const VideoConverter::Progress& progress);

// Encodes the video (H.264, at most the request's maxHeight lines, turned upright) and the audio
// into an MP4 at `destination`. False as remux is.
bool transcode(const MediaReader& source, const std::filesystem::path& destination,
               const ConversionRequest& request, const VideoConverter::Progress& progress,
               const VideoEncoderSettings& settings);

}  // namespace dd::platform::linux_desktop::conversion
