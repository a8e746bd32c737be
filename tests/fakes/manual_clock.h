// A clock that stands still until its test moves it.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/mutex.h"

namespace dd::testing {

class ManualClock final : public base::Clock {
 public:
  // 2026-01-01 00:00:00 UTC: later than any file time a test sets by hand.
  static constexpr std::chrono::system_clock::time_point kStart{std::chrono::seconds(1767225600)};

  std::chrono::system_clock::time_point now() const override EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return now_;
  }
  void advance(std::chrono::system_clock::duration by) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    now_ += by;
  }

 private:
  mutable base::Mutex mutex_;
  std::chrono::system_clock::time_point now_ GUARDED_BY(mutex_) = kStart;
};

}  // namespace dd::testing
