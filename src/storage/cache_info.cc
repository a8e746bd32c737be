/*
 * Answers storage queries from the environment's figures for the home folder's volume; the
 * remaining fields are fixed.
 */
#include "storage/cache_info.h"

#include <cstdint>

namespace dd::storage {

using bridge::Json;

void CacheInfo::cacheInfo(const bridge::CallPtr& call) const {
  std::int64_t free = 0;
  std::int64_t total = 0;
  if (auto capacities = environment_->volumeCapacities(environment_->homeDirectory())) {
    // Falls back when a figure is absent, not when it is 0: a reported 0 for important usage is
    // passed on as it is.
    free = capacities->availableForImportantUsage.value_or(capacities->available.value_or(0));
    total = capacities->total.value_or(0);
  }
  call->resolve(Json{{"free", free},
                     {"total", total},
                     {"access", false},
                     {"cacheClear", false},
                     {"systemTrash", true}});
}

void CacheInfo::clearCache(const bridge::CallPtr& call) {
  call->resolve(Json{{"unsupported", true}});
}

}  // namespace dd::storage
