// A still of a video for the image manager: the frame about one second in, decoded with FFmpeg
// and turned upright by the stream's display matrix, at its display aspect ratio.
#pragma once

#include <string>

#include "platform/linux/files/asset_file.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_outcome.h"

namespace dd::platform::linux_desktop {

// The frame about one second into `file` (named `name` in errors), or the first one of a
// shorter video, as 8-bit sRGB in memory. With `exact` false the key frame at or before that
// point will do, which skips decoding up to it. On failure (no video stream, nothing decodes,
// past the pixel budget, past `deadline`): null and the reason. On the calling thread, which
// it keeps for the whole decode.
base::Result<VipsImagePtr> decodeVideoFrame(const OpenedAssetFile& file, const std::string& name,
                                            bool exact, const Deadline& deadline);

}  // namespace dd::platform::linux_desktop
