// A video converter whose facts and conversions the test scripts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/video_converter.h"

namespace dd::testing {

class FakeVideoConverter final : public platform::VideoConverter {
 public:
  struct Conversion {
    std::string localIdentifier;
    platform::ConversionRequest request;
  };

  // What inspect answers for the asset; unscripted assets are not videos.
  void setFacts(const std::string& localIdentifier, platform::VideoFacts facts);
  // Conversions write this many bytes; 0 makes them fail.
  void setOutputBytes(std::size_t bytes);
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
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, platform::VideoFacts> facts_;
  std::vector<Conversion> conversions_;
  std::size_t outputBytes_ = 1000;
  bool held_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace dd::testing
