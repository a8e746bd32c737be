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
};

class AnalysisStore {
 public:
  AnalysisStore() = default;
  AnalysisStore(const AnalysisStore&) = delete;
  AnalysisStore& operator=(const AnalysisStore&) = delete;
  virtual ~AnalysisStore() = default;

  // Every record kept. Any thread.
  virtual std::vector<AnalysisRecord> loadAll() = 0;
  // Adds or replaces the records of their keys, all or none; false when they could not be
  // kept. Any thread.
  virtual bool save(const std::vector<AnalysisRecord>& records) = 0;
};

struct AnalysisServices {
  std::shared_ptr<AnalysisSource> source;
  std::shared_ptr<AnalysisStore> store;
};

}  // namespace dd::platform
