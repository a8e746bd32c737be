// Stops a libvips computation once its deadline passes. libvips reports progress only for the
// image a computation writes, once per finished strip, and a thumbnail is a strip or two: the
// whole decode of the file happens inside the first. What stops it is the kill flag of the
// images it reads from, which libvips tests each time an area of one is asked for; a timer sets
// it on every image of the pipeline when the time is up.
#pragma once

#include <vips/vips.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "dispatch/timer.h"
#include "platform/linux/media/decode_limits.h"

namespace dd::platform::linux_desktop {

// Watches one computation, made on the thread that holds the watchdog.
class PipelineWatchdog {
 public:
  // Holds a reference to every image `image` is computed from and arms a timer at `deadline`
  // on `timers` (which must outlive the watchdog); the deadline's stop token kills the
  // computation at once when it is raised.
  PipelineWatchdog(VipsImage* image, const Deadline& deadline,
                   dispatch::TimerService& timers = dispatch::TimerService::shared());
  // Calls the timer off (waiting for it if it is setting the flags) and lets the images go.
  ~PipelineWatchdog();
  PipelineWatchdog(const PipelineWatchdog&) = delete;
  PipelineWatchdog& operator=(const PipelineWatchdog&) = delete;

  // Whether the deadline stopped the computation. Once the computation has returned.
  bool expired() const { return expired_.load(); }

 private:
  void collect(VipsImage* image);
  void kill();

  // Filled before the timer is armed and emptied after it is called off: the timer's task
  // reads it without a lock.
  std::vector<VipsImage*> stages_;
  std::atomic<bool> expired_{false};
  dispatch::TimerService& timers_;
  dispatch::TimerId timer_ = 0;
  // Last: destroyed first, waiting for a kill that runs on the stopping thread.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace dd::platform::linux_desktop
