// The environment of a Linux desktop session: XDG folders (or a container folder), statvfs,
// and the time zone and locale as ICU sees them (TZ, LC_ALL, LC_MESSAGES, LANG).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.h"

namespace dd::platform::linux_desktop {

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
