/*
 * Finds out what a video file holds and turns it into a new file, either by copying its streams or
 * by encoding them again. The path functions and the converter's methods differ only in how they
 * come to a reader; both then go through inspectOpened() or convertOpened(). Inspection runs under
 * a time limit, while conversion has none and ends early through its progress callback or a stop.
 * A destination is kept only if the conversion succeeded and its data was synced to disk.
 */
#include "platform/linux/media/ffmpeg_video_converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/ffmpeg_conversion.h"
#include "platform/linux/media/media_reader.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using conversion::displaySize;
using conversion::findStream;
using conversion::openInput;
using conversion::rotationOf;
using conversion::secondsOf;

// FFmpeg names a demuxer by the whole family it reads, such as "mov,mp4,m4a,3gp,3g2,mj2", so the
// name alone cannot tell MOV from MP4. The major brand in the file decides: "qt" gives mov, "3gp4"
// gives 3gp, and any other or none gives mp4.
std::string containerOf(const AVFormatContext* input, const fs::path& file) {
  const std::string_view name = input->iformat->name;
  if (name.find("mp4") != std::string_view::npos) {
    const AVDictionaryEntry* brand = av_dict_get(input->metadata, "major_brand", nullptr, 0);
    const std::string_view major = brand != nullptr ? brand->value : "";
    if (major.starts_with("qt")) return "mov";
    if (major.starts_with("3g")) return "3gp";
    return "mp4";
  }
  if (name.find("matroska") != std::string_view::npos) {
    // Both share one demuxer; only the document type tells them apart, and FFmpeg does not
    // report it, so the name the file goes by decides.
    std::string extension = file.extension().string();
    // Lower-cased so that "CLIP.WEBM" counts as webm too. The characters pass as unsigned because
    // std::tolower is undefined for negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".webm" ? "webm" : "matroska";
  }
  return std::string(name);
}

// The error_code form does not throw for a file that cannot be removed or was never created, so a
// failed conversion still just returns false.
void removeQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Opens the finished file anew, since its writer has closed it by now; fsync() flushes the file's
// data whichever descriptor it is given.
bool syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// The facts of the opened file, whose name says what its extension says.
std::optional<VideoFacts> inspectOpened(const MediaReader& file) {
  const fs::path named = file.name();
  const std::unique_ptr<FfmpegInput> opened = openInput(file);
  if (!opened) return std::nullopt;
  AVFormatContext* const input = opened->get();
  const int videoIndex = findStream(input, AVMEDIA_TYPE_VIDEO);
  if (videoIndex < 0) return std::nullopt;
  const AVStream* video = input->streams[videoIndex];
  // A cover picture (an audio file's artwork) is a still image, not a video to play.
  if (video->disposition & AV_DISPOSITION_ATTACHED_PIC) return std::nullopt;
  if (video->codecpar->width <= 0 || video->codecpar->height <= 0) return std::nullopt;

  VideoFacts facts;
  facts.container = containerOf(input, named);
  facts.videoCodec = avcodec_get_name(video->codecpar->codec_id);
  const auto format = static_cast<AVPixelFormat>(video->codecpar->format);
  // Both formats have the same 8-bit 4:2:0 layout; the second merely marks full-range samples.
  facts.eightBit420 = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
  const int audioIndex = findStream(input, AVMEDIA_TYPE_AUDIO, videoIndex);
  // Without sound audioCodec keeps its default, and the video is still reported.
  if (audioIndex >= 0) {
    facts.audioCodec = avcodec_get_name(input->streams[audioIndex]->codecpar->codec_id);
  }
  // Read first because displaySize() needs the rotation to give the size as shown.
  facts.rotation = rotationOf(video);
  const auto [width, height] = displaySize(video->codecpar, facts.rotation);
  facts.displayWidth = width;
  facts.displayHeight = height;
  facts.duration = secondsOf(input, video);
  return facts;
}

bool convertOpened(const MediaReader& source, const ConversionRequest& request,
                   const fs::path& destination, const VideoConverter::Progress& progress,
                   const VideoEncoderSettings& settings) {
  // The caller names a fresh file; one that is there already is never overwritten or removed.
  std::error_code error;
  // Returning here, ahead of the cleanup below, is what protects an existing file. If the check
  // itself fails the answer is also no, since the file might be there.
  if (fs::exists(destination, error) || error) return false;
  bool converted = false;
  // Every kind other than a remux is encoded again.
  if (request.kind == ConversionKind::kRemux) {
    converted = conversion::remux(source, destination, request, progress);
  } else {
    converted = conversion::transcode(source, destination, request, progress, settings);
  }
  // A file that could not be synced is treated like a failed conversion and removed, so true means
  // the data has reached the disk.
  if (converted && syncFile(destination)) return true;
  removeQuietly(destination);
  return false;
}

}  // namespace

std::optional<VideoFacts> inspectVideoFile(const fs::path& file) {
  // The deadline belongs to the reader, so it covers the inspection that follows as well as the
  // opening.
  const base::Result<MediaReader> reader = MediaReader::openFile(file, Deadline(kDecodeTimeLimit));
  if (!reader.ok()) return std::nullopt;
  return inspectOpened(*reader);
}

bool convertVideoFile(const fs::path& source, const ConversionRequest& request,
                      const fs::path& destination, const VideoConverter::Progress& progress,
                      const VideoEncoderSettings& settings) {
  // A conversion runs as long as the caller's progress lets it.
  const base::Result<MediaReader> reader = MediaReader::openFile(source, Deadline(kNoTimeLimit));
  return reader.ok() && convertOpened(*reader, request, destination, progress, settings);
}

// The log level is global to the process, so setting it once is enough however many converters are
// made.
FfmpegVideoConverter::FfmpegVideoConverter(AssetLocator locator, VideoEncoderSettings settings,
                                           ResourceLocator resources)
    : locator_(std::move(locator)),
      resources_(std::move(resources)),
      settings_(std::move(settings)) {
  static std::once_flag once;
  // Encoder statistics and complaints about damaged packets would bury the program's own
  // messages; a conversion's outcome is its answer.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// A type of 0 means the asset itself, so such a resource goes to locator_ even when resources_ is
// set.
std::optional<LocatedAsset> FfmpegVideoConverter::locate(const AssetResource& resource) const {
  if (resources_ && resource.type != 0) return resources_(resource);
  return locator_(resource.assetLocalIdentifier);
}

// An asset that cannot be found, opened or read as video gives the same empty answer.
std::optional<VideoFacts> FfmpegVideoConverter::inspect(const AssetResource& resource) {
  const std::optional<LocatedAsset> located = locate(resource);
  if (!located) return std::nullopt;
  const base::Result<MediaReader> reader = MediaReader::open(*located, Deadline(kDecodeTimeLimit));
  if (!reader.ok()) return std::nullopt;
  return inspectOpened(*reader);
}

// The reader is a local that lives until convertOpened() returns, so the input stays open for the
// whole conversion.
bool FfmpegVideoConverter::convert(const AssetResource& resource, const ConversionRequest& request,
                                   const fs::path& destination, const Progress& progress) {
  const std::optional<LocatedAsset> located = locate(resource);
  if (!located) return false;
  const base::Result<MediaReader> reader = MediaReader::open(*located, Deadline(kNoTimeLimit));
  return reader.ok() && convertOpened(*reader, request, destination, progress, settings_);
}

}  // namespace dd::platform::linux_desktop
