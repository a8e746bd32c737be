/*
 * Answers a connecting scene with a configuration whose factory holds its own copy of the
 * services, so it never refers back to the delegate.
 */
#include "app/app_delegate.h"

#include "app/scene_delegate.h"

namespace dd::app {

SceneConfiguration AppDelegate::configurationForConnecting(const SceneSession& session,
                                                           const ConnectionOptions&) {
  return SceneConfiguration{"Default Configuration", session.role, [services = services_] {
                              return std::make_unique<SceneDelegate>(services);
                            }};
}

}  // namespace dd::app
