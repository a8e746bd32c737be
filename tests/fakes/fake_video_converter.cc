/*
 * Answers from scripted facts and writes filler bytes in place of video. A held conversion reports
 * half its work and then sleeps on changed_, which also wakes waitUntilHeld(). A test therefore
 * calls hold(), starts the conversion on another thread, calls waitUntilHeld(), looks around and
 * calls release().
 */
#include "fakes/fake_video_converter.h"

#include <fstream>

namespace dd::testing {

void FakeVideoConverter::setFacts(const std::string& localIdentifier, platform::VideoFacts facts) {
  base::MutexLock lock(mutex_);
  facts_[localIdentifier] = std::move(facts);
}

void FakeVideoConverter::setOutputBytes(std::size_t bytes) {
  base::MutexLock lock(mutex_);
  outputBytes_ = bytes;
}

void FakeVideoConverter::hold() {
  base::MutexLock lock(mutex_);
  held_ = true;
}

void FakeVideoConverter::release() {
  base::MutexLock lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

void FakeVideoConverter::waitUntilHeld() {
  base::MutexLock lock(mutex_);
  changed_.wait(lock, [this]() REQUIRES(mutex_) { return waiting_ > 0; });
}

std::vector<FakeVideoConverter::Conversion> FakeVideoConverter::conversions() const {
  base::MutexLock lock(mutex_);
  return conversions_;
}

std::optional<platform::VideoFacts> FakeVideoConverter::inspect(
    const platform::AssetResource& resource) {
  base::MutexLock lock(mutex_);
  const auto found = facts_.find(resource.assetLocalIdentifier);
  if (found == facts_.end()) return std::nullopt;
  return found->second;
}

bool FakeVideoConverter::convert(const platform::AssetResource& resource,
                                 const platform::ConversionRequest& request,
                                 const std::filesystem::path& destination,
                                 const Progress& progress) {
  std::size_t bytes = 0;
  {
    base::MutexLock lock(mutex_);
    conversions_.push_back({resource.assetLocalIdentifier, request, resource.originalFilename});
    // Read once, so a later setOutputBytes does not alter a conversion already under way.
    bytes = outputBytes_;
    if (held_) {
      // The callbacks run unlocked, so they may call this converter's own methods.
      lock.unlock();
      // Half the work done: the growing copy holds its first fragment.
      if (!request.growing.empty()) {
        std::ofstream(request.growing, std::ios::binary) << std::string(bytes / 2, 'g');
        if (request.written) request.written(kGrowingSeconds);
      }
      const bool goOn = progress(0.5);
      lock.lock();
      // Raised only after the half-way reports, so they are done by the time waitUntilHeld()
      // returns.
      ++waiting_;
      changed_.notify_all();
      // The condition is tested before sleeping, so a release() that came during the callbacks is
      // not missed.
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return !held_; });
      --waiting_;
      // A refusal at half-way takes effect only after the release.
      if (!goOn) return false;
    }
  }
  // The attempt is logged in conversions_ even when it fails here.
  if (bytes == 0) return false;
  if (!request.growing.empty()) {
    // After a hold this appends the rest; subtracting keeps odd counts whole, as 1001 is 500 and
    // then 501.
    std::ofstream(request.growing, std::ios::binary | std::ios::app)
        << std::string(bytes - bytes / 2, 'g');
    if (request.written) request.written(2 * kGrowingSeconds);
  }
  std::ofstream(destination, std::ios::binary) << std::string(bytes, 'v');
  return progress(1.0);
}

}  // namespace dd::testing
