/*
 * Holds every image of a libvips pipeline, found by walking upstream from the last, so a timer or
 * stop request can flag them all.
 */
#include "platform/linux/media/pipeline_watchdog.h"

#include <algorithm>

namespace dd::platform::linux_desktop {

PipelineWatchdog::PipelineWatchdog(VipsImage* image, const Deadline& deadline,
                                   dispatch::TimerService& timers)
    : timers_(timers) {
  collect(image);
  timer_ = timers_.schedule(deadline.end(), [this] { kill(); });
  // If a stop was already requested, kill() runs right here in the constructor, so stages_ must be
  // complete by now.
  onStop_.emplace(deadline.stopToken(), std::function<void()>([this] { kill(); }));
}

PipelineWatchdog::~PipelineWatchdog() {
  onStop_.reset();
  timers_.cancel(timer_);
  for (VipsImage* stage : stages_) g_object_unref(stage);
}

void PipelineWatchdog::kill() {
  expired_ = true;
  for (VipsImage* stage : stages_) vips_image_set_kill(stage, TRUE);
}

void PipelineWatchdog::collect(VipsImage* image) {
  // An image feeding two branches is referenced once, matching the destructor's single unref.
  if (std::find(stages_.begin(), stages_.end(), image) != stages_.end()) return;
  g_object_ref(image);
  stages_.push_back(image);
  for (GSList* up = image->upstream; up != nullptr; up = up->next) {
    collect(static_cast<VipsImage*>(up->data));
  }
}

}  // namespace dd::platform::linux_desktop
