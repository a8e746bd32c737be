// How the consent listener and the folder library meet: the library's questions about access
// as the consent pages' backend, and the consent page as the application's settings page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/linux/library/folder_photo_library.h"
#include "server/consent_server.h"

namespace dd::app {

// Where the person answers questions about access.
struct ConsentPage {
  // The page's address with its token; empty when there is no consent listener.
  std::string address;
  // Prints the address where someone at a terminal sees it, for a question the library
  // waits on or for the settings. Any thread.
  std::function<void(bool question)> announce;
  // Opens the page in the browser, unless the program was told not to; calls `done` once
  // with whether a browser was opened. Main thread only.
  std::function<void(platform::Application::OpenCompletion done)> open;
};

// The text the consent pages use for a status: "prompt", "granted", "limited", "denied",
// "restricted"; "denied" for values outside those.
std::string consentStatusText(platform::AuthorizationStatus status);

// The library's AccessDesk behind the consent pages. Keeps the library alive.
std::shared_ptr<server::ConsentBackend> makeLibraryConsent(
    std::shared_ptr<platform::linux_desktop::FolderPhotoLibrary> library);

// `inner` with the consent page as its settings page: opening that address announces and
// opens the page; everything else goes to `inner`.
std::shared_ptr<platform::Application> withConsentSettings(
    std::shared_ptr<platform::Application> inner, ConsentPage page);

}  // namespace dd::app
