// Where the application's folders are, how full the disk is, and the user's clock, time
// zone and locale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/photo_types.h"

namespace dd::platform {

enum class StandardDirectory { kCaches, kApplicationSupport };

struct VolumeCapacities {
  // Each figure is absent when the system does not report it.
  std::optional<std::int64_t> availableForImportantUsage;
  std::optional<std::int64_t> available;
  std::optional<std::int64_t> total;
};

// All calls are thread-safe and read the system afresh.
class Environment {
 public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  virtual ~Environment() = default;

  // The user's locations of `directory`, best first; possibly empty.
  virtual std::vector<std::filesystem::path> standardDirectories(
      StandardDirectory directory) const = 0;
  virtual std::filesystem::path homeDirectory() const = 0;
  // The capacities of the volume holding `path`; nothing when the request fails as a whole.
  virtual std::optional<VolumeCapacities> volumeCapacities(
      const std::filesystem::path& path) const = 0;
  // An IANA identifier such as "Europe/Moscow".
  virtual std::string currentTimeZoneIdentifier() const = 0;
  // The current locale's region code as the system gives it; nothing when it has none.
  virtual std::optional<std::string> currentLocaleRegionCode() const = 0;
  virtual Timestamp now() const = 0;
};

}  // namespace dd::platform
