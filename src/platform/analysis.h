// What the analysis of similar photos needs from the platform: a small grey picture of an
// asset, the identity and digest of its file, and a place to keep what was learned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/photo_types.h"

namespace dd::platform {

// Row-major 8-bit luminance, width * height bytes.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// A video as the analysis compares it: frames spread over its length, and how long it runs.
struct GreyVideo {
  // At kVideoSamplePoints of the duration, in that order; fewer for a clip too short to have
  // that many different frames.
  std::vector<GreyImage> frames;
  double durationSeconds = 0;
};

// Where the frames of a GreyVideo are taken, as fractions of the video's duration: the first
// and last tenth are left out, where fades, titles and trims differ most.
inline constexpr double kVideoSamplePoints[] = {0.1, 0.5, 0.9};

// What stands for the file of an asset as it is now: `key` changes whenever the file is
// replaced or its contents change, and stays when the file is only moved or renamed.
struct FileFingerprint {
  std::string key;
  std::int64_t size = 0;
};

class AnalysisSource {
 public:
  AnalysisSource() = default;
  AnalysisSource(const AnalysisSource&) = delete;
  AnalysisSource& operator=(const AnalysisSource&) = delete;
  virtual ~AnalysisSource() = default;

  // Nothing when the asset has no readable file. Any thread, several at once.
  virtual std::optional<FileFingerprint> fingerprint(const Asset& asset) = 0;
  // The picture upright (orientation applied), shrunk while it loads so that its long side
  // is near `side` (never far below it unless the file is smaller); a video gives one frame.
  // Nothing when it does not decode. Any thread, several at once.
  virtual std::optional<GreyImage> decodeGrey(const Asset& asset, int side) = 0;
  // A video's frames at kVideoSamplePoints, each as decodeGrey would give it, and its
  // duration. Nothing for a still, or a video that does not decode. Any thread, several at
  // once.
  virtual std::optional<GreyVideo> decodeGreyVideo(const Asset& asset, int side) = 0;
  // The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read in pieces.
  // Nothing when the file cannot be read. Any thread, several at once.
  virtual std::optional<std::string> contentDigest(const Asset& asset) = 0;
};

// What the analysis learned about one file, under its fingerprint key.
struct AnalysisRecord {
  std::string key;
  std::int64_t size = 0;
  // Absent when the file did not decode: it is not tried again until it changes.
  std::optional<std::uint64_t> hash;
  double sharpness = 0;
  std::optional<std::string> digest;
  // A tiny grey copy of the picture (opaque bytes), empty when it did not decode.
  std::string miniature;
  // Videos only: the hash of each frame of GreyVideo::frames (`hash` is the middle one's),
  // and the duration. Empty and nothing for stills, and for records made before videos were
  // compared by their content.
  std::vector<std::uint64_t> frameHashes;
  std::optional<double> durationSeconds;
};

class AnalysisStore {
 public:
  AnalysisStore() = default;
  AnalysisStore(const AnalysisStore&) = delete;
  AnalysisStore& operator=(const AnalysisStore&) = delete;
  virtual ~AnalysisStore() = default;

  // Every record kept. Any thread.
  virtual std::vector<AnalysisRecord> loadAll() = 0;
  // The records kept under these keys, in no particular order, each once however often its
  // key is given; keys without one are left out. For walking a large library a page at a
  // time without holding every record. Any thread.
  virtual std::vector<AnalysisRecord> load(const std::vector<std::string>& keys) = 0;
  // Adds or replaces the records of their keys, all or none; false when they could not be
  // kept. Any thread.
  virtual bool save(const std::vector<AnalysisRecord>& records) = 0;
};

struct AnalysisServices {
  std::shared_ptr<AnalysisSource> source;
  std::shared_ptr<AnalysisStore> store;
};

}  // namespace dd::platform
