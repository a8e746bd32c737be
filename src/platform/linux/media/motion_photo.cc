#include "platform/linux/media/motion_photo.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/io.h"
#include "platform/linux/media/media_reader.h"

namespace dd::platform::linux_desktop {
namespace {

constexpr std::string_view kXmpSignature("http://ns.adobe.com/xap/1.0/\0", 29);
// A JPEG's metadata comes in a few dozen segments before the picture; a longer run of
// segments is a damaged or crafted file, not worth reading on.
constexpr int kMaxSegments = 256;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The value of property `name` in an XMP text: an attribute (name="value") or a simple element
// (<name>value</name>). Only a whole name counts: "Camera:MotionPhoto" is not found inside
// "GCamera:MotionPhoto", nor "GCamera:MicroVideo" in "GCamera:MicroVideoOffset".
std::optional<std::string_view> property(std::string_view xml, std::string_view name) {
  for (std::size_t at = xml.find(name); at != std::string_view::npos; at = xml.find(name, at + 1)) {
    if (at == 0) continue;
    const char before = xml[at - 1];
    std::size_t next = at + name.size();
    if (isSpace(before)) {
      while (next < xml.size() && isSpace(xml[next])) ++next;
      if (next >= xml.size() || xml[next] != '=') continue;
      ++next;
      while (next < xml.size() && isSpace(xml[next])) ++next;
      if (next >= xml.size() || (xml[next] != '"' && xml[next] != '\'')) continue;
      const std::size_t end = xml.find(xml[next], next + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return xml.substr(next + 1, end - next - 1);
    }
    if (before == '<' && next < xml.size() && xml[next] == '>') {
      const std::size_t end = xml.find('<', next + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return xml.substr(next + 1, end - next - 1);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  while (!digits.empty() && isSpace(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && isSpace(digits.back())) digits.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

bool isOne(std::optional<std::string_view> text) { return integer(text) == 1; }

struct Item {
  std::string_view semantic;
  std::optional<std::int64_t> length;
  std::int64_t padding = 0;
};

// The Container:Item entries of a directory, in order, whether written as attributes of an
// empty element or as child elements.
std::vector<Item> directoryItems(std::string_view xml) {
  static constexpr std::string_view kOpen = "<Container:Item";
  static constexpr std::string_view kClose = "</Container:Item>";
  std::vector<Item> items;
  for (std::size_t at = xml.find(kOpen); at != std::string_view::npos; at = xml.find(kOpen, at)) {
    const std::size_t next = at + kOpen.size();
    if (next >= xml.size() || (!isSpace(xml[next]) && xml[next] != '>' && xml[next] != '/')) {
      at = next;
      continue;
    }
    const std::size_t tagEnd = xml.find('>', next);
    if (tagEnd == std::string_view::npos) break;
    std::size_t end = tagEnd + 1;
    if (xml[tagEnd - 1] != '/') {
      const std::size_t close = xml.find(kClose, tagEnd);
      if (close == std::string_view::npos) break;
      end = close + kClose.size();
    }
    const std::string_view body = xml.substr(at, end - at);
    Item item;
    item.semantic = property(body, "Item:Semantic").value_or("");
    item.length = integer(property(body, "Item:Length"));
    item.padding = integer(property(body, "Item:Padding")).value_or(0);
    items.push_back(item);
    at = end;
  }
  return items;
}

std::optional<ByteRange> inside(std::int64_t offset, std::int64_t length, std::int64_t fileSize) {
  // Some bytes of picture come first, and a video is more than a box header.
  if (offset <= 0 || length < 8 || offset > fileSize || length > fileSize - offset) {
    return std::nullopt;
  }
  return ByteRange{offset, length};
}

std::optional<ByteRange> fromDirectory(std::string_view xml, std::int64_t fileSize) {
  const std::vector<Item> items = directoryItems(xml);
  // From the end of the file back: each item after the primary ends where the next one's
  // padding-less start is, less its own padding.
  std::int64_t end = fileSize;
  for (std::size_t i = items.size(); i-- > 1;) {
    const Item& item = items[i];
    if (!item.length || *item.length < 0 || *item.length > end) return std::nullopt;
    const std::int64_t start = end - *item.length;
    if (item.semantic == "MotionPhoto") return inside(start, *item.length, fileSize);
    const std::int64_t padding = items[i - 1].padding;
    if (padding < 0 || padding > start) return std::nullopt;
    end = start - padding;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ByteRange> appendedVideoRange(std::string_view xmp, std::int64_t fileSize) {
  if (fileSize <= 0) return std::nullopt;
  if (isOne(property(xmp, "GCamera:MicroVideo"))) {
    const auto fromEnd = integer(property(xmp, "GCamera:MicroVideoOffset"));
    if (fromEnd && *fromEnd > 0 && *fromEnd <= fileSize) {
      return inside(fileSize - *fromEnd, *fromEnd, fileSize);
    }
    return std::nullopt;
  }
  if (isOne(property(xmp, "GCamera:MotionPhoto")) || isOne(property(xmp, "Camera:MotionPhoto"))) {
    return fromDirectory(xmp, fileSize);
  }
  return std::nullopt;
}

std::string jpegXmp(const MediaReader& reader) {
  const int fd = reader.descriptor();
  if (base::readAt(fd, 0, 2) != "\xFF\xD8") return {};
  std::int64_t at = 2;
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    const std::string head = base::readAt(fd, at, 4);
    if (head.size() < 2 || head[0] != '\xFF') return {};
    const auto marker = static_cast<unsigned char>(head[1]);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    // The picture's data (start of scan) or its end: no metadata after either.
    if (marker == 0xDA || marker == 0xD9) return {};
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length follows
      at += 2;
      continue;
    }
    if (head.size() < 4) return {};
    const int length =
        static_cast<unsigned char>(head[2]) << 8 | static_cast<unsigned char>(head[3]);
    if (length < 2) return {};
    if (marker == 0xE1 && static_cast<std::size_t>(length - 2) > kXmpSignature.size()) {
      std::string payload = base::readAt(fd, at + 4, static_cast<std::size_t>(length - 2));
      if (payload.starts_with(kXmpSignature)) return payload.substr(kXmpSignature.size());
    }
    at += 2 + length;
  }
  return {};
}

std::optional<ByteRange> embeddedVideo(const MediaReader& reader) {
  const std::string xmp = jpegXmp(reader);
  if (xmp.empty()) return std::nullopt;
  const std::optional<ByteRange> range = appendedVideoRange(xmp, reader.facts().size);
  if (!range) return std::nullopt;
  const std::string box = base::readAt(reader.descriptor(), range->offset, 8);
  if (box.size() < 8 || box.substr(4, 4) != "ftyp") return std::nullopt;
  return range;
}

}  // namespace dd::platform::linux_desktop
