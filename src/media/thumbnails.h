// Thumbnails of assets as JPEG files in the thumbnail cache, for the web layer to show.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/cache_keeper.h"
#include "platform/environment.h"
#include "platform/image_manager.h"
#include "platform/photo_library.h"
#include "platform/served_files.h"

namespace dd::media {

inline constexpr std::int64_t kDefaultThumbnailWidth = 720;
inline constexpr std::int64_t kDefaultThumbnailHeight = 1080;
// Smaller targets are raised to this: a few pixels are no use on any screen.
inline constexpr std::int64_t kMinimumThumbnailSide = 64;
inline constexpr double kThumbnailJpegQuality = 0.86;

class Thumbnails {
 public:
  Thumbnails(std::shared_ptr<platform::PhotoLibrary> library,
             std::shared_ptr<platform::ImageManager> imageManager,
             std::shared_ptr<platform::Environment> environment,
             dispatch::OperationQueue& thumbQueue,
             std::shared_ptr<platform::ServedFiles> served = nullptr,
             std::shared_ptr<platform::CacheKeeper> keeper = nullptr);
  Thumbnails(const Thumbnails&) = delete;
  Thumbnails& operator=(const Thumbnails&) = delete;

  // Options "uri", "width" (default 720) and "height" (default 1080), each side at least 64.
  // Answers {"path": the cached JPEG file}, or {"path": ""} when there is none to give or the
  // current access does not show the asset (denied, restricted, not determined, or limited to
  // other assets), cached or not. A file already cached for the asset and size is answered at
  // once on the calling thread, asking the library only for its status and, under limited
  // access, whether it shows the asset; otherwise the rendering runs on thumbQueue.
  void thumbnail(const bridge::CallPtr& call);

 private:
  const std::shared_ptr<platform::PhotoLibrary> library_;
  const std::shared_ptr<platform::ImageManager> imageManager_;
  const std::shared_ptr<platform::Environment> environment_;
  dispatch::OperationQueue& thumbQueue_;
  // Told of every file answered; may be null.
  const std::shared_ptr<platform::ServedFiles> served_;
  // Told of every file answered and written; may be null.
  const std::shared_ptr<platform::CacheKeeper> keeper_;
};

}  // namespace dd::media
