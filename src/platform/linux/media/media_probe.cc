#include "platform/linux/media/media_probe.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/ffmpeg_input.h"
#include "platform/linux/media/file_name_date.h"
#include "platform/linux/media/media_reader.h"
#include "platform/linux/media/motion_photo.h"
#include "platform/linux/media/raw_probe.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void initializeLibraries() {
  ensureVipsStarted();
  static std::once_flag once;
  std::call_once(once, [] {
    // The library reads thousands of files whose damage it tolerates by design; FFmpeg's
    // complaints about them would bury the progress bar and the program's own messages.
    av_log_set_level(AV_LOG_FATAL);
  });
}

bool rotatesQuarterTurn(double degrees) {
  const long quarter = std::lround(degrees / 90.0);
  return std::fabs(degrees - quarter * 90.0) < 1.0 && (quarter % 2) != 0;
}

// Whether the file starts like one of the image formats the library lists. libvips asks every
// loader it has about bytes it does not recognise, which costs far more than a real decode
// for a folder of junk files; those are known not to decode without asking.
bool startsLikeAnImage(int fd) {
  unsigned char head[12] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 4) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(head), static_cast<std::size_t>(got));
  auto at = [&](std::size_t offset, std::string_view magic) {
    return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
  };
  return at(0, "\xFF\xD8\xFF") || at(0, "\x89PNG") || at(0, "GIF8") ||
         at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4)) ||
         at(0, "BM") || (at(0, "RIFF") && at(8, "WEBP")) || at(4, "ftyp");
}

class LibraryMediaProbe final : public MediaProbe {
 public:
  LibraryMediaProbe() { initializeLibraries(); }

  MediaFacts probe(const std::filesystem::path& file, int mediaType) const override {
    MediaFacts facts;
    if (mediaType == media_type::kImage) {
      probeImage(file, facts);
      if (isScreenshotName(file.filename().string())) {
        facts.mediaSubtypes |= media_subtype::kPhotoScreenshot;
      }
    } else if (mediaType == media_type::kVideo || mediaType == media_type::kAudio) {
      probeMovie(file, mediaType, facts);
    }
    // After the headers' own dates, before the modification date the catalog falls back on.
    if (!facts.creationDate) {
      facts.creationDate = dateFromFileName(file.filename().string());
      facts.creationDateFromName = facts.creationDate.has_value();
    }
    return facts;
  }

 private:
  static void probeImage(const std::filesystem::path& file, MediaFacts& facts) {
    // Read through a descriptor opened without waiting and without following a link: a FIFO
    // or a link swapped in after the walk is never read. The header alone, whatever size it
    // claims: the catalog records a bomb's size too, and the renders refuse it.
    const base::Result<MediaReader> reader =
        MediaReader::openFile(file, Deadline(kDecodeTimeLimit));
    if (!reader.ok() || probeRawStill(*reader, facts)) return;
    if (!startsLikeAnImage(reader->descriptor())) return;
    const base::Result<StillHeader> header = reader->header();
    if (!header.ok()) return;
    std::int64_t width = header->width;
    std::int64_t height = header->height;
    ExifFields exif;
    if (!header->exif.empty()) exif = readExif(header->exif);
    const int orientation = header->orientation.value_or(exif.orientation.value_or(1));
    if (orientation >= 5 && orientation <= 8) std::swap(width, height);
    facts.pixelWidth = width;
    facts.pixelHeight = height;
    if (exif.dateTimeOriginal) {
      std::optional<std::string_view> offset;
      if (exif.offsetTimeOriginal) offset = *exif.offsetTimeOriginal;
      facts.creationDate = exifTimestamp(*exif.dateTimeOriginal, offset);
    }
    if (exif.userComment && *exif.userComment == "Screenshot") {
      facts.mediaSubtypes |= media_subtype::kPhotoScreenshot;
    }
    if (exif.contentIdentifier) facts.contentIdentifier = *exif.contentIdentifier;
    if (const std::optional<ByteRange> clip = embeddedVideo(*reader)) {
      facts.embeddedVideoOffset = clip->offset;
      facts.embeddedVideoLength = clip->length;
    }
  }

  static void probeMovie(const std::filesystem::path& file, int mediaType, MediaFacts& facts) {
    const base::Result<MediaReader> reader =
        MediaReader::openFile(file, Deadline(kDecodeTimeLimit));
    if (!reader.ok()) return;
    const base::Result<std::unique_ptr<FfmpegInput>> input = reader->openContainer(false);
    if (!input.ok()) return;
    AVFormatContext* const context = (*input)->get();
    const AVStream* video = findVideo(context);
    // Containers such as MP4 and QuickTime carry duration and size in their headers; only
    // the others need the slower look at the first packets.
    if (context->duration == AV_NOPTS_VALUE ||
        (mediaType == media_type::kVideo && (video == nullptr || video->codecpar->width == 0))) {
      if (avformat_find_stream_info(context, nullptr) < 0) return;
      video = findVideo(context);
    }
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0) {
      facts.duration = static_cast<double>(context->duration) / AV_TIME_BASE;
    }
    if (const AVDictionaryEntry* created =
            av_dict_get(context->metadata, "creation_time", nullptr, 0)) {
      facts.creationDate = isoTimestamp(created->value);
    }
    if (mediaType == media_type::kVideo) {
      facts.screenRecording = writtenByScreenRecorder(*context);
      facts.contentIdentifier = contentIdentifier(*context);
    }
    if (mediaType != media_type::kVideo || video == nullptr) return;
    std::int64_t width = video->codecpar->width;
    std::int64_t height = video->codecpar->height;
    if (rotatesQuarterTurn(rotation(video))) std::swap(width, height);
    facts.pixelWidth = width;
    facts.pixelHeight = height;
    if (!facts.creationDate) {
      if (const AVDictionaryEntry* created =
              av_dict_get(video->metadata, "creation_time", nullptr, 0)) {
        facts.creationDate = isoTimestamp(created->value);
      }
    }
  }

  // What screen recorders write into the tags of their files: the tool's name in the encoder,
  // software or title tag, or the stream's handler.
  static bool writtenByScreenRecorder(const AVFormatContext& context) {
    static constexpr std::string_view kRecorders[] = {
        "screen recorder", "screenrecorder", "screen recording",
        "screencast",      "replaykit",      "simplescreenrecorder",
        "kooha",           "vokoscreen",     "kazam",
        "recordmydesktop", "obs studio",     "obs-studio"};
    const auto mentions = [](const AVDictionary* tags, const char* key) {
      const AVDictionaryEntry* entry = av_dict_get(tags, key, nullptr, 0);
      if (entry == nullptr || entry->value == nullptr) return false;
      // Tags are ASCII tool names, not a person's words: plain ASCII folding is enough.
      const std::string value = lowered(entry->value);
      for (const std::string_view recorder : kRecorders) {
        if (value.find(recorder) != std::string::npos) return true;
      }
      return false;
    };
    for (const char* key : {"encoder", "software", "com.apple.quicktime.software", "title",
                            "comment", "description"}) {
      if (mentions(context.metadata, key)) return true;
    }
    for (unsigned i = 0; i < context.nb_streams; ++i) {
      if (mentions(context.streams[i]->metadata, "handler_name")) return true;
    }
    return false;
  }

  // The identifier a phone gives a Live Photo's clip, in the QuickTime metadata FFmpeg lists
  // under its key's own name. Empty when there is none or it is no identifier.
  static std::string contentIdentifier(const AVFormatContext& context) {
    const AVDictionaryEntry* entry =
        av_dict_get(context.metadata, "com.apple.quicktime.content.identifier", nullptr, 0);
    if (entry == nullptr || entry->value == nullptr) return {};
    const std::string_view value(entry->value);
    if (value.empty() || value.size() > 64) return {};
    for (const char c : value) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return {};
    }
    return std::string(value);
  }

  static const AVStream* findVideo(const AVFormatContext* context) {
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      const AVStream* stream = context->streams[i];
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
        return stream;
      }
    }
    return nullptr;
  }

  static double rotation(const AVStream* stream) {
    const std::uint8_t* matrix =
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix != nullptr) {
      const double degrees = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
      if (!std::isnan(degrees)) return degrees;
    }
    if (const AVDictionaryEntry* rotate = av_dict_get(stream->metadata, "rotate", nullptr, 0)) {
      return std::strtod(rotate->value, nullptr);
    }
    return 0;
  }
};

}  // namespace

std::unique_ptr<MediaProbe> makeMediaProbe() { return std::make_unique<LibraryMediaProbe>(); }

bool isScreenshotName(std::string_view fileName) {
  return fileName.starts_with("Screenshot") || fileName.starts_with("Screen Shot");
}

bool isScreenRecordingName(std::string_view fileName) {
  // Exactly the names the recorders themselves give (iOS, Android, GNOME, several Android and
  // desktop tools), in their own letter case: a name a person typed, such as
  // "rpreplay_clip.mp4", is not the platform's knowledge that the file is a recording.
  static constexpr std::string_view kPrefixes[] = {"RPReplay_", "Screen_Recording_",
                                                   "Screencast from ", "screen-"};
  for (const std::string_view prefix : kPrefixes) {
    if (fileName.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace dd::platform::linux_desktop
