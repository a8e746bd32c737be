/*
 * Delivers scripted images and file writes in place of real media services. An image request is
 * answered before requestImage returns, from a table keyed by asset and delivery mode. A resource
 * write is instead queued, and touches the disk only when the test calls finishNextWrite. Both
 * managers log what they were asked and call outside code after releasing their mutex.
 */
#include "fakes/fake_media.h"

#include <fstream>

namespace dd::testing {

// The text names size and quality so a test can compare it: 640 by 480 at 0.8 gives "JPEG 640x480
// q0.800000", since std::to_string prints six decimals.
std::optional<std::string> FakeImage::jpegData(double quality) const {
  if (!encodable_) return std::nullopt;
  return "JPEG " + std::to_string(width_) + "x" + std::to_string(height_) + " q" +
         std::to_string(quality);
}

void FakeImageManager::setImage(const std::string& localIdentifier, platform::DeliveryMode mode,
                                std::shared_ptr<const platform::Image> image) {
  base::MutexLock lock(mutex_);
  images_[{localIdentifier, mode}] = std::move(image);
}

std::vector<FakeImageManager::Request> FakeImageManager::requests() const {
  base::MutexLock lock(mutex_);
  return requests_;
}

void FakeImageManager::setGate(std::function<void()> gate) {
  base::MutexLock lock(mutex_);
  gate_ = std::move(gate);
}

void FakeImageManager::requestImage(const platform::Asset& asset, platform::PixelSize target,
                                    platform::ContentMode mode,
                                    const platform::ImageRequestOptions& options,
                                    const ResultHandler& handler) {
  std::shared_ptr<const platform::Image> image;
  std::function<void()> gate;
  {
    base::MutexLock lock(mutex_);
    requests_.push_back({asset.localIdentifier, target, mode, options});
    auto it = images_.find({asset.localIdentifier, options.deliveryMode});
    // With no entry for this asset and delivery mode the pointer stays null, and the handler is
    // still called with it.
    if (it != images_.end()) image = it->second;
    gate = gate_;
  }
  // The gate may block for long, so it runs on a copy with the lock released; other requests and
  // requests() can go on meanwhile.
  if (gate) gate();
  handler(image, platform::ImageResultInfo{});
}

std::size_t FakeResourceManager::pendingWrites() const {
  base::MutexLock lock(mutex_);
  return pending_.size();
}

std::vector<FakeResourceManager::Write> FakeResourceManager::writes() const {
  base::MutexLock lock(mutex_);
  return writes_;
}

void FakeResourceManager::finishNextWrite(bool success, const std::string& contents) {
  std::pair<Write, Completion> next;
  {
    base::MutexLock lock(mutex_);
    if (pending_.empty()) return;
    next = std::move(pending_.front());
    pending_.pop_front();
  }
  std::ofstream out(next.first.file, std::ios::binary | std::ios::trunc);
  // A failed write leaves the first half, rounded down: of the 11 characters in "media bytes", the
  // 5 of "media" reach the file.
  out << (success ? contents : contents.substr(0, contents.size() / 2));
  // Closed before the completion runs, so that a completion reading the file finds all that was
  // written.
  out.close();
  next.second(success ? std::nullopt : std::optional<std::string>("the download failed"));
}

void FakeResourceManager::dropPendingWrites() {
  std::deque<std::pair<Write, Completion>> dropped;
  {
    base::MutexLock lock(mutex_);
    // Swapped out so the completions are destroyed after the lock is released; destroying one may
    // free objects whose destructors call back here.
    dropped.swap(pending_);
  }
}

void FakeResourceManager::writeData(const platform::AssetResource& resource,
                                    const std::filesystem::path& file,
                                    const platform::ResourceRequestOptions& options,
                                    Completion completion) {
  base::MutexLock lock(mutex_);
  Write write{resource, file, options};
  writes_.push_back(write);
  pending_.emplace_back(std::move(write), std::move(completion));
}

}  // namespace dd::testing
