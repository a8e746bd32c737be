#include "platform/save_status.h"

namespace dd::platform {

void SaveStatus::watch(std::string name, Probe unsaved) {
  base::MutexLock lock(mutex_);
  stores_.emplace_back(std::move(name), std::move(unsaved));
}

std::vector<std::string> SaveStatus::unsaved() const {
  std::vector<std::pair<std::string, Probe>> stores;
  {
    base::MutexLock lock(mutex_);
    stores = stores_;
  }
  // Probed outside the lock: a probe may take its store's own lock.
  std::vector<std::string> names;
  for (const auto& [name, probe] : stores) {
    if (probe && probe()) names.push_back(name);
  }
  return names;
}

}  // namespace dd::platform
