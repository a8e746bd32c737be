// The application on a Linux desktop: the GLib main loop, and links opened with the
// desktop's default handler for their scheme (GIO), never through a shell.
#pragma once

#include <string>

#include "dispatch/main_queue.h"
#include "platform/application.h"

namespace dd::platform::linux_desktop {

// Has the desktop's default handler open `url` on the calling thread, before any main loop
// runs (a program that hands over to another and exits). False when no handler could be
// started.
bool openURLNow(const std::string& url);

class LinuxApplication final : public Application {
 public:
  // `mainQueue` must outlive this object.
  explicit LinuxApplication(dispatch::MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  void runOnMainThread(std::function<void()> task) override;
  // The completion runs on the main thread once GIO has launched the handler or failed to.
  void openURL(const std::string& url, OpenCompletion completion) override;
  // Whether a handler is registered for the URL's scheme (x-scheme-handler/<scheme>).
  bool canOpenURL(const std::string& url) override;
  // Linux has no settings page for an application.
  std::string openSettingsURLString() const override { return ""; }

 private:
  dispatch::MainQueue& mainQueue_;
};

}  // namespace dd::platform::linux_desktop
