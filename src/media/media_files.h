// Full media files of assets, exported into the video preview cache for the web layer to play.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/cache_keeper.h"
#include "platform/environment.h"
#include "platform/photo_library.h"
#include "platform/resource_manager.h"
#include "platform/served_files.h"
#include "platform/type_registry.h"

namespace dd::media {

// The cache is pruned only once it holds this many entries, and then down to the newest
// kPreviewsKept: a few recent previews stay playable while the folder never grows unbounded.
inline constexpr std::size_t kPruneThreshold = 5;
inline constexpr std::size_t kPreviewsKept = 3;

class MediaFiles {
 public:
  MediaFiles(std::shared_ptr<platform::PhotoLibrary> library,
             std::shared_ptr<platform::ResourceManager> resourceManager,
             std::shared_ptr<platform::TypeRegistry> typeRegistry,
             std::shared_ptr<platform::Environment> environment, dispatch::SerialQueue& scanQueue,
             std::shared_ptr<platform::ServedFiles> served = nullptr,
             std::shared_ptr<platform::CacheKeeper> keeper = nullptr);
  MediaFiles(const MediaFiles&) = delete;
  MediaFiles& operator=(const MediaFiles&) = delete;

  // Option "uri". Answers {"path": a complete copy of the asset's primary resource in the
  // video preview cache}, or {"path": ""} when there is none to give. The lookup runs on
  // scanQueue; an export answers only when the resource manager has finished writing, without
  // holding scanQueue meanwhile.
  void mediaUrl(const bridge::CallPtr& call);

 private:
  // What the queued jobs and the export completions share; they may outlive this object.
  struct State;

  const std::shared_ptr<State> state_;
  dispatch::SerialQueue& scanQueue_;
};

}  // namespace dd::media
