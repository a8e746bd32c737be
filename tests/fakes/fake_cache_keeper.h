// A cache keeper that writes down what it is told, in order, with whether the file was there
// at that moment; a test may act at each answer as a sweep of the real keeper would.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/mutex.h"
#include "platform/cache_keeper.h"

namespace dd::testing {

class FakeCacheKeeper final : public platform::CacheKeeper {
 public:
  struct Event {
    std::string what;  // "answered", "begin", "end", "removed"
    std::filesystem::path file;
    bool existed = false;

    bool operator==(const Event&) const = default;
  };

  // Runs inside noteAnswered, after the event is written down.
  void onAnswered(std::function<void(const std::filesystem::path&)> hook) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    onAnswered_ = std::move(hook);
  }
  std::vector<Event> events() const EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return events_;
  }

  void noteAnswered(const std::filesystem::path& file) override EXCLUDES(mutex_) {
    std::function<void(const std::filesystem::path&)> hook;
    {
      base::MutexLock lock(mutex_);
      record("answered", file);
      hook = onAnswered_;
    }
    if (hook) hook(file);
  }
  void beginWriting(const std::filesystem::path& file) override EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    record("begin", file);
  }
  void endWriting(const std::filesystem::path& file) override EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    record("end", file);
  }
  void noteRemoved(const std::filesystem::path& file) override EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    record("removed", file);
  }

 private:
  void record(std::string what, const std::filesystem::path& file) REQUIRES(mutex_) {
    std::error_code ignored;
    events_.push_back({std::move(what), file, std::filesystem::exists(file, ignored)});
  }

  mutable base::Mutex mutex_;
  std::vector<Event> events_ GUARDED_BY(mutex_);
  std::function<void(const std::filesystem::path&)> onAnswered_ GUARDED_BY(mutex_);
};

}  // namespace dd::testing
