// In-memory analysis services: the pictures, file keys and digests a test scripts per asset,
// and a store that keeps records in a map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/analysis.h"

namespace dd::testing {

class FakeAnalysisSource final : public platform::AnalysisSource {
 public:
  struct File {
    platform::FileFingerprint fingerprint;
    std::optional<platform::GreyImage> picture;  // absent: does not decode
    std::optional<platform::GreyVideo> video;    // for a video asset; absent: does not decode
    std::string digest;
  };
  // Adds or replaces the file of an asset; a new key stands for a changed file.
  void setFile(const std::string& localIdentifier, File file);
  void removeFile(const std::string& localIdentifier);
  // Decodes per asset so far, and how many of them ran while foreground work was in flight.
  int decodes(const std::string& localIdentifier) const;
  int decodesTotal() const;
  int digests(const std::string& localIdentifier) const;
  int decodesWhileBusy() const;

  std::optional<platform::FileFingerprint> fingerprint(const platform::Asset& asset) override;
  std::optional<platform::GreyImage> decodeGrey(const platform::Asset& asset, int side) override;
  std::optional<platform::GreyVideo> decodeGreyVideo(const platform::Asset& asset,
                                                     int side) override;
  std::optional<std::string> contentDigest(const platform::Asset& asset) override;

 private:
  // Counts a decode of `asset` and finds its file (null when it has none).
  const File* countDecode(const platform::Asset& asset) REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::map<std::string, File> files_ GUARDED_BY(mutex_);
  std::map<std::string, int> decodes_ GUARDED_BY(mutex_);
  std::map<std::string, int> digests_ GUARDED_BY(mutex_);
  int decodesWhileBusy_ GUARDED_BY(mutex_) = 0;
};

class FakeAnalysisStore final : public platform::AnalysisStore {
 public:
  std::vector<platform::AnalysisRecord> loadAll() override;
  std::vector<platform::AnalysisRecord> load(const std::vector<std::string>& keys) override;
  bool save(const std::vector<platform::AnalysisRecord>& records) override;
  std::optional<platform::AnalysisRecord> record(const std::string& key) const;

 private:
  mutable base::Mutex mutex_;
  std::map<std::string, platform::AnalysisRecord> records_ GUARDED_BY(mutex_);
};

}  // namespace dd::testing
