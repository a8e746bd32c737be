// make-demo-library FOLDER: writes a small photo library into FOLDER, the same bytes on every
// run: camera photos with EXIF dates (some turned by their orientation), messenger copies of
// some of them, screenshots, short videos (one a screen recording, one turned), a voice note.
// Existing files of the same names are replaced; nothing else in FOLDER is touched.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "demo_media.h"

namespace {

namespace fs = std::filesystem;
using dd::demo::ExifTags;

// 2023-05-01 09:00:00 UTC: the first photo; the others follow at irregular steps.
constexpr std::time_t kStart = 1682931600;

std::string format(std::time_t when, const char* pattern) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, pattern, &parts);
  return text;
}

int failures = 0;

void check(bool ok, const fs::path& file) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "make-demo-library: could not write %s\n", file.c_str());
}

void stamp(const fs::path& file, std::time_t when) {
  check(dd::demo::setModificationTime(file, static_cast<double>(when)), file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-demo-library FOLDER\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::error_code error;
  fs::create_directories(root, error);
  if (error) {
    std::fprintf(stderr, "make-demo-library: cannot create %s: %s\n", argv[1],
                 error.message().c_str());
    return 1;
  }

  // Camera: 24 photos over three months, a few held upright (orientation 6), a few in a
  // zone east of UTC, a few without an offset (read as local time).
  for (int i = 0; i < 24; ++i) {
    const std::time_t when = kStart + i * 311017;
    const fs::path file = root / "Camera" / ("IMG_" + format(when, "%Y%m%d_%H%M%S") + ".jpg");
    ExifTags exif;
    exif.dateTimeOriginal = format(when, "%Y:%m:%d %H:%M:%S");
    if (i % 3 != 2) exif.offsetTimeOriginal = "+00:00";
    if (i % 5 == 1) exif.orientation = 6;
    const bool portrait = i % 4 == 3;
    check(dd::demo::writeJpeg(file, portrait ? 480 : 640, portrait ? 640 : 480, i, exif), file);
    stamp(file, when + 5);
  }
  // An iPhone-style HEIC, where this libheif can encode one.
  {
    const fs::path file = root / "Camera" / "IMG_4821.HEIC";
    if (dd::demo::writeHeic(file, 640, 480, 99)) stamp(file, kStart + 86400 * 20);
  }

  // WhatsApp: recompressed, smaller copies of every fourth camera photo, with no EXIF, as
  // messengers send them; the duplicates a cleanup finds.
  for (int i = 0; i < 24; i += 4) {
    const std::time_t when = kStart + i * 311017 + 3600;
    const fs::path file =
        root / "WhatsApp Images" /
        ("IMG-" + format(when, "%Y%m%d") + "-WA00" + std::to_string(10 + i) + ".jpg");
    check(dd::demo::writeJpeg(file, 320, 240, i), file);
    stamp(file, when);
  }

  // Telegram: a few pictures with dates in the zone of the sender.
  for (int i = 0; i < 6; ++i) {
    const std::time_t when = kStart + 86400 * 7 + i * 90001;
    const fs::path file =
        root / "Telegram" / ("photo_" + format(when, "%Y-%m-%d_%H-%M-%S") + ".jpg");
    ExifTags exif;
    exif.dateTimeOriginal = format(when + 3 * 3600, "%Y:%m:%d %H:%M:%S");
    exif.offsetTimeOriginal = "+03:00";
    check(dd::demo::writeJpeg(file, 800, 600, 40 + i, exif), file);
    stamp(file, when);
  }

  // Screenshots: PNGs named as Android names them, and one JPEG marked by its EXIF comment.
  for (int i = 0; i < 5; ++i) {
    const std::time_t when = kStart + 86400 * 3 + i * 170003;
    const fs::path file =
        root / "Screenshots" / ("Screenshot_" + format(when, "%Y%m%d-%H%M%S") + ".png");
    check(dd::demo::writePng(file, 360, 780, 70 + i), file);
    stamp(file, when);
  }
  {
    const std::time_t when = kStart + 86400 * 40;
    const fs::path file = root / "Screenshots" / "IMG_0815.jpg";
    ExifTags exif;
    exif.userComment = "Screenshot";
    exif.dateTimeOriginal = format(when, "%Y:%m:%d %H:%M:%S");
    exif.offsetTimeOriginal = "+00:00";
    check(dd::demo::writeJpeg(file, 390, 844, 80, exif), file);
    stamp(file, when);
  }

  if (!dd::demo::ffmpegAvailable()) {
    std::fprintf(stderr, "make-demo-library: no ffmpeg program; the library has no videos\n");
  } else {
    struct Clip {
      const char* folder;
      const char* name;
      int width, height, rotation;
      double seconds;
      std::time_t when;
    };
    const Clip clips[] = {
        {"Camera", "VID_20230502_120000.mp4", 320, 240, 0, 2, kStart + 97200},
        {"Camera", "VID_20230611_183000.mp4", 320, 240, 90, 1, kStart + 86400 * 41},
        {"Screenshots", "RPReplay_Final1686000000.mp4", 240, 320, 0, 1, kStart + 86400 * 35},
        {"WhatsApp Images", "VID-20230720-WA0003.mp4", 176, 144, 0, 1, kStart + 86400 * 80},
    };
    for (const Clip& clip : clips) {
      const fs::path file = root / clip.folder / clip.name;
      dd::demo::VideoClip video;
      video.width = clip.width;
      video.height = clip.height;
      video.seconds = clip.seconds;
      video.rotation = clip.rotation;
      video.creationTime = format(clip.when, "%Y-%m-%dT%H:%M:%SZ");
      check(dd::demo::writeVideo(file, video), file);
      stamp(file, clip.when);
    }
    const fs::path voice = root / "Telegram" / "audio_2023-07-02_10-15-00.m4a";
    check(dd::demo::writeAudio(voice, 1, format(kStart + 86400 * 62, "%Y-%m-%dT%H:%M:%SZ")), voice);
    stamp(voice, kStart + 86400 * 62);
  }
  return failures == 0 ? 0 : 1;
}
