// The video converter of a folder library: FFmpeg's libraries read the asset's file and
// write MP4 renditions (stream copies, or libx264 and AAC encodes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/files/located_asset.h"
#include "platform/video_converter.h"

namespace dd::platform::linux_desktop {

struct VideoEncoderSettings {
  std::string preset = "veryfast";  // libx264's: fast enough to keep ahead of a swipe
  int crf = 23;
  // Decoder and encoder threads each (0 lets FFmpeg choose one per core). A few: a transcode
  // runs behind the person's swiping, and every decoder thread holds frames of its own (a 4K
  // decode with one per core would take a gigabyte).
  int threads = 4;
};

// The facts of one file; nothing when it holds no readable video. Any thread.
std::optional<VideoFacts> inspectVideoFile(const std::filesystem::path& file);
// One conversion of `source` into `destination`, as VideoConverter::convert describes it.
bool convertVideoFile(const std::filesystem::path& source, const ConversionRequest& request,
                      const std::filesystem::path& destination,
                      const VideoConverter::Progress& progress,
                      const VideoEncoderSettings& settings = {});

class FfmpegVideoConverter final : public VideoConverter {
 public:
  // `resources` finds a resource of a given type (a Live Photo's clip beside its still, a motion
  // photo's inside it); without it, or for a resource of no type, `locator` finds the asset's
  // own file.
  explicit FfmpegVideoConverter(AssetLocator locator, VideoEncoderSettings settings = {},
                                ResourceLocator resources = {});

  std::optional<VideoFacts> inspect(const AssetResource& resource) override;
  bool convert(const AssetResource& resource, const ConversionRequest& request,
               const std::filesystem::path& destination, const Progress& progress) override;

 private:
  std::optional<LocatedAsset> locate(const AssetResource& resource) const;

  const AssetLocator locator_;
  const ResourceLocator resources_;
  const VideoEncoderSettings settings_;
};

}  // namespace dd::platform::linux_desktop
