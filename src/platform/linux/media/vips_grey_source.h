// The analysis source of a folder library: grey pictures from libvips, decoded at a fraction
// of their size while they load (a 12 MP JPEG at one eighth, the cheapest decode libjpeg has),
// videos by one frame through the image manager or by the frames at the sample points, and
// file identities and digests; every file read through the media reader (media_reader.h).
#pragma once

#include <memory>

#include "platform/analysis.h"
#include "platform/image_manager.h"
#include "platform/linux/files/located_asset.h"

namespace dd::platform::linux_desktop {

class VipsGreySource final : public AnalysisSource {
 public:
  // `frames` renders a video's frame.
  VipsGreySource(AssetLocator locator, std::shared_ptr<ImageManager> frames);

  // The key is the file's device, inode, size and modification time in nanoseconds.
  std::optional<FileFingerprint> fingerprint(const Asset& asset) override;
  std::optional<GreyImage> decodeGrey(const Asset& asset, int side) override;
  std::optional<GreyVideo> decodeGreyVideo(const Asset& asset, int side) override;
  std::optional<std::string> contentDigest(const Asset& asset) override;

 private:
  const AssetLocator locator_;
  const std::shared_ptr<ImageManager> frames_;
};

}  // namespace dd::platform::linux_desktop
