// Reads what a video file holds and writes browser-playable MP4 renditions of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/photo_types.h"

namespace dd::platform {

// What a source holds, as far as deciding how a browser can play it goes.
struct VideoFacts {
  // "mp4", "mov", "3gp", "webm", "matroska", "avi", or the demuxer's own name for others.
  std::string container;
  std::string videoCodec;         // FFmpeg's short codec names: "h264", "hevc", "vp9", "mpeg4", ...
  bool eightBit420 = false;       // 8-bit samples with 4:2:0 chroma
  std::string audioCodec;         // "" when the source has no audio stream
  std::int64_t displayWidth = 0;  // as shown: the rotation applied
  std::int64_t displayHeight = 0;
  int rotation = 0;     // degrees clockwise the picture is turned when shown: 0, 90, 180, 270
  double duration = 0;  // seconds; 0 when unknown
};

enum class ConversionKind {
  kRemux,      // the streams copied as they are into MP4
  kTranscode,  // H.264 8-bit 4:2:0, upright, no taller than maxHeight; audio AAC
};

// A growing copy's fragments last about this long: the first can play this soon after the
// conversion starts, and each one is a point the page can seek to.
inline constexpr double kGrowingFragmentSeconds = 2;

struct ConversionRequest {
  ConversionKind kind = ConversionKind::kTranscode;
  std::int64_t maxHeight = 1080;  // transcodes only
  // When not empty, a file that must not exist yet: while converting, the same streams are
  // also written there as a fragmented MP4 (an empty index in front, then fragments of about
  // kGrowingFragmentSeconds that each start with a key frame), so that it can be played while
  // it grows. It is only ever appended to, and left in place whatever the outcome: the
  // caller removes it.
  std::filesystem::path growing;
  // With `growing`: called on the converting thread each time a fragment is whole in the
  // file, with the seconds of the rendition the file holds from its start, and once more
  // when the file is complete.
  std::function<void(double seconds)> written;
};

class VideoConverter {
 public:
  // Fraction of the source's duration written so far, from 0 to 1; answering false stops the
  // conversion, which then fails.
  using Progress = std::function<bool(double fraction)>;

  VideoConverter() = default;
  VideoConverter(const VideoConverter&) = delete;
  VideoConverter& operator=(const VideoConverter&) = delete;
  virtual ~VideoConverter() = default;

  // The facts of `resource`'s file when it holds a readable video stream; nothing when the
  // file is gone, unreadable, damaged or has no video. Synchronous, reads only the headers
  // and the first packets; any thread.
  virtual std::optional<VideoFacts> inspect(const AssetResource& resource) = 0;

  // Writes a fast-start MP4 of `resource`'s file into `destination`, a file that must not
  // exist yet, and returns true once it is complete and synced. On failure returns false and
  // leaves nothing at `destination`. Calls `progress` now and then on the calling thread.
  // Synchronous and long (a transcode takes about as long as the ffmpeg program would): run
  // it on a worker queue, never on the bridge's thread or the main thread.
  virtual bool convert(const AssetResource& resource, const ConversionRequest& request,
                       const std::filesystem::path& destination, const Progress& progress) = 0;
};

}  // namespace dd::platform
