// The delegate of the app's scene: it makes the window and passes the scene's events to the
// relay, unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/main_view_controller.h"
#include "app/scene.h"
#include "app/scene_event_relay.h"
#include "app/window.h"

namespace dd::app {

class SceneDelegate {
 public:
  // The window's controller makes the plugins on `services`.
  explicit SceneDelegate(PluginServices services,
                         SceneEventRelay& relay = SceneEventRelay::shared())
      : services_(std::move(services)), relay_(relay) {}
  SceneDelegate(const SceneDelegate&) = delete;
  SceneDelegate& operator=(const SceneDelegate&) = delete;

  // For a window scene: a window with a MainViewController at its root, made key and
  // visible, then the connection relayed. Any other scene gets nothing.
  void sceneWillConnect(Scene& scene, const SceneSession& session,
                        const ConnectionOptions& options);
  void openURLContexts(Scene& scene, const std::vector<std::string>& urls);
  void continueUserActivity(Scene& scene, const UserActivity& activity);
  // Closes the window.
  void sceneDidDisconnect(Scene& scene);

  Window* window() const { return window_.get(); }

 private:
  const PluginServices services_;
  SceneEventRelay& relay_;
  std::unique_ptr<Window> window_;
};

}  // namespace dd::app
