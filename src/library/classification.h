// The two analysis methods, which do no analysis on this side and say so.
#pragma once

#include "bridge/plugin_call.h"

namespace dd::library {

// {"score": 0.0, "sensitive": false}, whatever the options.
void classify(const bridge::CallPtr& call);
// {"items": [], "cached": 0, "unsupported": true}, whatever the options.
void analyzePhotos(const bridge::CallPtr& call);

}  // namespace dd::library
