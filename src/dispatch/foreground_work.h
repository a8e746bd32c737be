// A process-wide signal that work the user is waiting for is in flight, so that background
// work can step aside while it runs.
#pragma once

#include <cstddef>

#include "base/mutex.h"

namespace dd::dispatch {

class ForegroundWork {
 public:
  ForegroundWork() = default;
  ForegroundWork(const ForegroundWork&) = delete;
  ForegroundWork& operator=(const ForegroundWork&) = delete;

  // The one signal that the process's queues share.
  static ForegroundWork& shared();

  // Any thread; every begin() is matched by one end().
  void begin();
  void end();
  bool busy() const;
  // Returns once no foreground work is in flight; at once when none is. Background threads
  // only: a foreground thread waiting here would wait for itself.
  void waitUntilQuiet() const;

 private:
  mutable base::Mutex mutex_;
  mutable base::CondVar quiet_;
  std::size_t inFlight_ GUARDED_BY(mutex_) = 0;
};

// Raises the shared signal for its lifetime.
class ForegroundScope {
 public:
  ForegroundScope() { ForegroundWork::shared().begin(); }
  ~ForegroundScope() { ForegroundWork::shared().end(); }
  ForegroundScope(const ForegroundScope&) = delete;
  ForegroundScope& operator=(const ForegroundScope&) = delete;
};

}  // namespace dd::dispatch
