// The time of day, behind an interface so that whatever ages things (caches, retries) can be
// driven through time by its tests.
#pragma once

#include <chrono>

namespace dd::base {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Wall-clock time: what is kept across restarts must be comparable after a reboot, which a
  // steady clock's time is not. Any thread.
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace dd::base
