#include "dispatch/foreground_work.h"

#include "base/check.h"

namespace dd::dispatch {

ForegroundWork& ForegroundWork::shared() {
  // Never destroyed: worker threads may still end their scopes while statics go away.
  static ForegroundWork* const signal = new ForegroundWork();
  return *signal;
}

void ForegroundWork::begin() {
  base::MutexLock lock(mutex_);
  ++inFlight_;
}

void ForegroundWork::end() {
  bool nowQuiet = false;
  {
    base::MutexLock lock(mutex_);
    DD_DCHECK(inFlight_ > 0);
    if (inFlight_ > 0) --inFlight_;
    nowQuiet = inFlight_ == 0;
  }
  if (nowQuiet) quiet_.notify_all();
}

bool ForegroundWork::busy() const {
  base::MutexLock lock(mutex_);
  return inFlight_ > 0;
}

void ForegroundWork::waitUntilQuiet() const {
  base::MutexLock lock(mutex_);
  quiet_.wait(lock, [this]() REQUIRES(mutex_) { return inFlight_ == 0; });
}

}  // namespace dd::dispatch
