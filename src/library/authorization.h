// Access to the photo library: report it, ask for it, send the user to the settings page.
#pragma once

#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "bridge/plugin_call.h"
#include "platform/application.h"
#include "platform/photo_library.h"

namespace dd::library {

// "prompt" for not determined, "granted" for authorized, "limited" for limited, "denied" for
// every other value, the unknown ones included.
std::string accessStateFor(platform::AuthorizationStatus status);

class Authorization {
 public:
  // `bridgeLink` gives the bridge the owning plugin is registered with (null when none).
  Authorization(std::shared_ptr<platform::PhotoLibrary> library,
                std::shared_ptr<platform::Application> application,
                std::function<std::weak_ptr<bridge::Bridge>()> bridgeLink);
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

  // {"state": ...} of the current read-and-write status, on the calling thread.
  void checkAccess(const bridge::CallPtr& call) const;

  // Denied, restricted and authorized answer at once. Limited shows the picker on the main
  // thread and answers the status read after it closes; not determined (or an unknown
  // value) asks the library and answers the status it reports.
  void requestAccess(const bridge::CallPtr& call) const;

  // Opens the settings page on the main thread; resolves without data once the open attempt
  // is over, or at once (still on the main thread) when there is no settings page.
  void openAppSettings(const bridge::CallPtr& call) const;

 private:
  const std::shared_ptr<platform::PhotoLibrary> library_;
  const std::shared_ptr<platform::Application> application_;
  const std::function<std::weak_ptr<bridge::Bridge>()> bridgeLink_;
};

}  // namespace dd::library
