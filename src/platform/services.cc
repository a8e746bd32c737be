#include "platform/services.h"

#include <mutex>

#include "platform/analysis.h"

namespace dd::platform {
namespace {

std::mutex& servicesMutex() {
  static std::mutex mutex;
  return mutex;
}

Services& installed() {
  static Services services;
  return services;
}

}  // namespace

void installSharedServices(Services services) {
  std::lock_guard lock(servicesMutex());
  installed() = std::move(services);
}

Services sharedServices() {
  std::lock_guard lock(servicesMutex());
  return installed();
}

namespace {
AnalysisServices& installedAnalysis() {
  static AnalysisServices services;
  return services;
}
}  // namespace

void installSharedAnalysisServices(AnalysisServices services) {
  std::lock_guard lock(servicesMutex());
  installedAnalysis() = std::move(services);
}

AnalysisServices sharedAnalysisServices() {
  std::lock_guard lock(servicesMutex());
  return installedAnalysis();
}

}  // namespace dd::platform
