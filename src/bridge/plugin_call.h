// One call of a plugin method by the web layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dispatch/foreground_work.h"

namespace dd::bridge {

using Json = nlohmann::json;

// A result map already written as the JSON text of one object (see JsonWriter): answers too
// large to build as a tree first.
struct JsonText {
  std::string text;
};

// Held by shared ownership (CallPtr) by every piece of work that may still answer it.
// Option reads may run on any thread (the options never change); the call must be
// resolved exactly once. Failures are answers; only a request that cannot be meant (a cursor
// the method never gave) is rejected, where a method's contract says so.
class PluginCall {
 public:
  // Receives the result map, or nothing for a resolution without data. Runs on the
  // resolving thread, exactly once.
  using ResolveHandler = std::function<void(std::optional<Json> result)>;
  // The same, for a transport that sends text: the result map as compact JSON, exactly as
  // `Json::dump` with invalid UTF-8 replaced would give it.
  using TextResolveHandler = std::function<void(std::optional<std::string> resultText)>;
  // Receives a rejection instead of the resolution: a short code and a message saying why.
  using RejectHandler = std::function<void(std::string code, std::string message)>;

  // `options` that are not a JSON object are taken as an empty object.
  PluginCall(std::string methodName, Json options, ResolveHandler onResolve);
  PluginCall(std::string methodName, Json options, TextResolveHandler onResolve);
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;
  ~PluginCall();

  const std::string& methodName() const { return methodName_; }

  // The whole option map: always a JSON object, possibly empty.
  const Json& optionMap() const { return options_; }

  // Typed reads: nothing when the key is missing or its value is of another kind.
  std::optional<std::string> optionText(std::string_view key) const;
  // Integers, and doubles whose value is integral and inside the int64 range
  // (JavaScript numbers are all doubles).
  std::optional<std::int64_t> optionInt(std::string_view key) const;
  std::optional<bool> optionBool(std::string_view key) const;
  // Any number.
  std::optional<double> optionDouble(std::string_view key) const;

  // Fulfils the call with a result map (a JSON object).
  void resolve(Json result);
  // The same with a result map written as text; a tree handler receives it parsed, so both
  // kinds of answer read the same in-process.
  void resolve(JsonText result);
  // Fulfils the call with no data.
  void resolve();
  // Turns the call down, in place of resolving it. Without a reject handler (a caller that
  // takes only answers) the call resolves with {"error": {"code", "message"}} instead.
  void reject(std::string code, std::string message);
  // Set by the transport before the call is dispatched.
  void setRejectHandler(RejectHandler onReject) { onReject_ = std::move(onReject); }

  bool isResolved() const { return resolved_.load(std::memory_order_acquire); }

  // Counts the call as foreground work from now until it is resolved (or dropped unanswered),
  // so that background work gives way while the page waits for it. Called once, by whoever
  // dispatches the call, before the call is handed to anything that may resolve it.
  void holdForeground(dispatch::ForegroundWork& signal = dispatch::ForegroundWork::shared());

 private:
  // True for the first resolution only.
  bool claim();
  // Lets the foreground signal go once the answer has been handed over.
  void releaseForeground();
  const Json* find(std::string_view key) const;

  const std::string methodName_;
  const Json options_;
  std::variant<ResolveHandler, TextResolveHandler> onResolve_;
  RejectHandler onReject_;
  std::atomic<bool> resolved_{false};
  // Set before the call is shared and let go by the one resolution, so no lock is needed.
  std::unique_ptr<dispatch::ForegroundScope> foreground_;
};

using CallPtr = std::shared_ptr<PluginCall>;

CallPtr makeCall(std::string methodName, Json options, PluginCall::ResolveHandler onResolve);
// A call whose answer is delivered as JSON text (what a wire sends).
CallPtr makeTextCall(std::string methodName, Json options,
                     PluginCall::TextResolveHandler onResolve);

}  // namespace dd::bridge
