// The web bridge as plugins see it: it registers plugin instances and dispatches calls to
// them by plugin name and method name, in-process. Transports (HTTP) sit on top of it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "bridge/plugin.h"
#include "platform/view_controller.h"

namespace dd::bridge {

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `viewController` is the screen the bridge's web view lives in; it may be null (no
  // user interface to present from).
  static std::shared_ptr<Bridge> create(std::shared_ptr<platform::ViewController> viewController);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Takes shared ownership of `plugin`, links it to this bridge and makes it reachable
  // under its jsName(). A later plugin of the same name replaces the earlier one. Any thread.
  void registerPluginInstance(std::shared_ptr<Plugin> plugin);

  enum class DispatchResult { kDispatched, kUnknownPlugin, kUnknownMethod };

  // Finds `methodName` in the plugin's method table and invokes it on the calling thread
  // with a new call built from `options` (anything but an object counts as {}). Only on
  // kDispatched is `onResolve` ever called, exactly once, from whatever thread the
  // method answers on. Any thread.
  DispatchResult dispatch(const std::string& pluginName, const std::string& methodName,
                          Json options, PluginCall::ResolveHandler onResolve);
  // The same, with the answer as JSON text (what a wire sends): answers written as text
  // reach the transport without being parsed into a tree and dumped again. `onReject`, when
  // given, receives a rejection instead (see PluginCall::reject).
  DispatchResult dispatchText(const std::string& pluginName, const std::string& methodName,
                              Json options, PluginCall::TextResolveHandler onResolve,
                              PluginCall::RejectHandler onReject = nullptr);

  std::shared_ptr<Plugin> plugin(const std::string& jsName) const;

  // The bridge's view controller, or null.
  std::shared_ptr<platform::ViewController> viewController() const { return viewController_; }

 private:
  explicit Bridge(std::shared_ptr<platform::ViewController> viewController)
      : viewController_(std::move(viewController)) {}

  // The method's entry point, or null when the plugin or the method is unknown.
  DispatchResult find(const std::string& pluginName, const std::string& methodName,
                      std::shared_ptr<Plugin>& target, const MethodDescriptor*& method) const;

  const std::shared_ptr<platform::ViewController> viewController_;
  // Registration happens once at start-up while transports may already dispatch; this is
  // the bridge's own table, not plugin state.
  mutable base::Mutex mutex_;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_ GUARDED_BY(mutex_);
};

}  // namespace dd::bridge
