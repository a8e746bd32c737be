#include "bridge/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/check.h"
#include "base/digest.h"

namespace dd::bridge {
namespace {

// Well-formed UTF-8 as nlohmann's decoder accepts it: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool isWellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

// What a byte below 0x80 becomes inside a string: 0 when it stands for itself.
constexpr std::array<char, 128> escapeTable() {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 128> kEscapes = escapeTable();

// True when some byte of `text` is not written as itself or needs the UTF-8 check: a control
// character, a quote, a backslash or a non-ASCII byte. Eight bytes at a time, since most
// texts (identifiers, file names, keys) have none.
bool needsCare(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto hasZeroByte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighs) != 0 || ((word - kOnes * 0x20) & ~word & kHighs) != 0 ||
        hasZeroByte(word ^ (kOnes * '"')) || hasZeroByte(word ^ (kOnes * '\\'))) {
      return true;
    }
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80 || kEscapes[byte] != 0) return true;
  }
  return false;
}

}  // namespace

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  DD_DCHECK(!level.object && "a value in an object needs its key first");
  if (!level.empty) text_.push_back(',');
  level.empty = false;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  text_.push_back('{');
  levels_.emplace_back();
  levels_.back().object = true;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  DD_DCHECK(!levels_.empty() && levels_.back().object && !afterKey_);
  levels_.pop_back();
  text_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  text_.push_back('[');
  levels_.emplace_back();
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  DD_DCHECK(!levels_.empty() && !levels_.back().object);
  levels_.pop_back();
  text_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  DD_DCHECK(!levels_.empty() && levels_.back().object && !afterKey_);
  Level& level = levels_.back();
#if defined(DEDODURUR_DCHECKS)
  // nlohmann keeps an object's keys sorted and unique; any other order would change the text.
  DD_DCHECK((level.empty || level.lastKey < name) && "keys out of order or repeated");
  level.lastKey.assign(name);
#endif
  if (!level.empty) text_.push_back(',');
  level.empty = false;
  appendJsonString(text_, name);
  text_.push_back(':');
  afterKey_ = true;
  return *this;
}

void appendJsonString(std::string& out, std::string_view text) {
  if (!needsCare(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  if (!isWellFormedUtf8(text)) {
    // Rare (file names in a legacy encoding); nlohmann's own replacement of the bad bytes
    // keeps the text the same as before.
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes that stand for themselves
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80 || kEscapes[byte] == 0) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    const char escape = kEscapes[byte];
    if (escape == 'u') {
      out.append("\\u00");
      base::appendHexByte(out, byte);
    } else {
      const char code[] = {'\\', escape};
      out.append(code, sizeof code);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(text_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t number) {
  beforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  text_.append(digits, result.ptr);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t number) {
  beforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  text_.append(digits, result.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::number(double value) { return json(Json(value)); }

JsonWriter& JsonWriter::null() {
  beforeValue();
  text_ += "null";
  return *this;
}

JsonWriter& JsonWriter::json(const Json& value) {
  beforeValue();
  text_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return *this;
}

JsonText JsonWriter::finish() && {
  DD_DCHECK(levels_.empty() && !afterKey_ && !text_.empty());
  return JsonText{std::move(text_)};
}

}  // namespace dd::bridge
