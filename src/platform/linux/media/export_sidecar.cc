#include "platform/linux/media/export_sidecar.h"

#include <string>

namespace dd::platform::linux_desktop {

bool isExportSidecarOf(std::string_view sidecarName, std::string_view mediaName) {
  const std::string media(mediaName);
  return sidecarName == media + ".json" || sidecarName == media + ".supplemental-metadata.json";
}

std::optional<Timestamp> exportSidecarTakenTime(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace dd::platform::linux_desktop
