/*
 * Connects the bridge's "playable" and "progress" calls to the rendition code and owns the three
 * serial queues that code works on, with transcodes on their own at a lower priority.
 */
#include "playback/playback_plugin.h"

#include "base/application_identifier.h"

namespace dd::playback {

// The queues must be declared before renditions_ in the class: members are built in declaration
// order, and renditions_ is given references to them here.
PlaybackPlugin::PlaybackPlugin(platform::Services services, std::uintmax_t budgetBytes)
    : lookupQueue_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".playback"),
                                                           dispatch::Priority::kUserInitiated)),
      remuxQueue_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".playback.remux"),
                                                          dispatch::Priority::kUserInitiated)),
      transcodeQueue_(std::make_unique<dispatch::SerialQueue>(
          base::queueLabel(".playback.transcode"), dispatch::Priority::kUtility)),
      renditions_(std::move(services),
                  RenditionQueues{*lookupQueue_, *remuxQueue_, *transcodeQueue_}, budgetBytes),
      methods_{
          {"playable", bridge::kReturnPromise,
           [this](const bridge::CallPtr& call) { renditions_.playable(call); }},
          {"progress", bridge::kReturnPromise,
           [this](const bridge::CallPtr& call) { renditions_.progress(call); }},
      } {}

PlaybackPlugin::~PlaybackPlugin() {
  // Comes while all three queues still exist. They are then destroyed in this body because
  // renditions_, built after them, would otherwise be destroyed first.
  renditions_.stop();
  // Lookups may hand work to the other two; they go first.
  lookupQueue_.reset();
  remuxQueue_.reset();
  transcodeQueue_.reset();
}

}  // namespace dd::playback
