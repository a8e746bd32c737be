// The JSON files that photo-service exports write beside every photo and video. Such exports
// often set every file's modification time to the day of the export, so the capture time the
// JSON records is the best date a picture without EXIF has.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

// True when `sidecarName` is the export JSON an export writes for a file named `mediaName` in
// the same folder ("NAME.jpg.json", "NAME.jpg.supplemental-metadata.json", and the forms the
// export cuts to fit its name limit). Pure; any thread.
bool isExportSidecarOf(std::string_view sidecarName, std::string_view mediaName);

// The capture time the export JSON at `file` records ("photoTakenTime.timestamp", seconds since
// the epoch); nothing when the file cannot be read, is no such JSON, or is implausibly large.
// Any thread.
std::optional<Timestamp> exportSidecarTakenTime(const std::filesystem::path& file);

}  // namespace dd::platform::linux_desktop
