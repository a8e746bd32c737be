// An image manager and a resource manager whose results the test scripts.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/image_manager.h"
#include "platform/resource_manager.h"

namespace dd::testing {

// A bitmap that "encodes" to a readable text, or fails to encode.
class FakeImage final : public platform::Image {
 public:
  FakeImage(std::int64_t width, std::int64_t height, bool encodable = true)
      : width_(width), height_(height), encodable_(encodable) {}
  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }
  std::optional<std::string> jpegData(double quality) const override;

 private:
  std::int64_t width_;
  std::int64_t height_;
  bool encodable_;
};

class FakeImageManager final : public platform::ImageManager {
 public:
  struct Request {
    std::string localIdentifier;
    platform::PixelSize target;
    platform::ContentMode mode;
    platform::ImageRequestOptions options;
  };

  // What a request of `mode` for the asset delivers; unscripted requests deliver nothing.
  void setImage(const std::string& localIdentifier, platform::DeliveryMode mode,
                std::shared_ptr<const platform::Image> image);
  std::vector<Request> requests() const;
  // Runs inside every request, on the requesting thread, before the result is delivered; a
  // test blocks in it to hold renders in flight.
  void setGate(std::function<void()> gate);

  void requestImage(const platform::Asset& asset, platform::PixelSize target,
                    platform::ContentMode mode, const platform::ImageRequestOptions& options,
                    const ResultHandler& handler) override;

 private:
  mutable base::Mutex mutex_;
  std::map<std::pair<std::string, platform::DeliveryMode>, std::shared_ptr<const platform::Image>>
      images_ GUARDED_BY(mutex_);
  std::vector<Request> requests_ GUARDED_BY(mutex_);
  std::function<void()> gate_ GUARDED_BY(mutex_);
};

class FakeResourceManager final : public platform::ResourceManager {
 public:
  struct Write {
    platform::AssetResource resource;
    std::filesystem::path file;
    platform::ResourceRequestOptions options;
  };

  std::size_t pendingWrites() const;
  std::vector<Write> writes() const;
  // Ends the oldest pending write: on success the file gets `contents`; on failure the file
  // is left as a partial write would leave it (present, incomplete) and the error reported.
  void finishNextWrite(bool success, const std::string& contents = "media bytes");
  // Forgets the writes still pending without calling their completions, which hold the
  // services that hold this manager: a test ends with this to leave no cycle behind.
  void dropPendingWrites();

  void writeData(const platform::AssetResource& resource, const std::filesystem::path& file,
                 const platform::ResourceRequestOptions& options, Completion completion) override;

 private:
  mutable base::Mutex mutex_;
  std::vector<Write> writes_ GUARDED_BY(mutex_);
  std::deque<std::pair<Write, Completion>> pending_ GUARDED_BY(mutex_);
};

}  // namespace dd::testing
