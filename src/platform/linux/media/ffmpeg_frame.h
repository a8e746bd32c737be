// Stills of a video: the frame about one second in for the image manager, the frames at chosen
// points of its length for the similarity analysis, decoded with FFmpeg through the media
// reader and turned upright by the stream's display matrix, at their display aspect ratio.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_outcome.h"

namespace dd::platform::linux_desktop {

// The frame about one second into `reader`'s video, or the first one of a shorter video, as
// 8-bit sRGB in memory. With `exact` false the key frame at or before that point will do,
// which skips decoding up to it. On failure (no video stream, nothing decodes, past the pixel
// budget, past the reader's deadline): the reason. On the calling thread, which it keeps for
// the whole decode.
base::Result<VipsImagePtr> decodeVideoFrame(const MediaReader& reader, bool exact);

struct VideoFrames {
  std::vector<VipsImagePtr> frames;
  double durationSeconds = 0;  // the stream's, else the container's; 0 when neither tells
};

// The frames of `reader`'s video at `fractions` (ascending) of its duration, each the first
// frame at or after its point (decoded on from the key frame before it), or the last one of
// the video; a frame that two points share is given once, and a video of unknown duration
// gives its first frame alone. Each as decodeVideoFrame gives it. Fails as decodeVideoFrame
// does. On the calling thread.
base::Result<VideoFrames> decodeVideoFramesAt(const MediaReader& reader,
                                              std::span<const double> fractions);

}  // namespace dd::platform::linux_desktop
