// Which file names say a file is a screen recording: shared by the scan's labels and by the
// libraries that keep the answer beside each asset, so that both say the same.
#pragma once

#include <string_view>

namespace dd::platform {

// "RPReplay_..." (what iOS names a recording), or any name that contains "screenrecording" in
// any case.
bool namedAsScreenRecording(std::string_view name);

}  // namespace dd::platform
