/*
 * Makes the window when a window scene connects, drops it when the scene disconnects, and hands
 * connections, links and activities to the relay. Scenes of another type get no window and no
 * relayed connection.
 */
#include "app/scene_delegate.h"

namespace dd::app {

void SceneDelegate::sceneWillConnect(Scene& scene, const SceneSession& session,
                                     const ConnectionOptions& options) {
  WindowScene* windowScene = scene.asWindowScene();
  if (windowScene == nullptr) return;
  window_ = std::make_unique<Window>(*windowScene);
  window_->setRootViewController(std::make_shared<MainViewController>(services_));
  window_->makeKeyAndVisible();
  // Relayed last, so that a listener running inside this call finds the window already made.
  relay_.sceneWillConnect(scene, session, options);
}

void SceneDelegate::openURLContexts(Scene& scene, const std::vector<std::string>& urls) {
  relay_.openURLs(scene, urls);
}

void SceneDelegate::continueUserActivity(Scene& scene, const UserActivity& activity) {
  relay_.continueUserActivity(scene, activity);
}

void SceneDelegate::sceneDidDisconnect(Scene&) { window_.reset(); }

}  // namespace dd::app
