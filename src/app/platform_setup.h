// The one place where the program chooses its platform services.
#pragma once

#include <memory>

#include "app/consent_link.h"
#include "app/program_options.h"
#include "base/result.h"
#include "dispatch/main_queue.h"
#include "platform/analysis.h"
#include "platform/services.h"

namespace dd::app {

// The Linux services for `options`, on `mainQueue` (which must outlive them): the folder
// library on options.library, indexed before this returns, with the image and resource
// managers that read the same files. Creates the container folder when one is given. An error
// saying why when the library's catalog cannot be opened.
//
// With a consent page, the library's questions about access show it, the application's
// settings page is it, and `consent` receives the backend the consent listener answers from.
base::Result<platform::Services> makeLinuxServices(
    const ProgramOptions& options, dispatch::MainQueue& mainQueue, const ConsentPage& page = {},
    std::shared_ptr<server::ConsentBackend>* consent = nullptr);

// The analysis services beside `services` (made by makeLinuxServices for the same options):
// grey pictures of the library's files, and the records kept in the library's catalog file.
// Null members when the library is not a folder library or its catalog cannot take them.
platform::AnalysisServices makeLinuxAnalysisServices(const ProgramOptions& options,
                                                     const platform::Services& services);

}  // namespace dd::app
