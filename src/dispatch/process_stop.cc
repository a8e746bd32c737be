#include "dispatch/process_stop.h"

#include "base/mutex.h"

namespace dd::dispatch {
namespace {

struct ProcessStop {
  base::Mutex mutex;
  std::stop_source source GUARDED_BY(mutex);
};

ProcessStop& processStop() {
  // Never destroyed: threads may still take tokens while statics go away.
  static ProcessStop* const stop = new ProcessStop();
  return *stop;
}

}  // namespace

std::stop_token processStopToken() {
  ProcessStop& stop = processStop();
  base::MutexLock lock(stop.mutex);
  return stop.source.get_token();
}

void requestProcessStop() {
  std::stop_source source;
  {
    ProcessStop& stop = processStop();
    base::MutexLock lock(stop.mutex);
    source = stop.source;
  }
  // Outside the lock: the callbacks it runs may take tokens themselves.
  source.request_stop();
}

void resetProcessStopForTesting() {
  ProcessStop& stop = processStop();
  base::MutexLock lock(stop.mutex);
  stop.source = std::stop_source();
}

}  // namespace dd::dispatch
