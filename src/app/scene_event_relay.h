// Hands the scene events the shell receives (the scene connecting, links opened in the app,
// user activities continued in it) on to whoever in the process listens for them, unchanged,
// and keeps them for listeners that arrive later.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/scene.h"
#include "base/mutex.h"

namespace dd::app {

struct SceneEvent {
  enum class Kind { kWillConnect, kOpenURLs, kContinueUserActivity };
  Kind kind = Kind::kWillConnect;
  const Scene* scene = nullptr;
  SceneSession session;           // kWillConnect
  ConnectionOptions options;      // kWillConnect
  std::vector<std::string> urls;  // kOpenURLs
  UserActivity activity;          // kContinueUserActivity
};

class SceneEventRelay {
 public:
  using Listener = std::function<void(const SceneEvent&)>;

  SceneEventRelay() = default;
  SceneEventRelay(const SceneEventRelay&) = delete;
  SceneEventRelay& operator=(const SceneEventRelay&) = delete;

  // The process's relay, the one the shell uses.
  static SceneEventRelay& shared();

  void sceneWillConnect(const Scene& scene, const SceneSession& session,
                        const ConnectionOptions& options);
  void openURLs(const Scene& scene, const std::vector<std::string>& urls);
  void continueUserActivity(const Scene& scene, const UserActivity& activity);

  // `listener` first receives every event so far, in order, then each new one. Listeners run
  // on the thread that relays, outside the relay's lock.
  void addListener(Listener listener);
  std::vector<SceneEvent> events() const;

 private:
  void relay(SceneEvent event);

  mutable base::Mutex mutex_;
  std::vector<SceneEvent> events_ GUARDED_BY(mutex_);
  std::vector<Listener> listeners_ GUARDED_BY(mutex_);
};

}  // namespace dd::app
