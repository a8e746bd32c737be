/*
 * Answers plugin calls about photo library access by reading the status, asking for it, or opening
 * the settings page. Each path ends by resolving the call, either directly or from a callback that
 * holds the call until then. Work that touches the screen is posted to the main thread, and those
 * closures capture shared pointers rather than the Authorization object, so they do not depend on
 * its lifetime.
 */
#include "library/authorization.h"

namespace dd::library {

namespace auth = platform::authorization;
using bridge::Json;

std::string accessStateFor(platform::AuthorizationStatus status) {
  switch (status) {
    case auth::kNotDetermined:
      return "prompt";
    case auth::kAuthorized:
      return "granted";
    case auth::kLimited:
      return "limited";
    default:
      return "denied";
  }
}

namespace {

Json stateAnswer(platform::AuthorizationStatus status) {
  return Json{{"state", accessStateFor(status)}};
}

}  // namespace

Authorization::Authorization(std::shared_ptr<platform::PhotoLibrary> library,
                             std::shared_ptr<platform::Application> application,
                             std::function<std::weak_ptr<bridge::Bridge>()> bridgeLink)
    : library_(std::move(library)),
      application_(std::move(application)),
      bridgeLink_(std::move(bridgeLink)) {}

void Authorization::checkAccess(const bridge::CallPtr& call) const {
  call->resolve(stateAnswer(library_->authorizationStatus(platform::AccessLevel::kReadWrite)));
}

void Authorization::requestAccess(const bridge::CallPtr& call) const {
  const auto status = library_->authorizationStatus(platform::AccessLevel::kReadWrite);
  // Statuses the user has already settled are answered without a prompt. An unknown value goes to
  // the default branch and asks the library, although accessStateFor would report it as "denied".
  switch (status) {
    case auth::kRestricted:
    case auth::kDenied:
    case auth::kAuthorized:
      call->resolve(stateAnswer(status));
      return;
    case auth::kLimited: {
      // Calling an empty std::function throws, so a missing link becomes an empty weak pointer,
      // which later fails to lock and ends in the plain "limited" answer.
      std::weak_ptr<bridge::Bridge> link =
          bridgeLink_ ? bridgeLink_() : std::weak_ptr<bridge::Bridge>{};
      // The bridge is held weakly while the task waits, so a pending request does not keep it
      // alive; it is locked only once the task runs.
      application_->runOnMainThread([library = library_, link, call] {
        std::shared_ptr<bridge::Bridge> bridge = link.lock();
        std::shared_ptr<platform::ViewController> from =
            bridge ? bridge->viewController() : nullptr;
        // Without a bridge or view controller there is nothing to present the picker from, so the
        // known state is answered and the call does not stay open.
        if (!from) {
          call->resolve(Json{{"state", "limited"}});
          return;
        }
        // The view controller is kept alive until the sheet has closed.
        library->presentLimitedLibraryPicker(
            *from, [library, from, call](std::vector<std::string>) {
              // The identifiers passed by the picker are ignored; the status is read again because
              // it may have changed while the sheet was open.
              call->resolve(
                  stateAnswer(library->authorizationStatus(platform::AccessLevel::kReadWrite)));
            });
      });
      return;
    }
    default:
      library_->requestAuthorization(
          platform::AccessLevel::kReadWrite,
          [call](platform::AuthorizationStatus result) { call->resolve(stateAnswer(result)); });
      return;
  }
}

void Authorization::openAppSettings(const bridge::CallPtr& call) const {
  application_->runOnMainThread([application = application_, call] {
    const std::string address = application->openSettingsURLString();
    if (address.empty()) {
      call->resolve();
      return;
    }
    // The success flag is dropped: the call resolves the same way whether or not the page opened.
    application->openURL(address, [call](bool) { call->resolve(); });
  });
}

}  // namespace dd::library
