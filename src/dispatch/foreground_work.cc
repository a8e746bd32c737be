/*
 * Counts the foreground work in flight and calls the listeners after each change. The count and
 * the listener map have separate locks, and begin() and end() release the first before
 * tellListeners() takes the second. Listeners receive no number; they read inFlight(), which may
 * have moved on.
 */
#include "dispatch/foreground_work.h"

#include "base/check.h"

namespace dd::dispatch {

ForegroundWork& ForegroundWork::shared() {
  // Never destroyed: worker threads may still end their scopes while statics go away.
  static ForegroundWork* const signal = new ForegroundWork();
  return *signal;
}

void ForegroundWork::begin() {
  {
    base::MutexLock lock(mutex_);
    ++inFlight_;
  }
  tellListeners();
}

void ForegroundWork::end() {
  {
    base::MutexLock lock(mutex_);
    DD_DCHECK(inFlight_ > 0);
    // Keeps an unmatched end() from wrapping the unsigned count below zero.
    if (inFlight_ > 0) --inFlight_;
  }
  tellListeners();
}

std::size_t ForegroundWork::inFlight() const {
  base::MutexLock lock(mutex_);
  return inFlight_;
}

std::uint64_t ForegroundWork::addListener(Listener listener) {
  base::MutexLock lock(listenersMutex_);
  const std::uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void ForegroundWork::removeListener(std::uint64_t id) {
  base::MutexLock lock(listenersMutex_);
  listeners_.erase(id);
}

void ForegroundWork::tellListeners() {
  base::MutexLock lock(listenersMutex_);
  for (const auto& [id, listener] : listeners_) listener();
}

}  // namespace dd::dispatch
