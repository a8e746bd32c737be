// A process-wide signal that work the user is waiting for is in flight, so that background
// work can step aside while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "base/mutex.h"

namespace dd::dispatch {

class ForegroundWork {
 public:
  // Told after the number in flight changed. Runs on the thread that changed it, outside the
  // signal's own lock, so it may read inFlight(); it must not add or remove listeners.
  using Listener = std::function<void()>;

  ForegroundWork() = default;
  ForegroundWork(const ForegroundWork&) = delete;
  ForegroundWork& operator=(const ForegroundWork&) = delete;

  // The one signal that the process's queues share.
  static ForegroundWork& shared();

  // Any thread; every begin() is matched by one end().
  void begin();
  void end();
  bool busy() const { return inFlight() > 0; }
  // How many pieces of foreground work are in flight now. Any thread.
  std::size_t inFlight() const;

  // Any thread. Once removeListener() has returned, the listener is not running and is never
  // called again, so what it captured may go.
  std::uint64_t addListener(Listener listener);
  void removeListener(std::uint64_t id);

 private:
  void tellListeners();

  mutable base::Mutex mutex_;
  std::size_t inFlight_ GUARDED_BY(mutex_) = 0;
  // Held while listeners run, so that a removal waits for a call in progress.
  base::Mutex listenersMutex_;
  std::map<std::uint64_t, Listener> listeners_ GUARDED_BY(listenersMutex_);
  std::uint64_t nextListener_ GUARDED_BY(listenersMutex_) = 1;
};

// Raises a signal (the shared one unless told otherwise) for its lifetime.
class ForegroundScope {
 public:
  explicit ForegroundScope(ForegroundWork& signal = ForegroundWork::shared()) : signal_(signal) {
    signal_.begin();
  }
  ~ForegroundScope() { signal_.end(); }
  ForegroundScope(const ForegroundScope&) = delete;
  ForegroundScope& operator=(const ForegroundScope&) = delete;

 private:
  ForegroundWork& signal_;
};

}  // namespace dd::dispatch
