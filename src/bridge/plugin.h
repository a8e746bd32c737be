// The plugin base class of the web bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/plugin_call.h"

namespace dd::bridge {

class Bridge;

// One entry of a plugin's method table.
struct MethodDescriptor {
  std::string name;
  std::string returnType;  // "promise": the web side receives a promise the call fulfils
  // Runs the method on the calling thread with the call; the method answers through the
  // call, now or later.
  std::function<void(const CallPtr&)> invoke;
};

inline constexpr const char* kReturnPromise = "promise";

// A native plugin. The bridge owns registered plugins for the rest of its life and invokes
// their methods on its calling thread.
class Plugin {
 public:
  // Not yet attached: the bridge links itself when the plugin is registered.
  Plugin() = default;
  // Attached to `bridge` from the start, under the given id and name (how a bridge may
  // create a plugin itself).
  Plugin(std::weak_ptr<Bridge> bridge, std::string pluginId, std::string pluginName);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  virtual ~Plugin() = default;

  virtual std::string identifier() const = 0;
  virtual std::string jsName() const = 0;
  virtual const std::vector<MethodDescriptor>& pluginMethods() const = 0;

  // The bridge this plugin is registered with; null when it has none (or it is gone).
  std::shared_ptr<Bridge> bridge() const { return bridge_.lock(); }
  const std::string& pluginId() const { return pluginId_; }
  const std::string& pluginName() const { return pluginName_; }

 private:
  friend class Bridge;
  std::weak_ptr<Bridge> bridge_;
  std::string pluginId_;
  std::string pluginName_;
};

}  // namespace dd::bridge
