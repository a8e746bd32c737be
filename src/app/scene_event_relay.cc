/*
 * Each event is added to a log and handed to the listeners known at that moment; a listener added
 * later is given the log first. One mutex guards both lists and is held only while they are copied
 * or extended.
 */
#include "app/scene_event_relay.h"

namespace dd::app {
namespace {

SceneEvent eventOf(SceneEvent::Kind kind, const Scene& scene) {
  SceneEvent event;
  event.kind = kind;
  event.scene = &scene;
  return event;
}

}  // namespace

SceneEventRelay& SceneEventRelay::shared() {
  static SceneEventRelay relay;
  return relay;
}

void SceneEventRelay::sceneWillConnect(const Scene& scene, const SceneSession& session,
                                       const ConnectionOptions& options) {
  SceneEvent event = eventOf(SceneEvent::Kind::kWillConnect, scene);
  event.session = session;
  event.options = options;
  relay(std::move(event));
}

void SceneEventRelay::openURLs(const Scene& scene, const std::vector<std::string>& urls) {
  SceneEvent event = eventOf(SceneEvent::Kind::kOpenURLs, scene);
  event.urls = urls;
  relay(std::move(event));
}

void SceneEventRelay::continueUserActivity(const Scene& scene, const UserActivity& activity) {
  SceneEvent event = eventOf(SceneEvent::Kind::kContinueUserActivity, scene);
  event.activity = activity;
  relay(std::move(event));
}

void SceneEventRelay::addListener(Listener listener) {
  std::vector<SceneEvent> past;
  {
    base::MutexLock lock(mutex_);
    // Copying the log and registering under one lock puts an event either in `past` or in a later
    // relay. With two locks, an event between them could be lost or delivered twice.
    past = events_;
    listeners_.push_back(listener);
  }
  for (const SceneEvent& event : past) listener(event);
}

std::vector<SceneEvent> SceneEventRelay::events() const {
  base::MutexLock lock(mutex_);
  return events_;
}

void SceneEventRelay::relay(SceneEvent event) {
  std::vector<Listener> listeners;
  {
    base::MutexLock lock(mutex_);
    events_.push_back(event);
    listeners = listeners_;
  }
  // Runs on the copy, so a listener that adds another one does not invalidate this loop.
  for (const Listener& listener : listeners) listener(event);
}

}  // namespace dd::app
