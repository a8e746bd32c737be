// The running application as the plugin needs it: the main thread and outbound links.
#pragma once

#include <functional>
#include <string>

namespace dd::platform {

class Application {
 public:
  using OpenCompletion = std::function<void(bool success)>;

  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  virtual ~Application() = default;

  // Runs `task` on the main thread, later, never inside this call. Any thread.
  virtual void runOnMainThread(std::function<void()> task) = 0;

  // Asks the system to open `url` outside the application; `completion` runs once, later,
  // with whether it opened, on a thread of the system's choosing. Main thread only.
  virtual void openURL(const std::string& url, OpenCompletion completion) = 0;

  // Whether any installed application can open `url`. Main thread only.
  virtual bool canOpenURL(const std::string& url) = 0;

  // The address of this application's page in the system settings; empty where the system
  // has no such page. Any thread.
  virtual std::string openSettingsURLString() const = 0;
};

}  // namespace dd::platform
