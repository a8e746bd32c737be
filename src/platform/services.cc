#include "platform/services.h"

#include <mutex>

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

}  // namespace dd::platform
