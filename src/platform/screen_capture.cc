#include "platform/screen_capture.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>

namespace dd::platform {

bool namedAsScreenRecording(std::string_view name) {
  if (name.starts_with("RPReplay_")) return true;
  // Full Unicode case folding, the same in every locale, is a deliberate choice: a Turkish or
  // Lithuanian system locale must not change which names count ("SCREENRECORDING" folds to the
  // needle everywhere, and no locale's special "I" rule drops it).
  static const char16_t kNeedle[] = u"screenrecording";  // its own case fold
  // Folding takes ASCII to ASCII, "A" to "Z" to lower case and nothing else; only characters
  // outside it fold to ASCII letters (the Kelvin sign, the long s). So a name all in ASCII, as
  // nearly every camera's is, is searched as it stands, without converting it.
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    constexpr std::string_view kAsciiNeedle = "screenrecording";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(name.begin(), name.end(), kAsciiNeedle.begin(), kAsciiNeedle.end(),
                       [&](char a, char b) { return lower(a) == b; }) != name.end();
  }
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  return folded.indexOf(kNeedle, static_cast<int32_t>(std::size(kNeedle) - 1), 0) >= 0;
}

}  // namespace dd::platform
