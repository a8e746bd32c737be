// The few EXIF fields the folder library needs, read straight from the TIFF structure of an
// EXIF block, so that no EXIF library's notion of which tags exist decides what we see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

struct ExifFields {
  std::optional<int> orientation;                 // 1..8
  std::optional<std::string> dateTimeOriginal;    // "YYYY:MM:DD HH:MM:SS"
  std::optional<std::string> offsetTimeOriginal;  // "+HH:MM"
  std::optional<std::string> userComment;         // charset prefix removed, trimmed
  // The identifier an Apple camera gives both files of a Live Photo (its maker note's tag
  // 0x0011), as written: an upper-case UUID.
  std::optional<std::string> contentIdentifier;
};

// `block` is the APP1 payload with or without its "Exif\0\0" prefix. Damaged blocks give what
// could be read before the damage.
ExifFields readExif(std::string_view block);

// The instant of an EXIF date and time: with an offset as written, else as local time in the
// process's time zone. Nothing for empty or impossible dates ("0000:00:00 00:00:00").
std::optional<Timestamp> exifTimestamp(std::string_view dateTime,
                                       std::optional<std::string_view> offset);

// An ISO 8601 date as FFmpeg writes creation_time ("2023-05-01T10:00:00.000000Z"); without a
// zone it is taken as UTC, as the QuickTime and MP4 containers store it.
std::optional<Timestamp> isoTimestamp(std::string_view text);

}  // namespace dd::platform::linux_desktop
