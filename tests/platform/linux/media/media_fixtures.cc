#include "platform/linux/media/media_fixtures.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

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

}  // namespace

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
    arguments.push_back(file.string());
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
