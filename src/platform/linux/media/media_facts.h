// What the probe reads of a media file, and the catalog keeps: a plain record, so that code
// storing it needs nothing of the decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

struct MediaFacts {
  std::uint64_t mediaSubtypes = 0;
  std::optional<Timestamp> creationDate;
  // The creation date is the one the file's name spells, the headers having none: an asset of
  // several files prefers any of its files' header dates to it.
  bool creationDateFromName = false;
  double duration = 0;
  std::int64_t pixelWidth = 0;  // as displayed: orientation and rotation applied
  std::int64_t pixelHeight = 0;
  // The container says a screen recorder wrote it.
  bool screenRecording = false;
  // The identifier a phone writes into both files of a Live Photo (the still's maker note, the
  // clip's QuickTime metadata); empty when the file carries none.
  std::string contentIdentifier;
  // The byte range of a video appended to a still (an Android motion photo); length 0 when
  // there is none.
  std::int64_t embeddedVideoOffset = 0;
  std::int64_t embeddedVideoLength = 0;
};

}  // namespace dd::platform::linux_desktop
