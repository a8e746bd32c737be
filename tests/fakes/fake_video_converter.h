// A video converter whose facts and conversions the test scripts.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/video_converter.h"

namespace dd::testing {

class FakeVideoConverter final : public platform::VideoConverter {
 public:
  struct Conversion {
    std::string localIdentifier;
    platform::ConversionRequest request;
    std::string originalFilename;  // of the resource converted, which tells an asset's files apart
  };

  // What inspect answers for the asset; unscripted assets are not videos.
  void setFacts(const std::string& localIdentifier, platform::VideoFacts facts);
  // Conversions write this many bytes; 0 makes them fail.
  void setOutputBytes(std::size_t bytes);
  // What a growing copy holds once half done (while held), and twice that when whole.
  static constexpr double kGrowingSeconds = 1.5;
  // While held, conversions report half their work and wait; release lets them finish.
  void hold();
  void release();
  // Blocks until a conversion waits in the hold (not a sleep: woken by the conversion).
  void waitUntilHeld();

  std::vector<Conversion> conversions() const;

  std::optional<platform::VideoFacts> inspect(const platform::AssetResource& resource) override;
  bool convert(const platform::AssetResource& resource, const platform::ConversionRequest& request,
               const std::filesystem::path& destination, const Progress& progress) override;

 private:
  mutable base::Mutex mutex_;
  base::CondVar changed_;
  std::map<std::string, platform::VideoFacts> facts_ GUARDED_BY(mutex_);
  std::vector<Conversion> conversions_ GUARDED_BY(mutex_);
  std::size_t outputBytes_ GUARDED_BY(mutex_) = 1000;
  bool held_ GUARDED_BY(mutex_) = false;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace dd::testing
