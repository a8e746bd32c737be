#include "platform/linux/media/export_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"

namespace dd::platform::linux_desktop {
namespace {

// How the export names its JSON files, as found in real exports:
//   FULL = the media's name + one of kSuffixes ("IMG_1.jpg" + ".supplemental-metadata")
//   JSON = FULL cut to its first kNameLimit characters, then "(N)" for a duplicate, ".json"
// A duplicate "IMG_1(2).jpg" puts its number after the cut: "IMG_1.jpg(2).json". A cut name
// is accepted only when it is exactly kNameLimit long and FULL begins with it, so a short
// name never stands for a longer one by chance; a cut that falls inside the media's own name
// can still fit two media files whose names agree that far, which only the folder can settle.
constexpr std::size_t kNameLimit = 51;
constexpr std::string_view kSuffixes[] = {"", ".supplemental-metadata"};
constexpr std::string_view kJson = ".json";

// A UTF-8 name's length in code points: the export's limit may count characters rather than
// bytes, and a name of accented letters is cut at the same place either way it is counted.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool cutAtBoundary(std::string_view full, std::size_t at) {
  return at == full.size() || (static_cast<unsigned char>(full[at]) & 0xC0) != 0x80;
}

// Whether `base` (a sidecar's name without ".json" and any number) is `full` whole or cut as
// the export cuts it.
bool namesOrCuts(std::string_view base, std::string_view full) {
  // Whole names are taken at any length: other exporters cut later or not at all.
  if (base == full) return true;
  if (base.size() >= full.size() || !full.starts_with(base) || !cutAtBoundary(full, base.size())) {
    return false;
  }
  return base.size() == kNameLimit || codePoints(base) == kNameLimit;
}

bool namesAnyForm(std::string_view base, std::string_view media) {
  for (const std::string_view suffix : kSuffixes) {
    if (namesOrCuts(base, std::string(media) + std::string(suffix))) return true;
  }
  return false;
}

// "IMG_1(2).jpg" as its name without the number ("IMG_1.jpg") and the number's text ("(2)");
// nothing for a name without such a number right before its extension.
std::optional<std::pair<std::string, std::string_view>> splitDuplicate(std::string_view media) {
  const std::size_t dot = media.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || media[dot - 1] != ')') return std::nullopt;
  const std::size_t open = media.rfind('(', dot - 1);
  if (open == std::string_view::npos || open == 0 || open + 2 >= dot) return std::nullopt;
  for (std::size_t i = open + 1; i + 1 < dot; ++i) {
    if (media[i] < '0' || media[i] > '9') return std::nullopt;
  }
  std::string plain(media.substr(0, open));
  plain += media.substr(dot);
  return std::make_pair(std::move(plain), media.substr(open, dot - open));
}

// The export writes "photoTakenTime" for every item; a time before digital cameras or after
// 2100 is a placeholder (0 is common) rather than a capture.
constexpr double kEarliest = 631152000;  // 1990-01-01 00:00:00 UTC
constexpr double kLatest = 4102444800;   // 2100-01-01 00:00:00 UTC
constexpr std::size_t kMaxSidecarBytes = 1 << 20;

std::optional<Timestamp> plausible(double seconds) {
  if (!std::isfinite(seconds) || seconds < kEarliest || seconds >= kLatest) return std::nullopt;
  return seconds;
}

std::optional<Timestamp> takenTime(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto taken = document.find("photoTakenTime");
  if (taken == document.end() || !taken->is_object()) return std::nullopt;
  const auto stamp = taken->find("timestamp");
  if (stamp == taken->end()) return std::nullopt;
  if (stamp->is_number()) return plausible(stamp->get<double>());
  if (!stamp->is_string()) return std::nullopt;
  // The export writes whole seconds as a decimal string.
  const std::string& text = stamp->get_ref<const std::string&>();
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return plausible(static_cast<double>(seconds));
}

}  // namespace

bool isExportSidecarOf(std::string_view sidecarName, std::string_view mediaName) {
  if (mediaName.empty() || !sidecarName.ends_with(kJson)) return false;
  const std::string_view base = sidecarName.substr(0, sidecarName.size() - kJson.size());
  if (base.empty()) return false;
  if (namesAnyForm(base, mediaName)) return true;
  const auto duplicate = splitDuplicate(mediaName);
  if (!duplicate || !base.ends_with(duplicate->second)) return false;
  return namesAnyForm(base.substr(0, base.size() - duplicate->second.size()), duplicate->first);
}

std::optional<Timestamp> exportSidecarTakenTime(const std::filesystem::path& file) {
  try {
    // Without following a link (the sidecar names a file of this folder, not one elsewhere)
    // and without waiting on a FIFO put in its place.
    base::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > static_cast<off_t>(kMaxSidecarBytes)) {
      return std::nullopt;
    }
    // One byte past the limit tells a file that grew after fstat.
    std::vector<std::byte> bytes(kMaxSidecarBytes + 1);
    const base::Result<std::size_t> got = base::readFull(fd.get(), bytes);
    if (!got.ok() || *got > kMaxSidecarBytes) return std::nullopt;
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    const nlohmann::json document =
        nlohmann::json::parse(begin, begin + *got, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return std::nullopt;
    return takenTime(document);
  } catch (const std::exception&) {
    // Out of memory in the parser: a sidecar that says nothing.
    return std::nullopt;
  }
}

}  // namespace dd::platform::linux_desktop
