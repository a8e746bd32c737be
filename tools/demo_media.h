// Small media files with chosen metadata, for the demo library and the tests: JPEGs with
// EXIF fields written byte for byte, PNGs and HEICs from libvips, videos and audio from the
// ffmpeg program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dd::demo {

struct ExifTags {
  std::optional<int> orientation;
  std::optional<std::string> dateTimeOriginal;    // "YYYY:MM:DD HH:MM:SS"
  std::optional<std::string> offsetTimeOriginal;  // "+HH:MM"
  std::optional<std::string> userComment;         // stored with the ASCII character code
};

// A TIFF-structured EXIF block with its "Exif\0\0" prefix, as a JPEG's APP1 carries it.
std::string exifBlock(const ExifTags& tags);

// A colour gradient of `width` x `height` stored pixels; `tint` varies the colours.
bool writeJpeg(const std::filesystem::path& file, int width, int height, int tint,
               const ExifTags& exif = {});
bool writePng(const std::filesystem::path& file, int width, int height, int tint);
bool writeHeic(const std::filesystem::path& file, int width, int height, int tint);

// True when the ffmpeg program can be run.
bool ffmpegAvailable();

struct VideoClip {
  int width = 320;
  int height = 240;
  double seconds = 1;
  int rotation = 0;                         // degrees, stored as the stream's display matrix
  std::optional<std::string> creationTime;  // ISO 8601, e.g. "2023-05-02T12:00:00Z"
};
bool writeVideo(const std::filesystem::path& file, const VideoClip& spec);
bool writeAudio(const std::filesystem::path& file, double seconds,
                const std::optional<std::string>& creationTime = std::nullopt);

// Sets the file's modification time (seconds since 1970, UTC).
bool setModificationTime(const std::filesystem::path& file, double seconds);

// Runs a program with arguments, no shell, standard input and output on /dev/null; true on exit 0.
bool runProgram(const std::vector<std::string>& arguments);

}  // namespace dd::demo
