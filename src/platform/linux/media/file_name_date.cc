#include "platform/linux/media/file_name_date.h"

#include <cctype>
#include <cstdint>
#include <ctime>

namespace dd::platform::linux_desktop {
namespace {

// A pattern is matched at the start of the name: %Y is four digits of the year, %M, %D, %h,
// %m and %s two digits each, %f three digits of milliseconds, any other character itself. A
// pattern without %h is a date alone.
constexpr std::string_view kPatterns[] = {
    "IMG_%Y%M%D_%h%m%s",                      // Android cameras
    "VID_%Y%M%D_%h%m%s",                      //
    "PXL_%Y%M%D_%h%m%s%f",                    // Pixel
    "PXL_%Y%M%D_%h%m%s",                      //
    "IMG-%Y%M%D-WA",                          // WhatsApp: a date and a counter
    "VID-%Y%M%D-WA",                          //
    "AUD-%Y%M%D-WA",                          //
    "Screenshot_%Y%M%D-%h%m%s",               // Android
    "Screenshot_%Y%M%D_%h%m%s",               //
    "Screenshot_%Y-%M-%D-%h-%m-%s",           // MIUI, One UI ("-123_com.example" follows)
    "Screenshot %Y-%M-%D at %h.%m.%s",        // macOS
    "Screen Shot %Y-%M-%D at %h.%m.%s",       // older macOS
    "Screenshot from %Y-%M-%D %h-%m-%s",      // GNOME
    "Screencast from %Y-%M-%D %h-%m-%s",      // GNOME
    "Screen_Recording_%Y%M%D-%h%m%s",         // Android
    "Screen_Recording_%Y%M%D_%h%m%s",         //
    "Screen Recording %Y-%M-%D at %h.%m.%s",  // macOS
    "photo_%Y-%M-%D_%h-%m-%s",                // Telegram Desktop
    "video_%Y-%M-%D_%h-%m-%s",                //
    "signal-%Y-%M-%D-%h%m%s",                 // Signal
    "signal-%Y-%M-%D-%h-%m-%s",               //
    "WhatsApp Image %Y-%M-%D at %h.%m.%s",    // WhatsApp Web and Desktop
    "WhatsApp Video %Y-%M-%D at %h.%m.%s",    //
    "%Y%M%D_%h%m%s",                          // Samsung, many others
    "%Y-%M-%D %h.%m.%s",                      // Dropbox camera uploads
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 12, minute = 0, second = 0, millisecond = 0;
  bool hasTime = false;
};

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The length of `name` the pattern covers, or 0 when it does not match.
std::size_t match(std::string_view pattern, std::string_view name, Fields& fields) {
  std::size_t at = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '%' || p + 1 == pattern.size()) {
      if (at >= name.size() || name[at] != pattern[p]) return 0;
      ++at;
      continue;
    }
    int* field = nullptr;
    std::size_t width = 2;
    switch (pattern[++p]) {
      case 'Y':
        field = &fields.year;
        width = 4;
        break;
      case 'M':
        field = &fields.month;
        break;
      case 'D':
        field = &fields.day;
        break;
      case 'h':
        field = &fields.hour;
        fields.hasTime = true;
        break;
      case 'm':
        field = &fields.minute;
        break;
      case 's':
        field = &fields.second;
        break;
      case 'f':
        field = &fields.millisecond;
        width = 3;
        break;
      default:
        return 0;
    }
    if (!digits(name, at, width, *field)) return 0;
    at += width;
  }
  // "IMG_20230519_0858051" is not a time followed by something else: a digit right after the
  // last field means the digits were not split where the pattern says.
  const bool endsInField = pattern.size() >= 2 && pattern[pattern.size() - 2] == '%';
  if (endsInField && at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) != 0) {
    return 0;
  }
  return at;
}

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool realDate(const Fields& f) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Before digital cameras or far ahead: digits that only look like a date.
  if (f.year < 1990 || f.year > 2100 || f.month < 1 || f.month > 12 || f.day < 1) return false;
  const int days = kDays[f.month - 1] + (f.month == 2 && isLeap(f.year) ? 1 : 0);
  return f.day <= days && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// Names that are a Unix time, in seconds (ten digits) or milliseconds (thirteen), after one of
// these beginnings: iOS screen recordings, browsers' downloads and web apps (the name alone),
// Facebook, WeChat, and cameras that count time rather than pictures. Elsewhere in a name
// such digits are as often a phone number, an account or a message identifier.
constexpr std::string_view kUnixTimePrefixes[] = {"",         "RPReplay_Final", "FB_IMG_",
                                                  "mmexport", "IMG_",           "VID_"};

// Ten digits from 1000000000 on are September 2001 to 2286; thirteen are the same range in
// milliseconds. Past 2100 they are counters, not times.
constexpr std::int64_t kUnixEarliest = 1000000000;
constexpr std::int64_t kUnixLatest = 4102444800;  // 2100-01-01 00:00:00 UTC

std::optional<Timestamp> unixTimeName(std::string_view fileName) {
  for (const std::string_view prefix : kUnixTimePrefixes) {
    if (!fileName.starts_with(prefix)) continue;
    const std::string_view rest = fileName.substr(prefix.size());
    std::size_t count = 0;
    while (count < rest.size() && std::isdigit(static_cast<unsigned char>(rest[count])) != 0) {
      ++count;
    }
    if (count != 10 && count != 13) continue;
    // The digits end the stem, or a copy's number or an edit's mark follows them.
    if (count < rest.size() &&
        std::string_view(". (-").find(rest[count]) == std::string_view::npos) {
      continue;
    }
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + (rest[i] - '0');
    const double seconds = count == 13 ? value / 1000.0 : static_cast<double>(value);
    if (seconds < kUnixEarliest || seconds >= kUnixLatest) continue;
    return seconds;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Timestamp> dateFromFileName(std::string_view fileName) {
  for (const std::string_view pattern : kPatterns) {
    Fields fields;
    const std::size_t end = match(pattern, fileName, fields);
    if (end == 0 || !realDate(fields)) continue;
    // macOS writes 12-hour times in some locales: "at 10.02.03 PM".
    const std::string_view rest = fileName.substr(end);
    if (fields.hasTime && (rest.starts_with(" PM") || rest.starts_with("\u202fPM"))) {
      if (fields.hour > 12) continue;
      if (fields.hour < 12) fields.hour += 12;
    } else if (fields.hasTime && (rest.starts_with(" AM") || rest.starts_with("\u202fAM"))) {
      if (fields.hour > 12) continue;
      if (fields.hour == 12) fields.hour = 0;
    }
    std::tm parts{};
    parts.tm_year = fields.year - 1900;
    parts.tm_mon = fields.month - 1;
    parts.tm_mday = fields.day;
    parts.tm_hour = fields.hasTime ? fields.hour : 12;
    parts.tm_min = fields.minute;
    parts.tm_sec = fields.second;
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1) && parts.tm_year != 69) continue;
    return static_cast<Timestamp>(seconds) + fields.millisecond / 1000.0;
  }
  // After the calendar patterns, whose digits read as a Unix time would be a wrong date.
  return unixTimeName(fileName);
}

}  // namespace dd::platform::linux_desktop
