// The bounds every decode of a library file stays within, whatever the file claims. Camera
// rolls hold damaged and hostile files as well as photos: a 29-byte GIF can claim 65535x65535
// pixels, a damaged video can make a demuxer scan for ever. A render or a header read that
// would pass these bounds fails instead, and the library moves on.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "dispatch/process_stop.h"

namespace dd::platform::linux_desktop {

// The most pixels one still or video frame may have to be decoded. The largest phone sensors
// give 200 MP (16320x12240 = 199.8 MP); past that a file is a bomb rather than a photo.
inline constexpr std::int64_t kPixelBudget = 200'000'000;

// The longest one render may take before it is stopped and answered as a failure. A 200 MP
// photo decodes in a few seconds; a file that takes longer must not keep a render slot.
inline constexpr std::chrono::milliseconds kDecodeTimeLimit{20'000};

// A limit for reads that have none of their own (a conversion runs as long as its caller lets
// it, a copy as long as the file is): a year stands for none without overflowing the clock.
inline constexpr std::chrono::hours kNoTimeLimit{24 * 365};

// A point in time after which work stops, or sooner once `stop` is raised (by default the
// program's own stop, so that no decode holds its exit up). Any thread.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::chrono::milliseconds limit,
                    std::stop_token stop = dispatch::processStopToken())
      : end_(Clock::now() + limit), stop_(std::move(stop)) {}

  bool passed() const { return stop_.stop_requested() || Clock::now() >= end_; }
  Clock::time_point end() const { return end_; }
  // What stops the work before the end; watchers register their std::stop_callback on it.
  const std::stop_token& stopToken() const { return stop_; }

 private:
  Clock::time_point end_;
  std::stop_token stop_;
};

// Whether a picture of this size fits in the pixel budget; false for sizes of 0 or less.
inline bool withinPixelBudget(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kPixelBudget / height;
}

}  // namespace dd::platform::linux_desktop
