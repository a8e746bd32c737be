// The second native plugin, addressed by the web layer as "Playback": files that the browser
// can play for every video of the library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "dispatch/worker_pool.h"
#include "platform/services.h"
#include "playback/renditions.h"

namespace dd::playback {

class PlaybackPlugin final : public bridge::Plugin {
 public:
  // On the given services, the playable folder kept to `budgetBytes`; whoever creates it
  // registers it with a bridge.
  explicit PlaybackPlugin(platform::Services services,
                          std::uintmax_t budgetBytes = kPlayableBudgetBytes);
  // Stops a running conversion and answers what still waits before anything goes away.
  ~PlaybackPlugin() override;

  std::string identifier() const override { return "PlaybackPlugin"; }
  std::string jsName() const override { return "Playback"; }
  const std::vector<bridge::MethodDescriptor>& pluginMethods() const override { return methods_; }

  // Serial, user-initiated: lookups, inspection, cache tests and original copies.
  dispatch::SerialQueue& lookupQueue() { return *lookupQueue_; }
  // Serial, user-initiated: stream copies into MP4.
  dispatch::SerialQueue& remuxQueue() { return *remuxQueue_; }
  // Serial, utility: transcodes, one at a time.
  dispatch::SerialQueue& transcodeQueue() { return *transcodeQueue_; }

 private:
  std::unique_ptr<dispatch::SerialQueue> lookupQueue_;
  std::unique_ptr<dispatch::SerialQueue> remuxQueue_;
  std::unique_ptr<dispatch::SerialQueue> transcodeQueue_;
  Renditions renditions_;
  const std::vector<bridge::MethodDescriptor> methods_;
};

}  // namespace dd::playback
