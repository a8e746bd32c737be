#include "platform/linux/media/media_fixtures.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "demo_media.h"

namespace dd::platform::linux_desktop::media_fixtures {
namespace {

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
         bigEndian(crc32(type + data));
}

std::string littleEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// One entry of a TIFF directory: its value bytes, little-endian, inline or out of line.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;  // 1 byte, 2 ASCII, 3 short, 4 long, 5 rational
  std::uint32_t count;
  std::string value;
};

TiffEntry shorts(std::uint16_t tag, std::vector<std::uint32_t> values) {
  std::string bytes;
  for (const std::uint32_t v : values) bytes += littleEndian(v, 2);
  return {tag, 3, static_cast<std::uint32_t>(values.size()), bytes};
}

TiffEntry longs(std::uint16_t tag, std::vector<std::uint32_t> values) {
  std::string bytes;
  for (const std::uint32_t v : values) bytes += littleEndian(v, 4);
  return {tag, 4, static_cast<std::uint32_t>(values.size()), bytes};
}

TiffEntry byteValues(std::uint16_t tag, std::vector<std::uint32_t> values) {
  std::string bytes;
  for (const std::uint32_t v : values) bytes += static_cast<char>(v);
  return {tag, 1, static_cast<std::uint32_t>(values.size()), bytes};
}

TiffEntry ascii(std::uint16_t tag, const std::string& text) {
  return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}

TiffEntry unitRationals(std::uint16_t tag, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += littleEndian(1, 4) + littleEndian(1, 4);
  return {tag, 5, static_cast<std::uint32_t>(count), bytes};
}

// A directory placed at `at`, its long values right after its entries; no next directory.
std::string tiffDirectory(std::vector<TiffEntry> entries, std::uint32_t at) {
  std::sort(entries.begin(), entries.end(),
            [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  std::string table = littleEndian(static_cast<std::uint32_t>(entries.size()), 2);
  std::string outOfLine;
  const std::uint32_t valuesAt = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const TiffEntry& entry : entries) {
    table +=
        littleEndian(entry.tag, 2) + littleEndian(entry.type, 2) + littleEndian(entry.count, 4);
    if (entry.value.size() <= 4) {
      table += entry.value + std::string(4 - entry.value.size(), '\0');
    } else {
      table += littleEndian(valuesAt + static_cast<std::uint32_t>(outOfLine.size()), 4);
      outOfLine += entry.value;
      if (outOfLine.size() % 2 != 0) outOfLine += '\0';
    }
  }
  return table + littleEndian(0, 4) + outOfLine;
}

// `jpeg` with its frame header claiming `side` x `side`.
std::string claimSide(std::string jpeg, int side) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        (static_cast<unsigned char>(jpeg[i + 1]) == 0xC0 ||
         static_cast<unsigned char>(jpeg[i + 1]) == 0xC2)) {
      for (const std::size_t at : {i + 5, i + 7}) {
        jpeg[at] = static_cast<char>(side >> 8);
        jpeg[at + 1] = static_cast<char>(side & 0xFF);
      }
      break;
    }
  }
  return jpeg;
}

}  // namespace

std::string dng(const DngOptions& options) {
  const int width = options.width;
  const int height = options.height;
  // The colour filter data: in each 2x2 cell red at (0,0), green at (0,1) and (1,0), blue at
  // (1,1); the top half lit in one colour, the bottom half in the other.
  std::string sensor;
  sensor.reserve(static_cast<std::size_t>(width) * height * 2);
  for (int y = 0; y < height; ++y) {
    const bool top = y < height / 2;
    const bool redHere = top == options.sensorTopRed;
    for (int x = 0; x < width; ++x) {
      const bool red = y % 2 == 0 && x % 2 == 0;
      const bool blue = y % 2 == 1 && x % 2 == 1;
      const bool lit = (red && redHere) || (blue && !redHere);
      sensor += littleEndian(lit ? 60000 : 0, 2);
    }
  }
  std::string preview;
  if (options.preview == DngOptions::Preview::kJpeg) {
    VipsImage* picture = nullptr;
    if (redOverBlue(&picture, options.previewWidth, options.previewHeight)) {
      OwnedImage owned(picture);
      void* buffer = nullptr;
      std::size_t length = 0;
      if (vips_jpegsave_buffer(picture, &buffer, &length, "Q", 90, nullptr) == 0) {
        preview.assign(static_cast<const char*>(buffer), length);
        g_free(buffer);
      }
    }
    vips_error_clear();
    if (options.previewClaimedSide > 0) preview = claimSide(preview, options.previewClaimedSide);
  } else if (options.preview == DngOptions::Preview::kBitmap) {
    for (int y = 0; y < options.previewHeight; ++y) {
      const bool top = y < options.previewHeight / 2;
      for (int x = 0; x < options.previewWidth; ++x) {
        preview += top ? std::string("\xff\x00\x00", 3) : std::string("\x00\x00\xff", 3);
      }
    }
  }
  const int claimedWidth = options.claimedWidth > 0 ? options.claimedWidth : width;
  const int claimedHeight = options.claimedHeight > 0 ? options.claimedHeight : height;

  // The directories first, as cameras write them, then the sensor data, then the preview: a
  // file cut short keeps its directories and loses pixels. Each directory is laid out once to
  // learn its size, then again with the offsets that size gives.
  const bool hasPreview = options.preview != DngOptions::Preview::kNone;
  auto previewDirectory = [&](std::uint32_t at, std::uint32_t dataAt) {
    const bool jpeg = options.preview == DngOptions::Preview::kJpeg;
    return tiffDirectory(
        {longs(0xFE, {1}), longs(0x100, {static_cast<std::uint32_t>(options.previewWidth)}),
         longs(0x101, {static_cast<std::uint32_t>(options.previewHeight)}),
         shorts(0x102, {8, 8, 8}), shorts(0x103, {jpeg ? 7u : 1u}), shorts(0x106, {jpeg ? 6u : 2u}),
         longs(0x111, {dataAt}), shorts(0x115, {3}),
         longs(0x116, {static_cast<std::uint32_t>(options.previewHeight)}),
         longs(0x117, {static_cast<std::uint32_t>(preview.size())}), shorts(0x11C, {1})},
        at);
  };
  auto firstDirectory = [&](std::uint32_t at, std::uint32_t sensorAt, std::uint32_t subAt) {
    std::vector<TiffEntry> first = {
        longs(0xFE, {0}),
        longs(0x100, {static_cast<std::uint32_t>(claimedWidth)}),
        longs(0x101, {static_cast<std::uint32_t>(claimedHeight)}),
        shorts(0x102, {16}),
        shorts(0x103, {1}),
        shorts(0x106, {32803}),
        ascii(0x10F, "DedoDurur"),
        ascii(0x110, "Test Camera"),
        longs(0x111, {sensorAt}),
        shorts(0x112, {static_cast<std::uint32_t>(options.orientation)}),
        shorts(0x115, {1}),
        longs(0x116, {static_cast<std::uint32_t>(claimedHeight)}),
        longs(0x117, {static_cast<std::uint32_t>(sensor.size())}),
        shorts(0x11C, {1}),
        ascii(0x132, options.dateTime),
        shorts(0x828D, {2, 2}),
        byteValues(0x828E, {0, 1, 1, 2}),
        byteValues(0xC612, {1, 4, 0, 0}),
        ascii(0xC614, "DedoDurur Test Camera"),
        unitRationals(0xC628, 3),
    };
    if (hasPreview) first.push_back(longs(0x14A, {subAt}));
    return tiffDirectory(std::move(first), at);
  };
  const std::uint32_t firstAt = 8;
  const std::uint32_t subAt = firstAt + static_cast<std::uint32_t>(firstDirectory(0, 0, 0).size());
  const std::uint32_t sensorAt =
      subAt + (hasPreview ? static_cast<std::uint32_t>(previewDirectory(0, 0).size()) : 0);
  const std::uint32_t previewAt = sensorAt + static_cast<std::uint32_t>(sensor.size());
  std::string file =
      std::string("II*\0", 4) + littleEndian(firstAt, 4) + firstDirectory(firstAt, sensorAt, subAt);
  if (hasPreview) file += previewDirectory(subAt, previewAt);
  return file + sensor + preview;
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-nostdin"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return demo::runProgram(command);
}

bool redOverBlue(VipsImage** out, int width, int height) {
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", 3, nullptr) != 0) return false;
  OwnedImage owned(black);
  // Pixel (x, y) is red when y < height / 2, else blue: a linear ramp thresholded.
  VipsImage* ys = nullptr;
  if (vips_xyz(&ys, width, height, nullptr) != 0) return false;
  OwnedImage ownedYs(ys);
  VipsImage* y = nullptr;
  if (vips_extract_band(ys, &y, 1, nullptr) != 0) return false;
  OwnedImage ownedY(y);
  VipsImage* top = nullptr;
  if (vips_less_const1(y, &top, height / 2.0, nullptr) != 0) return false;
  OwnedImage ownedTop(top);
  double red[] = {255, 0, 0};
  double blue[] = {0, 0, 255};
  VipsImage* redImage = nullptr;
  VipsImage* blueImage = nullptr;
  double zeros[] = {0, 0, 0};
  if (vips_linear(black, &redImage, zeros, red, 3, "uchar", TRUE, nullptr) != 0) return false;
  OwnedImage ownedRed(redImage);
  if (vips_linear(black, &blueImage, zeros, blue, 3, "uchar", TRUE, nullptr) != 0) return false;
  OwnedImage ownedBlue(blueImage);
  VipsImage* picked = nullptr;
  if (vips_ifthenelse(top, redImage, blueImage, &picked, nullptr) != 0) return false;
  OwnedImage ownedPicked(picked);
  return vips_copy(picked, out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0;
}

std::string redOverBlueJpeg(int width, int height, const char* options) {
  VipsImage* picture = nullptr;
  if (!redOverBlue(&picture, width, height)) return {};
  OwnedImage owned(picture);
  void* buffer = nullptr;
  std::size_t length = 0;
  const std::string format = std::string(".jpg") + options;
  if (vips_image_write_to_buffer(picture, format.c_str(), &buffer, &length, nullptr) != 0) {
    vips_error_clear();
    return {};
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

Maker jpegClaiming(int side) {
  return [side](const fs::path& file) {
    const std::string jpeg = redOverBlueJpeg(64, 48);
    if (jpeg.empty()) return false;
    writeBytes(file, claimSide(jpeg, side));
    return true;
  };
}

bool jpegDamaged(const fs::path& file) {
  std::string jpeg = redOverBlueJpeg(640, 480);
  const std::size_t scan = jpeg.find("\xFF\xDA");
  if (jpeg.empty() || scan == std::string::npos) return false;
  const std::size_t middle = scan + (jpeg.size() - scan) / 2;
  jpeg[middle] = '\xFF';
  jpeg[middle + 1] = '\xD3';
  writeBytes(file, jpeg);
  return true;
}

std::string gifBomb() {
  const unsigned char bytes[] = {
      'G',  'I',  'F',  '8',  '9',  'a',                     // signature
      0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00,              // screen 65535x65535, 2 colours
      0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,                    // black, white
      0x2C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // a frame as large
      0x00, 0x02, 0x02, 0x4C, 0x01, 0x00,                    // a few pixels of data
      0x3B};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A grey PNG whose header claims 50000x50000 pixels (2.5 GP), with a stored (uncompressed)
// deflate block of a few rows and no more: what a decompression bomb looks like to a
// decoder before it has inflated anything.
std::string pngBomb() {
  const std::uint32_t side = 50000;
  const std::string header =
      bigEndian(side) + bigEndian(side) + std::string("\x08\x00\x00\x00\x00", 5);
  std::string rows(2 * (side + 1), '\0');
  const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(rows.size(), 65535));
  std::string deflate = "\x78\x01";
  deflate += '\x00';  // a stored block, not the last
  deflate += static_cast<char>(length & 0xFF);
  deflate += static_cast<char>(length >> 8);
  deflate += static_cast<char>(~length & 0xFF);
  deflate += static_cast<char>((~length >> 8) & 0xFF);
  deflate += rows.substr(0, length);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT", deflate) + pngChunk("IEND", "");
}

std::string tiffBomb() {
  const std::uint32_t side = 100000;
  // One IFD of eight LONG entries: width, height, bits per sample, compression (none),
  // photometric (black is zero), strip offsets, rows per strip, strip byte counts.
  const auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    return littleEndian(tag, 2) + littleEndian(type, 2) + littleEndian(1, 4) +
           (type == 3 ? littleEndian(value, 2) + std::string(2, '\0') : littleEndian(value, 4));
  };
  constexpr std::uint16_t kShort = 3;
  constexpr std::uint16_t kLong = 4;
  const std::uint32_t entries = 8;
  const std::uint32_t ifdSize = 2 + entries * 12 + 4;
  const std::uint32_t dataAt = 8 + ifdSize;
  std::string tiff = std::string("II*\0", 4) + littleEndian(8, 4) + littleEndian(entries, 2);
  tiff += entry(256, kLong, side);
  tiff += entry(257, kLong, side);
  tiff += entry(258, kShort, 8);
  tiff += entry(259, kShort, 1);
  tiff += entry(262, kShort, 1);
  tiff += entry(273, kLong, dataAt);
  tiff += entry(278, kLong, side);
  tiff += entry(279, kLong, 16);
  tiff += littleEndian(0, 4);
  tiff += std::string(16, '\x80');
  return tiff;
}

Maker clip(int width, int height, double seconds, std::vector<std::string> output) {
  return [=](const fs::path& file) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string top = std::to_string(std::max(1, height / 2));
    const std::string bottom = std::to_string(std::max(1, height - height / 2));
    const std::string d = std::to_string(seconds);
    std::vector<std::string> arguments = {
        "-filter_complex", "color=c=red:s=" + std::to_string(width) + "x" + top + ":r=25:d=" + d +
                               "[a];color=c=blue:s=" + std::to_string(width) + "x" + bottom +
                               ":r=25:d=" + d + "[b];[a][b]vstack,format=yuv444p,scale=" + size};
    arguments.insert(arguments.end(), output.begin(), output.end());
    // One encoder thread: x264 and x265 lay a clip out by the cores they see, and the damaged
    // copies made from a clip must be the same on every machine for a failure to repeat.
    arguments.insert(arguments.end(), {"-threads", "1", file.string()});
    return ffmpeg(arguments);
  };
}

const std::vector<std::string> kH264 = {"-c:v",      "libx264",  "-preset",
                                        "ultrafast", "-pix_fmt", "yuv420p"};

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::vector<std::string> ffv1(const std::string& pixelFormat) {
  return {"-c:v", "ffv1", "-pix_fmt", pixelFormat};
}

std::vector<std::string> raw(const std::string& pixelFormat) {
  return {"-c:v", "rawvideo", "-pix_fmt", pixelFormat};
}

bool claimsHugeFrames(const fs::path& file) {
  const fs::path plain = file.string() + ".plain.mkv";
  if (!clip(300, 300, 0.12, ffv1("yuv420p"))(plain)) return false;
  std::string bytes = readBytes(plain);
  // PixelWidth and PixelHeight, as two-byte unsigned integers of value 300.
  for (const std::string& element :
       {std::string("\xB0\x82\x01\x2C", 4), std::string("\xBA\x82\x01\x2C", 4)}) {
    const std::size_t at = bytes.find(element);
    if (at == std::string::npos) return false;
    bytes[at + 2] = '\x3E';
    bytes[at + 3] = '\x80';
  }
  writeBytes(file, bytes);
  return true;
}

// A HEIC of red over blue. Encoded by the vips program, not in this process: x265's encoder
// reads memory it never initialised, which would bury the memcheck run of these tests, and
// the program itself only ever decodes HEIC.
Maker heic(int width, int height) {
  return [=](const fs::path& file) {
    const fs::path png = file.string() + ".png";
    if (!saveVips(png, [&](VipsImage** out) { return redOverBlue(out, width, height); })) {
      return false;
    }
    return demo::runProgram(
        {"vips", "heifsave", png.string(), file.string(), "--compression", "hevc"});
  };
}

bool heicClaimsHugeSize(const fs::path& file) {
  const fs::path plain = file.string() + ".plain.heic";
  if (!heic(64, 64)(plain)) return false;
  std::string bytes = readBytes(plain);
  // ispe: four bytes of size, the type, four of version and flags, then width and height.
  const std::size_t at = bytes.find("ispe");
  if (at == std::string::npos || at + 16 > bytes.size()) return false;
  const std::string huge = "\x00\x00\x4E\x20";  // 20000, big-endian
  bytes.replace(at + 8, 4, huge);
  bytes.replace(at + 12, 4, huge);
  writeBytes(file, bytes);
  return true;
}

}  // namespace dd::platform::linux_desktop::media_fixtures
