// The image manager of a folder library: stills are shrunk while they load (a 12 MP JPEG is
// never decoded at full size for a thumbnail; a plain JPEG is decoded and reduced by libjpeg on
// the calling thread, every other still by libvips) and shown the way the camera held them
// (EXIF orientation); camera RAWs show their embedded preview, or their sensor data
// developed when they have none (LibRaw, through the media reader); videos show a frame about one
// second in, decoded with FFmpeg and turned upright by the stream's display matrix.
//
// The result never exceeds the source's displayed size. kAspectFit fits it inside the target,
// kAspectFill makes it cover the target; both keep the proportions and never crop. A target
// with a side of 0 or less asks for the full displayed size. Every request is answered once,
// with the final image (no degraded first pass) or with null and the reason in info.error:
// for an identifier the locator does not know, an audio asset, or a file that does not decode
// (truncated files included), a file that is not (any more) the one the catalog indexed, a
// picture past the pixel budget, or a render that takes longer than its time limit
// (decode_limits.h). Delivery modes render alike for stills, since shrink-on-load is
// already the cheap path; for videos kFastFormat takes the key frame at or before one second
// instead of decoding on to the frame at one second. Every request renders on the thread that
// makes it, synchronous or not: the callers are queues that already run renders side by side.
#pragma once

#include <chrono>
#include <memory>

#include "platform/image_manager.h"
#include "platform/linux/files/located_asset.h"
#include "platform/linux/media/decode_limits.h"

namespace dd::platform::linux_desktop {

class VipsImageManager final : public ImageManager {
 public:
  // A render that has taken `timeLimit` stops and answers the failure.
  explicit VipsImageManager(AssetLocator locator,
                            std::chrono::milliseconds timeLimit = kDecodeTimeLimit);

  // Renders on the calling thread and has called `handler` (once) when it returns, whether
  // options.synchronous is set or not. Any thread; several requests may render at once.
  void requestImage(const Asset& asset, PixelSize target, ContentMode mode,
                    const ImageRequestOptions& options, const ResultHandler& handler) override;

 private:
  void render(const std::string& localIdentifier, PixelSize target, ContentMode mode,
              DeliveryMode delivery, const ResultHandler& handler) const;

  const AssetLocator locator_;
  const std::chrono::milliseconds timeLimit_;
};

}  // namespace dd::platform::linux_desktop
