/*
 * Keeps one settings object as JSON text in the preferences store. Options are picked out before
 * posting, while parsing, checking and storing run on the store queue, which also resolves the
 * call. The posted tasks hold their own reference to the preferences and don't use the Settings
 * object.
 */
#include "storage/settings.h"

#include <cmath>
#include <optional>

namespace dd::storage {
namespace {

bool allNumbersFinite(const bridge::Json& value) {
  // NaN and infinity would be dumped as null, changing the value without an error; integers can't
  // hold them.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!allNumbersFinite(element)) return false;
    }
  }
  return true;
}

}  // namespace

bool isValidJsonObject(const bridge::Json& value) {
  return value.is_structured() && allNumbersFinite(value);
}

void Settings::getSettings(const bridge::CallPtr& call) {
  storeQueue_.post([preferences = preferences_, call] {
    bridge::Json answer = bridge::Json::object();
    if (std::optional<std::string> bytes = preferences->data(kSettingsKey)) {
      // With exceptions off, malformed text gives a discarded value, which is not an object, so
      // the answer stays {}.
      bridge::Json stored = bridge::Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
      if (stored.is_object()) answer["settings"] = std::move(stored);
    }
    call->resolve(std::move(answer));
  });
}

void Settings::setSettings(const bridge::CallPtr& call) {
  std::optional<bridge::Json> settings;
  const auto& options = call->optionMap();
  if (auto it = options.find("settings"); it != options.end() && it->is_object()) settings = *it;
  storeQueue_.post([preferences = preferences_, call, settings = std::move(settings)] {
    if (settings && isValidJsonObject(*settings)) {
      std::optional<std::string> bytes;
      try {
        bytes = settings->dump();
      } catch (const bridge::Json::exception&) {
        // Text that is not UTF-8 cannot be JSON; the stored object stays as it was.
      }
      if (bytes) preferences->setData(kSettingsKey, *bytes);
    }
    call->resolve(bridge::Json{{"ok", true}});
  });
}

}  // namespace dd::storage
