// The application shell's model of a screen: a scene session (one window of the app), the
// options it connects with, and the scene itself. On this desktop there is one window scene,
// whose "window" is the HTTP server that shows the web app in the user's browser.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace dd::app {

inline constexpr const char* kWindowApplicationRole = "UIWindowSceneSessionRoleApplication";

struct SceneSession {
  std::string role = kWindowApplicationRole;
  std::string persistentIdentifier;
};

// A user activity continued in the app (a handed-off web page, for one).
struct UserActivity {
  std::string activityType;
  std::optional<std::string> webpageURL;
  bool operator==(const UserActivity&) const = default;
};

struct ConnectionOptions {
  // The links the app was opened with.
  std::vector<std::string> urls;
  std::vector<UserActivity> userActivities;
  bool operator==(const ConnectionOptions&) const = default;
};

// Where a window shows the web app; the HTTP server is the one host of this program.
class WebViewHost {
 public:
  WebViewHost() = default;
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;
  virtual ~WebViewHost() = default;

  // Starts serving the web app over `bridge`.
  virtual void show(std::shared_ptr<bridge::Bridge> bridge) = 0;
  // Stops serving and lets go of the bridge.
  virtual void hide() = 0;
};

class WindowScene;

class Scene {
 public:
  Scene() = default;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  virtual ~Scene() = default;

  // This scene as a window scene, or null when it shows no window.
  virtual WindowScene* asWindowScene() { return nullptr; }
};

class WindowScene final : public Scene {
 public:
  // `host` must outlive the scene.
  explicit WindowScene(WebViewHost& host) : host_(host) {}
  WindowScene* asWindowScene() override { return this; }
  WebViewHost& host() { return host_; }

 private:
  WebViewHost& host_;
};

}  // namespace dd::app
