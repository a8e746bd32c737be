#include "bridge/plugin_call.h"

#include <cmath>

#include "base/check.h"

namespace dd::bridge {

PluginCall::PluginCall(std::string methodName, Json options, ResolveHandler onResolve)
    : methodName_(std::move(methodName)),
      options_(options.is_object() ? std::move(options) : Json::object()),
      onResolve_(std::move(onResolve)) {}

PluginCall::~PluginCall() = default;

const Json* PluginCall::find(std::string_view key) const {
  auto it = options_.find(key);
  return it == options_.end() ? nullptr : &*it;
}

std::optional<std::string> PluginCall::optionText(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> PluginCall::optionInt(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // -2^63 is exactly representable; 2^63 is the first double past the range.
    constexpr double kLow = -9223372036854775808.0;
    constexpr double kHigh = 9223372036854775808.0;
    if (std::isfinite(d) && std::trunc(d) == d && d >= kLow && d < kHigh) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<bool> PluginCall::optionBool(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<double> PluginCall::optionDouble(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

void PluginCall::resolve(Json result) { finish(std::move(result)); }

void PluginCall::resolve() { finish(std::nullopt); }

void PluginCall::finish(std::optional<Json> result) {
  const bool first = !resolved_.exchange(true, std::memory_order_acq_rel);
  // A second answer is a programming error in the method that gave it.
  DD_DCHECK(first && "a plugin call was resolved twice");
  if (!first) return;
  ResolveHandler handler = std::move(onResolve_);
  onResolve_ = nullptr;
  if (handler) handler(std::move(result));
}

CallPtr makeCall(std::string methodName, Json options, PluginCall::ResolveHandler onResolve) {
  return std::make_shared<PluginCall>(std::move(methodName), std::move(options),
                                      std::move(onResolve));
}

}  // namespace dd::bridge
