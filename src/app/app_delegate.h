// The application's delegate: the process-wide lifecycle. Everything the app does happens in
// its scene; links and user activities go to the scene delegate, none to this one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/main_view_controller.h"
#include "app/scene.h"

namespace dd::app {

class SceneDelegate;

struct SceneConfiguration {
  std::string name;
  std::string role;
  // Makes the delegate of a scene connected with this configuration.
  std::function<std::unique_ptr<SceneDelegate>()> makeDelegate;
};

class AppDelegate {
 public:
  // The scenes it configures make their plugins on `services`.
  explicit AppDelegate(PluginServices services) : services_(std::move(services)) {}
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  bool didFinishLaunching() { return true; }
  void willResignActive() {}
  void didEnterBackground() {}
  void willEnterForeground() {}
  void didBecomeActive() {}
  void willTerminate() {}

  // "Default Configuration" in the session's role, with a SceneDelegate on the delegate's
  // services.
  SceneConfiguration configurationForConnecting(const SceneSession& session,
                                                const ConnectionOptions& options);

 private:
  const PluginServices services_;
};

}  // namespace dd::app
