#include "platform/linux/media/asset_date.h"

#include <algorithm>

namespace dd::platform::linux_desktop {

std::optional<Timestamp> assetCreationDate(const AssetDateSources& sources) {
  if (sources.primaryExif) return *sources.primaryExif;
  // A camera's own record beats anything a container or a service wrote later, whichever of
  // the stills holds it; an edit saved days after the shot is no earlier than its original.
  if (!sources.stillsExif.empty()) {
    return *std::min_element(sources.stillsExif.begin(), sources.stillsExif.end());
  }
  if (sources.videoContainer) return *sources.videoContainer;
  if (sources.exportSidecar) return *sources.exportSidecar;
  return sources.fileName;
}

}  // namespace dd::platform::linux_desktop
