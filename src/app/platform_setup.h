// The one place where the program chooses its platform services.
#pragma once

#include "app/program_options.h"
#include "dispatch/main_queue.h"
#include "platform/services.h"

namespace dd::app {

// The Linux services for `options`, on `mainQueue` (which must outlive them). Creates the
// container folder when one is given.
platform::Services makeLinuxServices(const ProgramOptions& options, dispatch::MainQueue& mainQueue);

}  // namespace dd::app
