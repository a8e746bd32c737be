/*
 * Answers environment queries from values a test sets, with folder paths built under the root
 * given at construction. Setters and getters share one mutex, so a test may change a value while
 * other threads read it, and the next query sees the change. The root is const and is read without
 * the lock.
 */
#include "fakes/fake_environment.h"

namespace dd::testing {

FakeEnvironment::FakeEnvironment(std::filesystem::path root)
    : root_(std::move(root)), capacities_(platform::VolumeCapacities{std::nullopt, 1000, 5000}) {}

void FakeEnvironment::setVolumeCapacities(std::optional<platform::VolumeCapacities> capacities) {
  base::MutexLock lock(mutex_);
  capacities_ = capacities;
}

void FakeEnvironment::setTimeZone(std::string identifier) {
  base::MutexLock lock(mutex_);
  timeZone_ = std::move(identifier);
}

void FakeEnvironment::setRegion(std::optional<std::string> region) {
  base::MutexLock lock(mutex_);
  region_ = std::move(region);
}

void FakeEnvironment::setNow(platform::Timestamp now) {
  base::MutexLock lock(mutex_);
  now_ = now;
}

void FakeEnvironment::setNoStandardDirectories(bool none) {
  base::MutexLock lock(mutex_);
  noStandardDirectories_ = none;
}

std::filesystem::path FakeEnvironment::volumeQueried() const {
  base::MutexLock lock(mutex_);
  return volumeQueried_;
}

// Gives at most one folder and only composes its path, creating nothing on disk. With root /t,
// kCaches yields /t/Library/Caches, and any other value yields /t/Library/Application Support.
std::vector<std::filesystem::path> FakeEnvironment::standardDirectories(
    platform::StandardDirectory directory) const {
  base::MutexLock lock(mutex_);
  if (noStandardDirectories_) return {};
  const auto library = root_ / "Library";
  return {directory == platform::StandardDirectory::kCaches ? library / "Caches"
                                                            : library / "Application Support"};
}

std::optional<platform::VolumeCapacities> FakeEnvironment::volumeCapacities(
    const std::filesystem::path& path) const {
  base::MutexLock lock(mutex_);
  // Only the latest path is kept. The answer does not depend on it, so a test checks
  // volumeQueried() to learn which volume was asked about.
  volumeQueried_ = path;
  return capacities_;
}

std::string FakeEnvironment::currentTimeZoneIdentifier() const {
  base::MutexLock lock(mutex_);
  return timeZone_;
}

std::optional<std::string> FakeEnvironment::currentLocaleRegionCode() const {
  base::MutexLock lock(mutex_);
  return region_;
}

platform::Timestamp FakeEnvironment::now() const {
  base::MutexLock lock(mutex_);
  return now_;
}

}  // namespace dd::testing
