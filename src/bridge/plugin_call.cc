/*
 * Reads typed options from a call and delivers its single answer. Each way of answering passes
 * through claim(), whose atomic flag lets only the first caller on; that caller moves the stored
 * handler out, runs it on its own thread and then ends the foreground scope. The constructor used
 * fixes whether the handler takes a JSON tree or text, and resolve() converts an answer that comes
 * in the other form. holdForeground() has to run before anything can answer the call.
 */
#include "bridge/plugin_call.h"

#include <cmath>

#include "base/check.h"

namespace dd::bridge {

PluginCall::PluginCall(std::string methodName, Json options, ResolveHandler onResolve)
    : methodName_(std::move(methodName)),
      options_(options.is_object() ? std::move(options) : Json::object()),
      onResolve_(std::move(onResolve)) {}

PluginCall::PluginCall(std::string methodName, Json options, TextResolveHandler onResolve)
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
    // An unsigned value above INT64_MAX does not fit the result: 9223372036854775807 is returned,
    // 9223372036854775808 gives nothing.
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
    // 5.0 gives 5, 5.5 fails the trunc test, and NaN or infinity fails isfinite. The range test
    // has to precede the cast, which is undefined for a double outside int64.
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

void PluginCall::holdForeground(dispatch::ForegroundWork& signal) {
  DD_DCHECK(!foreground_ && !isResolved());
  // Repeats the checked condition, so a second hold keeps the first scope and a hold after the
  // answer takes none; the release has already run by then, and a late scope would last until the
  // call is destroyed.
  if (!foreground_ && !isResolved())
    foreground_ = std::make_unique<dispatch::ForegroundScope>(signal);
}

void PluginCall::releaseForeground() { foreground_.reset(); }

bool PluginCall::claim() {
  // The exchange returns the old value, so of two threads answering at once exactly one sees
  // false; the other leaves before touching the handler.
  const bool first = !resolved_.exchange(true, std::memory_order_acq_rel);
  // A second answer is a programming error in the method that gave it.
  DD_DCHECK(first && "a plugin call was resolved twice");
  return first;
}

namespace {

// The handler leaves the call with its resolution, whatever it holds alive.
template <typename Handler>
Handler taken(Handler& handler) {
  Handler out = std::move(handler);
  // A moved-from std::function has an unspecified value; this assignment is what surely empties
  // the stored one.
  handler = nullptr;
  return out;
}

}  // namespace

void PluginCall::resolve(Json result) {
  if (!claim()) return;
  if (auto* tree = std::get_if<ResolveHandler>(&onResolve_)) {
    // An empty handler is skipped, yet the call still counts as resolved.
    if (ResolveHandler handler = taken(*tree)) handler(std::move(result));
  } else if (TextResolveHandler handler = taken(std::get<TextResolveHandler>(onResolve_))) {
    // Invalid UTF-8 in an answer is replaced rather than thrown on: it still reaches the page.
    handler(result.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  releaseForeground();
}

void PluginCall::resolve(JsonText result) {
  if (!claim()) return;
  if (auto* tree = std::get_if<ResolveHandler>(&onResolve_)) {
    if (ResolveHandler handler = taken(*tree)) {
      // Only a tree handler pays for parsing; a text handler gets the string moved through
      // unchanged.
      Json parsed = Json::parse(result.text, nullptr, /*allow_exceptions=*/false);
      DD_DCHECK(parsed.is_object() && "a written answer is one JSON object");
      handler(std::move(parsed));
    }
  } else if (TextResolveHandler handler = taken(std::get<TextResolveHandler>(onResolve_))) {
    handler(std::move(result.text));
  }
  releaseForeground();
}

void PluginCall::resolve() {
  if (!claim()) return;
  if (auto* tree = std::get_if<ResolveHandler>(&onResolve_)) {
    if (ResolveHandler handler = taken(*tree)) handler(std::nullopt);
  } else if (TextResolveHandler handler = taken(std::get<TextResolveHandler>(onResolve_))) {
    handler(std::nullopt);
  }
  releaseForeground();
}

void PluginCall::reject(std::string code, std::string message) {
  // This test comes before claim() because resolve() claims for itself: claiming first would make
  // it return without answering.
  if (!onReject_) {
    resolve(Json{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}});
    return;
  }
  if (!claim()) return;
  if (RejectHandler handler = taken(onReject_)) handler(std::move(code), std::move(message));
  // The resolution's handler goes too, with whatever it holds alive.
  if (auto* tree = std::get_if<ResolveHandler>(&onResolve_)) {
    taken(*tree);
  } else {
    taken(std::get<TextResolveHandler>(onResolve_));
  }
  releaseForeground();
}

CallPtr makeCall(std::string methodName, Json options, PluginCall::ResolveHandler onResolve) {
  return std::make_shared<PluginCall>(std::move(methodName), std::move(options),
                                      std::move(onResolve));
}

CallPtr makeTextCall(std::string methodName, Json options,
                     PluginCall::TextResolveHandler onResolve) {
  return std::make_shared<PluginCall>(std::move(methodName), std::move(options),
                                      std::move(onResolve));
}

}  // namespace dd::bridge
