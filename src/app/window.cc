/*
 * Shows the root controller's bridge through the scene's host and takes it down on close or
 * destruction; repeated calls do nothing.
 */
#include "app/window.h"

namespace dd::app {

Window::~Window() { close(); }

void Window::makeKeyAndVisible() {
  if (visible_ || !root_) return;
  bridge_ = root_->loadBridge();
  scene_.host().show(bridge_);
  visible_ = true;
}

void Window::close() {
  if (!visible_) return;
  visible_ = false;
  scene_.host().hide();
  bridge_.reset();
}

}  // namespace dd::app
