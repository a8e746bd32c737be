// What the web layer is told about storage.
#pragma once

#include <memory>

#include "bridge/plugin_call.h"
#include "platform/environment.h"

namespace dd::storage {

class CacheInfo {
 public:
  explicit CacheInfo(std::shared_ptr<platform::Environment> environment)
      : environment_(std::move(environment)) {}
  CacheInfo(const CacheInfo&) = delete;
  CacheInfo& operator=(const CacheInfo&) = delete;

  // {"free", "total", "access": false, "cacheClear": false, "systemTrash": true} for the
  // volume of the home folder; "free" is the important-usage figure, else the plain
  // available one, else 0. A failed request gives 0 for both. Calling thread.
  void cacheInfo(const bridge::CallPtr& call) const;

  // {"unsupported": true}; nothing is cleared.
  static void clearCache(const bridge::CallPtr& call);

 private:
  const std::shared_ptr<platform::Environment> environment_;
};

}  // namespace dd::storage
