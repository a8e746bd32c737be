#include "platform/services.h"

#include "base/mutex.h"
#include "platform/analysis.h"

namespace dd::platform {
namespace {

// What installSharedServices put in place; a function-local static so that installing from
// another static's constructor finds it built.
struct Installed {
  base::Mutex mutex;
  Services services GUARDED_BY(mutex);
  AnalysisServices analysis GUARDED_BY(mutex);
};

Installed& installed() {
  static Installed installed;
  return installed;
}

}  // namespace

void installSharedServices(Services services) {
  Installed& shared = installed();
  base::MutexLock lock(shared.mutex);
  shared.services = std::move(services);
}

Services sharedServices() {
  Installed& shared = installed();
  base::MutexLock lock(shared.mutex);
  return shared.services;
}

void installSharedAnalysisServices(AnalysisServices services) {
  Installed& shared = installed();
  base::MutexLock lock(shared.mutex);
  shared.analysis = std::move(services);
}

AnalysisServices sharedAnalysisServices() {
  Installed& shared = installed();
  base::MutexLock lock(shared.mutex);
  return shared.analysis;
}

}  // namespace dd::platform
