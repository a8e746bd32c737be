// The junk bag: the keys the user marked as junk, as one preferences entry.
#pragma once

#include <memory>
#include <string_view>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/preferences_store.h"

namespace dd::storage {

inline constexpr std::string_view kBagKey = "junk_bag_keys";

class JunkBag {
 public:
  JunkBag(std::shared_ptr<platform::PreferencesStore> preferences,
          dispatch::SerialQueue& storeQueue)
      : preferences_(std::move(preferences)), storeQueue_(storeQueue) {}
  JunkBag(const JunkBag&) = delete;
  JunkBag& operator=(const JunkBag&) = delete;

  // {"keys": the stored list}, [] when there is none or it is not a string array. storeQueue.
  void getBag(const bridge::CallPtr& call);
  // Stores "keys" as sent (an array of strings as a whole, else []) and answers {"ok": true}.
  void setBag(const bridge::CallPtr& call);

 private:
  const std::shared_ptr<platform::PreferencesStore> preferences_;
  dispatch::SerialQueue& storeQueue_;
};

}  // namespace dd::storage
