/*
 * Walks the TIFF directories of an EXIF block for a handful of tags, and turns date texts into
 * instants. readExif settles the byte order, then readIfd goes through the first directory and
 * from there into the Exif one, where an Apple maker note goes to a parser of its own. They fill
 * the same ExifFields, so what was found before damage stays. Numbers are read through TiffReader,
 * which answers nothing instead of running past the data. The two timestamp functions need no
 * block: they share the date and offset parsers and differ in what a missing or unreadable zone
 * means.
 */
#include "platform/linux/media/exif_reader.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace dd::platform::linux_desktop {
namespace {

constexpr std::uint16_t kTagOrientation = 0x0112;
constexpr std::uint16_t kTagExifIfd = 0x8769;
constexpr std::uint16_t kTagDateTimeOriginal = 0x9003;
constexpr std::uint16_t kTagOffsetTimeOriginal = 0x9011;
constexpr std::uint16_t kTagUserComment = 0x9286;
constexpr std::uint16_t kTagMakerNote = 0x927C;
// In Apple's maker note.
constexpr std::uint16_t kTagContentIdentifier = 0x0011;

constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

// A real EXIF block holds a handful of IFDs; a longer chain is a loop in a damaged file.
constexpr int kMaxIfds = 4;

// A view over bytes it does not own, so the block must outlive it. The byte order has to be
// settled before the first number is read, by readHeader or by the constructor.
class TiffReader {
 public:
  explicit TiffReader(std::string_view data, bool little = true) : data_(data), little_(little) {}

  bool readHeader() {
    if (data_.size() < 8) return false;
    if (data_.substr(0, 2) == "II") {
      little_ = true;
    } else if (data_.substr(0, 2) == "MM") {
      little_ = false;
    } else {
      return false;
    }
    return u16(2) == 42;
  }

  std::optional<std::uint16_t> u16(std::size_t at) const {
    if (at + 2 > data_.size()) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(data_[at]);
    const auto b1 = static_cast<std::uint8_t>(data_[at + 1]);
    return static_cast<std::uint16_t>(little_ ? (b0 | b1 << 8) : (b0 << 8 | b1));
  }

  // Built from two 16-bit reads, which bring their own bounds checks. Big-endian data has the high
  // half first: 00 01 00 02 gives high 1 and low 2, so 0x00010002.
  std::optional<std::uint32_t> u32(std::size_t at) const {
    const auto low = u16(little_ ? at : at + 2);
    const auto high = u16(little_ ? at + 2 : at);
    if (!low || !high) return std::nullopt;
    return static_cast<std::uint32_t>(*high) << 16 | *low;
  }

  // The bytes of an entry's value: inline when four bytes or fewer, else at its offset.
  std::optional<std::string_view> value(std::size_t entry, std::size_t size) const {
    // An entry is 12 bytes: tag at 0, type at 2, component count at 4, and the value or its offset
    // at 8.
    std::size_t at = entry + 8;
    if (size > 4) {
      const auto offset = u32(entry + 8);
      if (!offset) return std::nullopt;
      at = *offset;
    }
    // The first test keeps the subtraction from wrapping; comparing with what remains avoids
    // adding two numbers the file supplies.
    if (at > data_.size() || size > data_.size() - at) return std::nullopt;
    return data_.substr(at, size);
  }

  std::string_view data() const { return data_; }

 private:
  std::string_view data_;
  bool little_ = true;
};

std::string trimmed(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back())))) {
    text.remove_suffix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  return std::string(text);
}

std::string asciiString(std::string_view bytes) {
  const auto end = bytes.find('\0');
  return trimmed(bytes.substr(0, end));
}

// UserComment starts with an 8-byte character code; UNICODE text is UCS-2 in the file's byte
// order, of which only the ASCII range matters for the comments we compare.
std::string userComment(const TiffReader& reader, std::string_view bytes) {
  if (bytes.size() < 8) return {};
  const std::string_view code = bytes.substr(0, 8);
  const std::string_view text = bytes.substr(8);
  if (code.substr(0, 7) == "UNICODE") {
    std::string out;
    // The text is a slice of the reader's own data, so the pointer difference is its offset there,
    // and u16 can apply the file's byte order. Bytes from another buffer would make this
    // meaningless.
    const std::size_t base = static_cast<std::size_t>(text.data() - reader.data().data());
    // An odd last byte is left out, and a zero unit ends the text.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      const auto unit = reader.u16(base + i);
      if (!unit || *unit == 0) break;
      out.push_back(*unit < 0x80 ? static_cast<char>(*unit) : '?');
    }
    return trimmed(out);
  }
  return trimmed(text);
}

std::size_t typeSize(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// An identifier is a UUID; anything else in its place (binary, an endless string) is damage.
std::optional<std::string> identifier(std::string_view bytes) {
  std::string text = asciiString(bytes);
  // A UUID's 36 characters fit well within 64; its exact layout is not checked.
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  return text;
}

// Apple's maker note: "Apple iOS\0", a version, the byte order ("MM"), then an IFD whose
// offsets count from the start of the note rather than of the TIFF header.
void readAppleMakerNote(std::string_view note, ExifFields& fields) {
  constexpr std::string_view kSignature("Apple iOS\0", 10);
  // 10 bytes of signature, 2 of version and 2 of byte order come before the IFD.
  constexpr std::size_t kIfdAt = 14;
  if (note.size() < kIfdAt + 2 || !note.starts_with(kSignature)) return;
  const std::string_view order = note.substr(12, 2);
  if (order != "MM" && order != "II") return;
  // A second reader over the note alone makes offsets count from the note's start, in the note's
  // own byte order, which may differ from the block's.
  const TiffReader reader(note, order == "II");
  const auto count = reader.u16(kIfdAt);
  if (!count) return;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t entry = kIfdAt + 2 + 12 * i;
    const auto tag = reader.u16(entry);
    const auto type = reader.u16(entry + 2);
    const auto components = reader.u32(entry + 4);
    // Entries lie in ascending order, so once one runs past the end the later ones do too. This
    // also bounds the loop when a damaged count claims 65535 entries.
    if (!tag || !type || !components) return;
    if (*tag != kTagContentIdentifier || *type != kTypeAscii) continue;
    if (*components > note.size()) return;
    if (const auto bytes = reader.value(entry, *components)) {
      fields.contentIdentifier = identifier(*bytes);
    }
    return;
  }
}

// Reads one directory; `exifIfd` tells which tags count in it, as orientation and the Exif pointer
// are taken from the first directory only, the rest from the Exif one. A tag that occurs twice
// keeps its last usable value. The link to a following directory is not read, so a thumbnail's
// orientation cannot replace the photo's.
void readIfd(const TiffReader& reader, std::size_t offset, bool exifIfd, ExifFields& fields,
             int depth) {
  if (depth >= kMaxIfds) return;
  const auto count = reader.u16(offset);
  if (!count) return;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t entry = offset + 2 + 12 * i;
    const auto tag = reader.u16(entry);
    const auto type = reader.u16(entry + 2);
    const auto components = reader.u32(entry + 4);
    if (!tag || !type || !components) return;
    const std::size_t unit = typeSize(*type);
    // Dividing bounds the count before it is multiplied: with 8-byte units, a 1000-byte block
    // allows at most 125 components. Such an entry is skipped rather than ending the walk, since
    // the next one starts 12 bytes on regardless.
    if (unit == 0 || *components > reader.data().size() / unit) continue;
    const auto bytes = reader.value(entry, unit * *components);
    if (!bytes) continue;
    if (!exifIfd && *tag == kTagOrientation && *type == kTypeShort) {
      // A single SHORT fills the first two bytes of the value field in either byte order, so it is
      // read there directly.
      const auto orientation = reader.u16(entry + 8);
      if (orientation && *orientation >= 1 && *orientation <= 8) fields.orientation = *orientation;
    } else if (!exifIfd && *tag == kTagExifIfd && (*type == kTypeLong || *type == 13)) {
      if (const auto child = reader.u32(entry + 8))
        readIfd(reader, *child, true, fields, depth + 1);
    } else if (exifIfd && *tag == kTagDateTimeOriginal) {
      fields.dateTimeOriginal = asciiString(*bytes);
    } else if (exifIfd && *tag == kTagOffsetTimeOriginal) {
      fields.offsetTimeOriginal = asciiString(*bytes);
    } else if (exifIfd && *tag == kTagUserComment) {
      fields.userComment = userComment(reader, *bytes);
    } else if (exifIfd && *tag == kTagMakerNote) {
      readAppleMakerNote(*bytes, fields);
    }
  }
}

// Reads exactly `digits` digits, with no sign or spaces; on failure `out` may hold a partial
// number.
bool parseNumber(std::string_view text, std::size_t at, std::size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY?MM?DD?HH:MM:SS" with any single separators; false for impossible fields.
bool parseDateTime(std::string_view text, std::tm& parts) {
  int year, month, day, hour, minute, second;
  if (!parseNumber(text, 0, 4, year) || !parseNumber(text, 5, 2, month) ||
      !parseNumber(text, 8, 2, day) || !parseNumber(text, 11, 2, hour) ||
      !parseNumber(text, 14, 2, minute) || !parseNumber(text, 17, 2, second)) {
    return false;
  }
  // Second 60 is let through for leap seconds; the conversion to an instant carries it into the
  // next minute.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  parts = {};
  // std::tm counts years from 1900 and months from 0, so May 2023 becomes 123 and 4.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return true;
}

// Seconds east of UTC for "+HH:MM", "-HHMM" or "Z".
std::optional<int> parseOffset(std::string_view text) {
  if (text == "Z") return 0;
  if (text.size() < 5 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  int hours, minutes;
  // The length check above makes index 3 readable. "+05:30" has its minutes at 4 and gives 19800;
  // "-0800" has them at 3 and gives -28800.
  const std::size_t minuteAt = text[3] == ':' ? 4 : 3;
  if (!parseNumber(text, 1, 2, hours) || !parseNumber(text, minuteAt, 2, minutes) || hours > 23 ||
      minutes > 59) {
    return std::nullopt;
  }
  const int seconds = hours * 3600 + minutes * 60;
  return text[0] == '-' ? -seconds : seconds;
}

}  // namespace

ExifFields readExif(std::string_view block) {
  ExifFields fields;
  // Offsets count from the TIFF header, so the prefix has to go before anything is read. The
  // explicit length 6 keeps the two NULs in the comparison.
  if (block.substr(0, 6) == std::string_view("Exif\0\0", 6)) block.remove_prefix(6);
  TiffReader reader(block);
  if (!reader.readHeader()) return fields;
  if (const auto first = reader.u32(4)) readIfd(reader, *first, false, fields, 0);
  return fields;
}

std::optional<Timestamp> exifTimestamp(std::string_view dateTime,
                                       std::optional<std::string_view> offset) {
  std::tm parts;
  if (!parseDateTime(dateTime, parts)) return std::nullopt;
  if (offset) {
    if (const auto seconds = parseOffset(*offset)) {
      // The fields are read as if UTC, then moved by the offset: 10:00:00 at "+02:00" is 08:00:00
      // UTC. An offset that cannot be parsed falls through to local time.
      return static_cast<Timestamp>(timegm(&parts) - *seconds);
    }
  }
  // A negative value lets mktime work out whether daylight saving time applied on that date.
  parts.tm_isdst = -1;
  const std::time_t local = std::mktime(&parts);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<Timestamp>(local);
}

std::optional<Timestamp> isoTimestamp(std::string_view text) {
  std::tm parts;
  if (!parseDateTime(text, parts)) return std::nullopt;
  double fraction = 0;
  // The fixed part, "YYYY-MM-DDTHH:MM:SS", is 19 characters long; a fraction or a zone may follow.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      // Each digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05.
      fraction += (text[at] - '0') * scale;
      scale /= 10;
    }
  }
  int zone = 0;
  if (at < text.size()) {
    const auto offset = parseOffset(text.substr(at));
    // Unlike in exifTimestamp, a zone that is present but unreadable rejects the whole date.
    if (!offset) return std::nullopt;
    zone = *offset;
  }
  return static_cast<Timestamp>(timegm(&parts) - zone) + fraction;
}

}  // namespace dd::platform::linux_desktop
