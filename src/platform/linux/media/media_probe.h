// What the headers of a photo, video or audio file tell: the facts the catalog keeps for an
// asset. Reads headers only, never decodes pixels or frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/media/media_facts.h"
#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

class MediaProbe {
 public:
  MediaProbe() = default;
  MediaProbe(const MediaProbe&) = delete;
  MediaProbe& operator=(const MediaProbe&) = delete;
  virtual ~MediaProbe() = default;

  // What can be read of `file`, of `mediaType` (from its extension); a file that cannot be
  // read or decoded gives what its name tells. The creation date comes from EXIF or the
  // container, else from a date in the file name. A Live Photo's content identifier comes
  // from the still's maker note or the clip's QuickTime metadata, a motion photo's clip from
  // its JPEG's XMP. Thread-safe; never throws.
  virtual MediaFacts probe(const std::filesystem::path& file, int mediaType) const = 0;
};

// libvips for images (HEIC through libheif), libavformat for videos and audio.
std::unique_ptr<MediaProbe> makeMediaProbe();

// True for names that phones and desktops give screenshots.
bool isScreenshotName(std::string_view fileName);
// True for names that begin exactly as screen recorders name their files: "RPReplay_",
// "Screen_Recording_", "Screencast from ", "screen-" (case-sensitive).
bool isScreenRecordingName(std::string_view fileName);

}  // namespace dd::platform::linux_desktop
