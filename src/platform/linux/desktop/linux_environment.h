// The environment of a Linux desktop session: XDG folders (or a container folder), statvfs,
// the time zone as glibc finds it (TZ, /etc/localtime, /etc/timezone) and the region of the
// regional formats (LC_ALL, LC_TIME, LC_MONETARY, LANG).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace dd::platform::linux_desktop {

// The zone name for a TZ value in any form glibc accepts (":NAME", NAME, a path into a zoneinfo
// folder, its "posix/" and "right/" variants); a POSIX rule such as "MSK-3", or a path outside
// every zoneinfo folder, as given. Without TZ: the zone `localtime` links to, else the first
// line of `timezoneFile`; empty when neither says.
std::string timeZoneIdentifierFrom(const std::optional<std::string>& tz,
                                   const std::filesystem::path& localtime,
                                   const std::filesystem::path& timezoneFile);

class LinuxEnvironment final : public Environment {
 public:
  // With a container folder, everything lives inside it: "Library/Application Support",
  // "Library/Caches", "Library/Preferences", and it is the home folder. Without one, the
  // XDG base directories with a "dedodurur" folder each, and $HOME.
  explicit LinuxEnvironment(std::optional<std::filesystem::path> container = std::nullopt);

  std::vector<std::filesystem::path> standardDirectories(
      StandardDirectory directory) const override;
  std::filesystem::path homeDirectory() const override;
  // Linux has no estimate of space for important use: only the plain figures are given.
  std::optional<VolumeCapacities> volumeCapacities(
      const std::filesystem::path& path) const override;
  std::string currentTimeZoneIdentifier() const override;
  std::optional<std::string> currentLocaleRegionCode() const override;
  Timestamp now() const override;

  // Where the preferences store keeps its file.
  std::filesystem::path preferencesDirectory() const;

 private:
  const std::optional<std::filesystem::path> container_;
};

}  // namespace dd::platform::linux_desktop
