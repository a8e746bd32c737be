// The date and time that cameras, messengers and screenshot tools write into the names of the
// files they make. Files copied off a phone lose their modification time and often carry no
// EXIF date (messengers strip it), so the name is the best record of when they were taken.
// Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

// The instant a file name states, read as local time in the process's time zone; a name with a
// date and no time of day gives local noon, the middle of that day. Nothing when the name
// follows no known pattern or its digits are no real calendar date and time. A name that is a
// Unix time ("RPReplay_Final1681234567.MP4", "1681234567123.jpg") gives that instant, which
// needs no time zone.
std::optional<Timestamp> dateFromFileName(std::string_view fileName);

}  // namespace dd::platform::linux_desktop
