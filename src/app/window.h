// A window of a window scene: it shows its root view controller's web app in the scene's
// web view host (here, serves it over HTTP).
#pragma once

#include <memory>

#include "app/main_view_controller.h"
#include "app/scene.h"

namespace dd::app {

class Window {
 public:
  // `scene` must outlive the window.
  explicit Window(WindowScene& scene) : scene_(scene) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Closes the window.
  ~Window();

  void setRootViewController(std::shared_ptr<MainViewController> controller) {
    root_ = std::move(controller);
  }
  const std::shared_ptr<MainViewController>& rootViewController() const { return root_; }

  // Loads the root view controller's bridge and shows it through the scene's host. Once.
  void makeKeyAndVisible();
  bool isKeyWindow() const { return visible_; }
  bool isVisible() const { return visible_; }

  // Stops showing the web app; the bridge goes (and its plugins finish their queued work)
  // on the calling thread, after the host has let go of it.
  void close();

 private:
  WindowScene& scene_;
  std::shared_ptr<MainViewController> root_;
  std::shared_ptr<bridge::Bridge> bridge_;
  bool visible_ = false;
};

}  // namespace dd::app
