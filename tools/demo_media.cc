/*
 * Makes small pictures, videos and sounds from a few numbers and optional metadata. Still pictures
 * start as a gradient built by libvips; the JPEG path encodes it in memory and splices in EXIF
 * bytes assembled by hand, while PNG and HEIC are saved straight to disk. Video and audio come
 * from ffmpeg run as a child process, whose exit status decides the result. The writers create the
 * parent folder themselves and report failure as false.
 */
#include "demo_media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>

extern char** environ;

namespace dd::demo {
namespace {

namespace fs = std::filesystem;

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, GObjectUnref>;

// gradient() calls this before its first libvips operation, so the writers built on it need no
// start-up call.
void startVips() {
  static std::once_flag once;
  std::call_once(once, [] { VIPS_INIT("dedodurur-demo"); });
}

// Appends integers low byte first, which must agree with the "II" mark that exifBlock() puts in
// the header: 0x0112 becomes 12 01.
struct Tiff {
  std::string bytes;
  void u16(std::uint16_t value) {
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value & 0xffff));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
};

// Types 3 and 4 take their number from shortValue and ignore value; other types use value.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::string value;  // raw bytes; SHORT values are stored inline
  std::uint16_t shortValue = 0;
};

// Writes one IFD at `offset` whose out-of-line values follow it; returns the bytes.
std::string ifd(const std::vector<Entry>& entries, std::uint32_t offset) {
  Tiff out;
  std::string data;
  // Offsets count from the start of the TIFF header. The directory takes 2 bytes for the count, 12
  // per entry and 4 for the link to the next one, so a single entry at offset 8 puts the first
  // outside value at 26.
  const std::uint32_t dataStart = offset + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  out.u16(static_cast<std::uint16_t>(entries.size()));
  for (const Entry& entry : entries) {
    out.u16(entry.tag);
    out.u16(entry.type);
    if (entry.type == 3) {
      out.u32(1);
      out.u16(entry.shortValue);
      out.u16(0);
    } else if (entry.type == 4) {
      out.u32(1);
      out.u32(entry.shortValue);
    } else {
      // The count is in units of the type; the byte size serves because types 2 and 7 have
      // one-byte units.
      out.u32(static_cast<std::uint32_t>(entry.value.size()));
      if (entry.value.size() <= 4) {
        std::string inlined = entry.value;
        inlined.resize(4, '\0');
        out.bytes += inlined;
      } else {
        out.u32(dataStart + static_cast<std::uint32_t>(data.size()));
        data += entry.value;
        // TIFF wants values at even offsets; the pad is not part of the count written above.
        if (data.size() % 2 != 0) data.push_back('\0');
      }
    }
  }
  out.u32(0);
  return out.bytes + data;
}

std::string ascii(const std::string& text) { return text + std::string(1, '\0'); }

// Red rises from left to right and green from top to bottom, each lifted by an amount taken from
// tint, and blue is constant: tint 1 gives 37, 53 and 71. Returns null as soon as a step fails.
// The intermediate wrappers may go because each libvips image keeps references to its inputs.
Image gradient(int width, int height, int tint) {
  startVips();
  VipsImage* xyz = nullptr;
  if (vips_xyz(&xyz, width, height, nullptr) != 0) return nullptr;
  Image coordinates(xyz);
  VipsImage* scaled = nullptr;
  const double scale[] = {255.0 / std::max(1, width), 255.0 / std::max(1, height)};
  const double offset[] = {static_cast<double>(tint * 37 % 64),
                           static_cast<double>(tint * 53 % 64)};
  if (vips_linear(coordinates.get(), &scaled, scale, offset, 2, nullptr) != 0) return nullptr;
  Image xy(scaled);
  VipsImage* blue = nullptr;
  if (vips_black(&blue, width, height, nullptr) != 0) return nullptr;
  Image zero(blue);
  VipsImage* lifted = nullptr;
  if (vips_linear1(zero.get(), &lifted, 1.0, static_cast<double>((tint * 71) % 256), nullptr) !=
      0) {
    return nullptr;
  }
  Image third(lifted);
  VipsImage* joined = nullptr;
  if (vips_bandjoin2(xy.get(), third.get(), &joined, nullptr) != 0) return nullptr;
  Image rgb(joined);
  // The lifted ramps can pass 255; this cast clips them instead of wrapping.
  VipsImage* cast = nullptr;
  if (vips_cast_uchar(rgb.get(), &cast, nullptr) != 0) return nullptr;
  Image out(cast);
  VipsImage* tagged = nullptr;
  if (vips_copy(out.get(), &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return nullptr;
  }
  return Image(tagged);
}

bool writeFile(const fs::path& file, const std::string& bytes) {
  std::error_code ignored;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ignored);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

// Lays out the prefix, the TIFF header, IFD0 and the Exif IFD in that order. Entries are pushed in
// ascending tag order, as TIFF demands, so a new tag has to go in at its place. With only a date
// set, IFD0 takes 18 bytes and the Exif IFD starts at 26.
std::string exifBlock(const ExifTags& tags) {
  std::vector<Entry> exif;
  if (tags.dateTimeOriginal) exif.push_back({0x9003, 2, ascii(*tags.dateTimeOriginal)});
  if (tags.offsetTimeOriginal) exif.push_back({0x9011, 2, ascii(*tags.offsetTimeOriginal)});
  if (tags.userComment) {
    exif.push_back({0x9286, 7, std::string("ASCII\0\0\0", 8) + *tags.userComment});
  }
  std::vector<Entry> first;
  if (tags.orientation) {
    first.push_back({0x0112, 3, {}, static_cast<std::uint16_t>(*tags.orientation)});
  }
  // The Exif IFD pointer's value is patched in once IFD0's size is known.
  first.push_back({0x8769, 4, {}, 0});
  // The pointer is a fixed-size field, so building IFD0 with 0 in it already gives the final size.
  const std::string firstProbe = ifd(first, 8);
  const auto exifOffset = static_cast<std::uint16_t>(8 + firstProbe.size());
  first.back().shortValue = exifOffset;
  Tiff header;
  header.bytes = "II";
  header.u16(42);
  header.u32(8);
  return std::string("Exif\0\0", 6) + header.bytes + ifd(first, 8) + ifd(exif, exifOffset);
}

bool writeJpeg(const fs::path& file, int width, int height, int tint, const ExifTags& exif) {
  Image image = gradient(width, height, tint);
  if (!image) return false;
  void* buffer = nullptr;
  std::size_t size = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &size, "Q", 80, "strip", TRUE, nullptr) != 0) {
    return false;
  }
  std::string jpeg(static_cast<const char*>(buffer), size);
  g_free(buffer);
  const bool hasExif =
      exif.orientation || exif.dateTimeOriginal || exif.offsetTimeOriginal || exif.userComment;
  if (hasExif) {
    const std::string block = exifBlock(exif);
    // The segment length is big-endian, unlike the TIFF data, and counts its own two bytes but not
    // the marker. A lone 19-character date makes a 70-byte block, so the length is 72, stored as
    // 00 48.
    const std::size_t length = block.size() + 2;
    std::string segment = "\xff\xe1";
    segment.push_back(static_cast<char>(length >> 8));
    segment.push_back(static_cast<char>(length & 0xff));
    // Offset 2 is just past the start-of-image marker, ahead of the other segments.
    jpeg.insert(2, segment + block);
  }
  return writeFile(file, jpeg);
}

bool writePng(const fs::path& file, int width, int height, int tint) {
  Image image = gradient(width, height, tint);
  if (!image) return false;
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  return vips_pngsave(image.get(), file.c_str(), "strip", TRUE, nullptr) == 0;
}

bool writeHeic(const fs::path& file, int width, int height, int tint) {
  Image image = gradient(width, height, tint);
  if (!image) return false;
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  if (vips_heifsave(image.get(), file.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                    nullptr) != 0) {
    // A libvips without an HEVC encoder ends up here; the error text is dropped so that it does
    // not mix with a later failure's.
    vips_error_clear();
    return false;
  }
  return true;
}

// The list must hold at least the program name, which posix_spawnp looks up in PATH. Standard
// error stays the caller's, so the program's messages remain visible.
bool runProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ffmpegAvailable() {
  static const bool available = runProgram({"ffmpeg", "-v", "quiet", "-version"});
  return available;
}

// A turned clip needs two runs: one encodes to a part file, the next copies the stream with the
// rotate tag into the final file. An unturned clip is encoded straight to its place.
bool writeVideo(const fs::path& file, const VideoClip& clip) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  const std::string source = "testsrc=size=" + std::to_string(clip.width) + "x" +
                             std::to_string(clip.height) +
                             ":rate=10:duration=" + std::to_string(clip.seconds);
  // The part name keeps an .mp4 ending because ffmpeg picks the container from it.
  const fs::path encoded = clip.rotation != 0 ? fs::path(file.string() + ".part.mp4") : file;
  std::vector<std::string> arguments = {
      "ffmpeg",   "-v",        "error",         "-y", "-f",       "lavfi",   "-i",      source,
      "-c:v",     "mpeg4",     "-q:v",          "8",  "-pix_fmt", "yuv420p", "-fflags", "+bitexact",
      "-flags:v", "+bitexact", "-map_metadata", "-1"};
  // The options above drop the input's metadata, so the date is added explicitly; the copy run
  // carries it over with -map_metadata 0.
  if (clip.creationTime) {
    arguments.push_back("-metadata");
    arguments.push_back("creation_time=" + *clip.creationTime);
  }
  arguments.push_back(encoded.string());
  if (!runProgram(arguments)) return false;
  if (clip.rotation == 0) return true;
  // This ffmpeg turns a rotate tag into a display matrix only when copying a stream.
  const bool rotated = runProgram({"ffmpeg", "-v", "error", "-y", "-i", encoded.string(), "-c",
                                   "copy", "-map_metadata", "0", "-metadata:s:v:0",
                                   "rotate=" + std::to_string(clip.rotation), "-fflags",
                                   "+bitexact", file.string()});
  fs::remove(encoded, ignored);
  return rotated;
}

bool writeAudio(const fs::path& file, double seconds,
                const std::optional<std::string>& creationTime) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  std::vector<std::string> arguments = {"ffmpeg",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=frequency=440:duration=" + std::to_string(seconds),
                                        "-c:a",
                                        "aac",
                                        "-b:a",
                                        "48k",
                                        "-fflags",
                                        "+bitexact",
                                        "-flags:a",
                                        "+bitexact",
                                        "-map_metadata",
                                        "-1"};
  if (creationTime) {
    arguments.push_back("-metadata");
    arguments.push_back("creation_time=" + *creationTime);
  }
  arguments.push_back(file.string());
  return runProgram(arguments);
}

// Rounding down keeps the nanoseconds from going negative for times before 1970: -1.25 becomes -2
// s and 750000000 ns. The access time is set to the same moment.
bool setModificationTime(const fs::path& file, double seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(std::floor(seconds));
  times[0].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

}  // namespace dd::demo
