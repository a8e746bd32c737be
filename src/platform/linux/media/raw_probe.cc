#include "platform/linux/media/raw_probe.h"

#include <optional>
#include <string_view>

#include "platform/linux/media/exif_reader.h"

namespace dd::platform::linux_desktop {

bool probeRawStill(const MediaReader& reader, MediaFacts& facts) {
  if (!reader.isRaw()) return false;
  const base::Result<RawHeader> header = reader.rawHeader();
  if (!header.ok()) return true;
  facts.pixelWidth = header->displayedWidth();
  facts.pixelHeight = header->displayedHeight();
  // The camera's clock, without a zone: taken as EXIF dates without an offset are.
  if (header->captured) facts.creationDate = exifTimestamp(*header->captured, std::nullopt);
  return true;
}

}  // namespace dd::platform::linux_desktop
