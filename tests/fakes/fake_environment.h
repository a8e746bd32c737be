// An environment rooted in a test's folder, with capacities, zone, region and clock the test
// sets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "platform/environment.h"

namespace dd::testing {

class FakeEnvironment final : public platform::Environment {
 public:
  // The home folder is `root`; the standard folders are root/Library/Caches and
  // root/Library/Application Support.
  explicit FakeEnvironment(std::filesystem::path root);

  // Nothing: the capacity request fails as a whole.
  void setVolumeCapacities(std::optional<platform::VolumeCapacities> capacities);
  void setTimeZone(std::string identifier);
  void setRegion(std::optional<std::string> region);
  void setNow(platform::Timestamp now);
  // No standard folder at all, as on a system that offers none.
  void setNoStandardDirectories(bool none);

  std::filesystem::path volumeQueried() const;

  std::vector<std::filesystem::path> standardDirectories(
      platform::StandardDirectory directory) const override;
  std::filesystem::path homeDirectory() const override { return root_; }
  std::optional<platform::VolumeCapacities> volumeCapacities(
      const std::filesystem::path& path) const override;
  std::string currentTimeZoneIdentifier() const override;
  std::optional<std::string> currentLocaleRegionCode() const override;
  platform::Timestamp now() const override;

 private:
  const std::filesystem::path root_;
  mutable base::Mutex mutex_;
  std::optional<platform::VolumeCapacities> capacities_ GUARDED_BY(mutex_);
  std::string timeZone_ GUARDED_BY(mutex_) = "Europe/Berlin";
  std::optional<std::string> region_ GUARDED_BY(mutex_) = "DE";
  platform::Timestamp now_ GUARDED_BY(mutex_) = 1'700'000'000.0;
  bool noStandardDirectories_ GUARDED_BY(mutex_) = false;
  mutable std::filesystem::path volumeQueried_ GUARDED_BY(mutex_);
};

}  // namespace dd::testing
