// The web layer's settings object, kept opaque as one preferences entry of compact JSON.
#pragma once

#include <memory>
#include <string_view>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/preferences_store.h"

namespace dd::storage {

inline constexpr std::string_view kSettingsKey = "junk_settings_json";

// True when `value` can be stored as JSON: an object or array at the top, every number finite.
bool isValidJsonObject(const bridge::Json& value);

class Settings {
 public:
  Settings(std::shared_ptr<platform::PreferencesStore> preferences,
           dispatch::SerialQueue& storeQueue)
      : preferences_(std::move(preferences)), storeQueue_(storeQueue) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // {"settings": the stored object}, or {} when none is stored or it is not a JSON object.
  void getSettings(const bridge::CallPtr& call);
  // Replaces the stored object with the "settings" option when that is a storable object;
  // otherwise keeps what is stored. Always {"ok": true}.
  void setSettings(const bridge::CallPtr& call);

 private:
  const std::shared_ptr<platform::PreferencesStore> preferences_;
  dispatch::SerialQueue& storeQueue_;
};

}  // namespace dd::storage
