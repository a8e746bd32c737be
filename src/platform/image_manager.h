// Renders an asset into a bitmap of a requested size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/photo_types.h"

namespace dd::platform {

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

enum class ContentMode { kAspectFit = 0, kAspectFill = 1 };
enum class DeliveryMode { kOpportunistic = 0, kHighQualityFormat = 1, kFastFormat = 2 };
enum class ResizeMode { kNone = 0, kFast = 1, kExact = 2 };

struct ImageRequestOptions {
  bool synchronous = false;
  DeliveryMode deliveryMode = DeliveryMode::kOpportunistic;
  ResizeMode resizeMode = ResizeMode::kFast;
  bool networkAccessAllowed = false;
};

struct ImageResultInfo {
  bool degraded = false;
  bool cancelled = false;
  std::string error;
};

// A decoded bitmap.
class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  virtual ~Image() = default;

  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  // JPEG bytes at `quality` from 0 (smallest) to 1 (best); nothing when encoding fails.
  virtual std::optional<std::string> jpegData(double quality) const = 0;
};

class ImageManager {
 public:
  using ResultHandler =
      std::function<void(std::shared_ptr<const Image> image, const ImageResultInfo& info)>;

  ImageManager() = default;
  ImageManager(const ImageManager&) = delete;
  ImageManager& operator=(const ImageManager&) = delete;
  virtual ~ImageManager() = default;

  // Renders `asset` to fit `target` under `mode`. With options.synchronous the handler has
  // run (once, with an image or null) when this returns, on the calling thread. Any thread;
  // several requests may run at once.
  virtual void requestImage(const Asset& asset, PixelSize target, ContentMode mode,
                            const ImageRequestOptions& options, const ResultHandler& handler) = 0;
};

}  // namespace dd::platform
