// The creation date of an asset made of several files (a still and its clip, an edit beside
// its original, a JPEG beside its RAW), from what each of its files and sidecars tells.
#pragma once

#include <optional>
#include <span>

#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

// The dates one asset's files carry; each is empty when its file has none or says none.
struct AssetDateSources {
  std::optional<Timestamp> primaryExif;     // the primary still's EXIF date
  std::span<const Timestamp> stillsExif;    // the EXIF dates of its other stills
  std::optional<Timestamp> videoContainer;  // the creation time its clip's container records
  std::optional<Timestamp> exportSidecar;   // an export sidecar's taken time
  std::optional<Timestamp> fileName;        // the date one of its names spells
};

// The first date of: the primary's EXIF, the earliest EXIF of its other stills (the order the
// caller found them in must not change the answer), the clip's container, the export sidecar,
// the name. Nothing when none has one: the asset then has no creation date, and its
// modification time places it. Pure; any thread.
std::optional<Timestamp> assetCreationDate(const AssetDateSources& sources);

}  // namespace dd::platform::linux_desktop
