#include "platform/linux/desktop/linux_environment.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unicode/timezone.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>

namespace dd::platform::linux_desktop {
namespace {

constexpr const char* kFolderName = "dedodurur";

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path userHome() {
  if (auto home = environmentValue("HOME")) return *home;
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
  if (blockSize != 0 && blocks > kMax / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

// The POSIX locale of the regional formats, by the usual precedence: a desktop that shows
// dates and money the Russian way in English sets LC_TIME (and LC_MONETARY) apart from LANG,
// and it is the formats that say where the person is, not the language. Nothing for the C and
// POSIX locales, which name no country.
std::optional<std::string> posixLocale() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LC_MONETARY", "LANG"}) {
    if (auto value = environmentValue(variable)) {
      std::string_view name = *value;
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
  capacities.available = clampedProduct(stats.f_bavail, stats.f_frsize);
  capacities.total = clampedProduct(stats.f_blocks, stats.f_frsize);
  return capacities;
}

std::string LinuxEnvironment::currentTimeZoneIdentifier() const {
  // Read afresh on every call, so that a changed TZ or /etc/localtime shows in the next answer.
  const char* tz = std::getenv("TZ");
  std::string identifier =
      timeZoneIdentifierFrom(tz != nullptr ? std::optional<std::string>(tz) : std::nullopt,
                             "/etc/localtime", "/etc/timezone");
  if (!identifier.empty()) return identifier;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) return "";
  icu::UnicodeString id;
  zone->getID(id);
  id.toUTF8String(identifier);
  return identifier;
}

namespace {

// The folders glibc and the tz database install zone files into. "posix/" and "right/" below
// them hold the same zones under the same names (without and with leap seconds).
constexpr std::string_view kZoneFolders[] = {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/",
                                             "/usr/share/lib/zoneinfo/", "/etc/zoneinfo/"};

std::string withoutVariantFolder(std::string name) {
  for (std::string_view variant : {"posix/", "right/"}) {
    if (name.starts_with(variant)) return name.substr(variant.size());
  }
  return name;
}

// The zone name of a path into a zoneinfo folder; nothing for any other path.
std::optional<std::string> zoneNameOfPath(std::string_view path) {
  for (std::string_view folder : kZoneFolders) {
    if (path.starts_with(folder) && path.size() > folder.size()) {
      return withoutVariantFolder(std::string(path.substr(folder.size())));
    }
  }
  // Any other installation: the part after the last "zoneinfo/" folder.
  if (path.starts_with('/')) {
    const std::size_t at = path.rfind("/zoneinfo/");
    if (at != std::string_view::npos && at + 10 < path.size()) {
      return withoutVariantFolder(std::string(path.substr(at + 10)));
    }
  }
  return std::nullopt;
}

std::string trimmed(std::string text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string timeZoneIdentifierFrom(const std::optional<std::string>& tz,
                                   const std::filesystem::path& localtime,
                                   const std::filesystem::path& timezoneFile) {
  if (tz) {
    // glibc reads an empty TZ as UTC, and a leading colon only says "a file, not a rule".
    std::string value = tz->starts_with(':') ? tz->substr(1) : *tz;
    if (value.empty()) return "UTC";
    if (value.starts_with('/')) {
      if (auto name = zoneNameOfPath(value)) return *name;
      // A link of its own to a zone file names the zone it points to.
      std::error_code error;
      const std::filesystem::path target = std::filesystem::canonical(value, error);
      if (!error) {
        if (auto name = zoneNameOfPath(target.string())) return *name;
      }
      return value;
    }
    // A name relative to the zoneinfo folder, or a POSIX rule such as "MSK-3": as given.
    return withoutVariantFolder(std::move(value));
  }
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(localtime, error);
  if (!error) {
    const std::filesystem::path absolute =
        target.is_absolute() ? target : (localtime.parent_path() / target).lexically_normal();
    if (auto name = zoneNameOfPath(absolute.string())) return *name;
  }
  std::ifstream file(timezoneFile);
  std::string line;
  if (file && std::getline(file, line)) return trimmed(std::move(line));
  return "";
}

std::optional<std::string> LinuxEnvironment::currentLocaleRegionCode() const {
  std::optional<std::string> locale = posixLocale();
  if (!locale) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  char canonical[ULOC_FULLNAME_CAPACITY] = {};
  uloc_canonicalize(locale->c_str(), canonical, sizeof canonical, &status);
  if (U_FAILURE(status)) return std::nullopt;
  char country[ULOC_COUNTRY_CAPACITY] = {};
  status = U_ZERO_ERROR;
  const int32_t length = uloc_getCountry(canonical, country, sizeof country, &status);
  if (U_FAILURE(status) || length <= 0) return std::nullopt;
  return std::string(country, static_cast<std::size_t>(length));
}

Timestamp LinuxEnvironment::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace dd::platform::linux_desktop
