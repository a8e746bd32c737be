/*
 * Decides how to make a video playable in a browser from its container, codecs, sample format and
 * height. A source that is too tall or has a stream outside the accepted codecs is transcoded;
 * otherwise the container decides between serving it as it is and trying to copy its streams into
 * MP4.
 */
#include "playback/playable_mode.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace dd::playback {
namespace {

template <std::size_t N>
bool oneOf(const std::string& name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What Chromium decodes without proprietary or platform decoders; HEVC is not among them.
bool browserVideo(const platform::VideoFacts& facts) {
  // H.264 counts only as 8-bit 4:2:0, so a 10-bit file is transcoded even when it is an MP4.
  if (facts.videoCodec == "h264") return facts.eightBit420;
  return oneOf(facts.videoCodec, std::array<std::string_view, 3>{"vp8", "vp9", "av1"});
}

bool browserAudio(const std::string& codec) {
  return codec.empty() ||
         oneOf(codec, std::array<std::string_view, 4>{"aac", "mp3", "opus", "vorbis"});
}

// FFmpeg's MP4 muxer takes VP8 and Vorbis only as experiments, which browsers do not read.
bool mp4Streams(const platform::VideoFacts& facts) {
  return oneOf(facts.videoCodec, std::array<std::string_view, 3>{"h264", "vp9", "av1"}) &&
         (facts.audioCodec.empty() ||
          oneOf(facts.audioCodec, std::array<std::string_view, 3>{"aac", "mp3", "opus"}));
}

}  // namespace

PlayableMode playableModeFor(const platform::VideoFacts& facts, std::int64_t maxHeight) {
  if (facts.displayHeight > maxHeight || !browserVideo(facts) || !browserAudio(facts.audioCodec)) {
    return PlayableMode::kTranscode;
  }
  // A "mov" with 8-bit 4:2:0 H.264 and AAC, 1080 rows high under a maxHeight of 1080, gets this
  // far and is remuxed.
  if (facts.container == "mp4" || facts.container == "webm") return PlayableMode::kOriginal;
  return mp4Streams(facts) ? PlayableMode::kRemux : PlayableMode::kTranscode;
}

PlayableMode convertedModeFor(const platform::VideoFacts& facts, std::int64_t maxHeight) {
  const PlayableMode mode = playableModeFor(facts, maxHeight);
  if (mode != PlayableMode::kOriginal) return mode;
  // Reached only for sources playable as they are: a "webm" with VP9 and Opus is remuxed, one with
  // VP8 is transcoded.
  return mp4Streams(facts) ? PlayableMode::kRemux : PlayableMode::kTranscode;
}

std::string modeName(PlayableMode mode) {
  switch (mode) {
    case PlayableMode::kOriginal:
      return "original";
    case PlayableMode::kRemux:
      return "remux";
    case PlayableMode::kTranscode:
      return "transcode";
  }
  return "transcode";
}

}  // namespace dd::playback
