// The app's one screen: the web app, with the bridge it calls. It is the bridge's view
// controller, the screen the platform presents its sheets over.
#pragma once

#include <memory>

#include "bridge/bridge.h"
#include "platform/analysis.h"
#include "platform/services.h"
#include "platform/view_controller.h"

namespace dd::app {

// What the app's plugins are built on, handed down from main() through the delegates.
struct PluginServices {
  platform::Services platform;
  platform::AnalysisServices analysis;
};

enum class StatusBarStyle { kDefault = 0, kLightContent = 1, kDarkContent = 3 };

class MainViewController final : public platform::ViewController,
                                 public std::enable_shared_from_this<MainViewController> {
 public:
  // The plugins the bridge gets are made on `services`.
  explicit MainViewController(PluginServices services) : services_(std::move(services)) {}

  // The web app draws on a dark background.
  StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::kLightContent; }

  // Creates the bridge of this screen and runs bridgeDidLoad(). The caller (the window) owns
  // the bridge; the bridge owns this controller, so the controller keeps only a weak link.
  std::shared_ptr<bridge::Bridge> loadBridge();

  // The bridge-ready hook: registers the app's plugins, made on the controller's services,
  // with the bridge. Without a bridge it does nothing.
  void bridgeDidLoad();

  std::shared_ptr<bridge::Bridge> bridge() const { return bridge_.lock(); }

 private:
  const PluginServices services_;
  std::weak_ptr<bridge::Bridge> bridge_;
};

}  // namespace dd::app
