/*
 * Keeps a table of plugins by name and routes each call to a method of one of them. Both dispatch
 * forms look the method up first, then build a call around the options and the answer handler and
 * run the method on the calling thread. The mutex covers only the table and is free again before a
 * method runs, so a method may use the bridge itself.
 */
#include "bridge/bridge.h"

#include <algorithm>

namespace dd::bridge {

std::shared_ptr<Bridge> Bridge::create(std::shared_ptr<platform::ViewController> viewController) {
  // std::make_shared cannot reach the private constructor. The shared owner made here is what
  // weak_from_this() relies on later.
  return std::shared_ptr<Bridge>(new Bridge(std::move(viewController)));
}

void Bridge::registerPluginInstance(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return;
  // Weak, since the bridge owns the plugin and a strong link back would keep both alive. Set
  // before the table entry, so that no dispatch finds a new plugin unlinked.
  plugin->bridge_ = weak_from_this();
  if (plugin->pluginId_.empty()) plugin->pluginId_ = plugin->identifier();
  if (plugin->pluginName_.empty()) plugin->pluginName_ = plugin->jsName();
  base::MutexLock lock(mutex_);
  plugins_[plugin->jsName()] = std::move(plugin);
}

std::shared_ptr<Plugin> Bridge::plugin(const std::string& jsName) const {
  base::MutexLock lock(mutex_);
  auto it = plugins_.find(jsName);
  return it == plugins_.end() ? nullptr : it->second;
}

// `method` points into the table of `target`, so the caller must keep `target` while using it.
Bridge::DispatchResult Bridge::find(const std::string& pluginName, const std::string& methodName,
                                    std::shared_ptr<Plugin>& target,
                                    const MethodDescriptor*& method) const {
  target = plugin(pluginName);
  if (!target) return DispatchResult::kUnknownPlugin;
  const auto& methods = target->pluginMethods();
  auto found = std::find_if(methods.begin(), methods.end(),
                            [&](const MethodDescriptor& m) { return m.name == methodName; });
  // An entry with nothing to invoke counts as unknown, so the dispatchers never call an empty one.
  if (found == methods.end() || !found->invoke) return DispatchResult::kUnknownMethod;
  method = &*found;
  return DispatchResult::kDispatched;
}

Bridge::DispatchResult Bridge::dispatch(const std::string& pluginName,
                                        const std::string& methodName, Json options,
                                        PluginCall::ResolveHandler onResolve) {
  // Held for the whole method body, so the plugin outlives the entry point even if it is
  // replaced meanwhile.
  std::shared_ptr<Plugin> target;
  const MethodDescriptor* method = nullptr;
  const DispatchResult found = find(pluginName, methodName, target, method);
  if (found != DispatchResult::kDispatched) return found;
  CallPtr call = makeCall(methodName, std::move(options), std::move(onResolve));
  // Every call of the page is foreground work until it is answered, whichever queue serves it.
  call->holdForeground();
  method->invoke(std::move(call));
  return DispatchResult::kDispatched;
}

Bridge::DispatchResult Bridge::dispatchText(const std::string& pluginName,
                                            const std::string& methodName, Json options,
                                            PluginCall::TextResolveHandler onResolve,
                                            PluginCall::RejectHandler onReject) {
  std::shared_ptr<Plugin> target;
  const MethodDescriptor* method = nullptr;
  const DispatchResult found = find(pluginName, methodName, target, method);
  if (found != DispatchResult::kDispatched) return found;
  CallPtr call = makeTextCall(methodName, std::move(options), std::move(onResolve));
  // Set before the invoke, as the method may answer before it returns.
  if (onReject) call->setRejectHandler(std::move(onReject));
  call->holdForeground();
  method->invoke(std::move(call));
  return DispatchResult::kDispatched;
}

}  // namespace dd::bridge
