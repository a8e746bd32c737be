/*
 * Answers questions about folders, disk space, time zone, region and clock, keeping nothing
 * between calls but the container folder fixed at construction. With a container, the folder
 * methods build on it alone and ignore the environment; without one, they go through the XDG
 * variables and the user's home. Paths are only computed here, neither created nor checked for
 * existence.
 */
#include "platform/linux/linux_environment.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unicode/timezone.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace dd::platform::linux_desktop {
namespace {

constexpr const char* kFolderName = "dedodurur";

// A variable set to the empty string counts as unset, so callers move on to their next source.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path userHome() {
  if (auto home = environmentValue("HOME")) return *home;
  // The password database is asked only when HOME gives nothing; the root folder is the last
  // resort.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

// The XDG base directory in `variable`, or `fallback` under the home folder. Relative values
// are invalid by the XDG rules and ignored.
std::filesystem::path xdgBase(const char* variable, const char* fallback) {
  if (auto value = environmentValue(variable)) {
    std::filesystem::path path(*value);
    if (path.is_absolute()) return path;
  }
  return userHome() / fallback;
}

std::int64_t clampedProduct(unsigned long long blocks, unsigned long long blockSize) {
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  // Tested by division before multiplying, since an unsigned product wraps silently. With
  // 4096-byte blocks, 2^51 of them would make 2^63, one more than fits, so the maximum is
  // returned. The zero check guards the division.
  if (blockSize != 0 && blocks > kMax / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

// The POSIX locale of messages, by the usual precedence; nothing for the C and POSIX locales,
// which name no country.
std::optional<std::string> posixLocale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first non-empty variable decides, even when it yields nothing: LC_ALL=C hides
    // LANG=de_DE.UTF-8.
    if (auto value = environmentValue(variable)) {
      std::string_view name = *value;
      // Cuts the codeset and modifier for the comparison only, so "C.UTF-8" is recognised as "C";
      // other values are returned whole.
      const std::string_view base = name.substr(0, name.find_first_of(".@"));
      if (base == "C" || base == "POSIX") return std::nullopt;
      return *value;
    }
  }
  return std::nullopt;
}

}  // namespace

LinuxEnvironment::LinuxEnvironment(std::optional<std::filesystem::path> container)
    : container_(std::move(container)) {}

std::vector<std::filesystem::path> LinuxEnvironment::standardDirectories(
    StandardDirectory directory) const {
  if (container_) {
    const auto library = *container_ / "Library";
    // Any directory other than the caches gets the application support folder, here and in the XDG
    // case below.
    return {directory == StandardDirectory::kCaches ? library / "Caches"
                                                    : library / "Application Support"};
  }
  if (directory == StandardDirectory::kCaches)
    return {xdgBase("XDG_CACHE_HOME", ".cache") / kFolderName};
  return {xdgBase("XDG_DATA_HOME", ".local/share") / kFolderName};
}

std::filesystem::path LinuxEnvironment::homeDirectory() const {
  return container_ ? *container_ : userHome();
}

std::filesystem::path LinuxEnvironment::preferencesDirectory() const {
  if (container_) return *container_ / "Library" / "Preferences";
  return xdgBase("XDG_CONFIG_HOME", ".config") / kFolderName;
}

std::optional<VolumeCapacities> LinuxEnvironment::volumeCapacities(
    const std::filesystem::path& path) const {
  struct statvfs stats {};
  if (statvfs(path.c_str(), &stats) != 0) return std::nullopt;
  VolumeCapacities capacities;
  // f_bavail leaves out the blocks reserved for privileged users, and statvfs counts both figures
  // in units of f_frsize, not f_bsize.
  capacities.available = clampedProduct(stats.f_bavail, stats.f_frsize);
  capacities.total = clampedProduct(stats.f_blocks, stats.f_frsize);
  return capacities;
}

std::string LinuxEnvironment::currentTimeZoneIdentifier() const {
  // detectHostTimeZone reads TZ and /etc/localtime afresh, unlike the cached default zone.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) return "";
  icu::UnicodeString id;
  zone->getID(id);
  std::string text;
  id.toUTF8String(text);
  return text;
}

std::optional<std::string> LinuxEnvironment::currentLocaleRegionCode() const {
  std::optional<std::string> locale = posixLocale();
  if (!locale) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  char canonical[ULOC_FULLNAME_CAPACITY] = {};
  // Turns a POSIX name into ICU's form before the country is read: "de_DE.UTF-8" becomes "de_DE",
  // which gives "DE".
  uloc_canonicalize(locale->c_str(), canonical, sizeof canonical, &status);
  if (U_FAILURE(status)) return std::nullopt;
  char country[ULOC_COUNTRY_CAPACITY] = {};
  status = U_ZERO_ERROR;
  const int32_t length = uloc_getCountry(canonical, country, sizeof country, &status);
  // A locale without a country, such as "de", is no ICU error but has length 0, and must give
  // nothing rather than an empty code.
  if (U_FAILURE(status) || length <= 0) return std::nullopt;
  return std::string(country, static_cast<std::size_t>(length));
}

Timestamp LinuxEnvironment::now() const {
  using namespace std::chrono;
  // Seconds since the Unix epoch with their fraction, so 1500 ms after it is 1.5. The system clock
  // can be set back, so later calls may return smaller values.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace dd::platform::linux_desktop
