// The clip an Android camera appends to a JPEG (a motion photo): where it lies in the file, as
// the picture's XMP says and the bytes there confirm. The names such cameras give ("MVIMG_",
// "PXL_….MP.jpg") are a hint only: editors keep the XMP when they drop the clip, and copies
// lose the name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dd::platform::linux_desktop {

class MediaReader;

// A byte range of a file.
struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The range the XMP packet `xmp` of a file of `fileSize` bytes gives its appended video:
// GCamera:MicroVideo="1" with GCamera:MicroVideoOffset (bytes from the end), or
// GCamera:MotionPhoto="1" (Camera:MotionPhoto) with a Container:Directory whose
// Item:Semantic="MotionPhoto" item has an Item:Length (the items after the primary are the
// file's last bytes, in order, each followed by its Item:Padding). Nothing when the XMP says
// no video or a range outside the file. Pure; any thread.
std::optional<ByteRange> appendedVideoRange(std::string_view xmp, std::int64_t fileSize);

// The XMP packet of the JPEG `reader` holds (its APP1 "http://ns.adobe.com/xap/1.0/" segment,
// read through the reader's descriptor, no pixel decoded); empty for a file that is no JPEG or
// has none. On the reader's thread.
std::string jpegXmp(const MediaReader& reader);

// The appended video of the JPEG `reader` holds: the range its XMP gives, when the bytes there
// begin as an MP4 or QuickTime file does (an "ftyp" box). Nothing otherwise. On the reader's
// thread.
std::optional<ByteRange> embeddedVideo(const MediaReader& reader);

}  // namespace dd::platform::linux_desktop
