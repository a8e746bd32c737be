// The cache folders held together to one budget of bytes, least recently used files going
// first. The order of use lives in memory and, across restarts, in a small index file beside
// the folders; a file the index does not know (the index lost or damaged, a file made while
// the program was not running) takes its place by its modification time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "dispatch/timer.h"
#include "dispatch/worker_pool.h"
#include "platform/cache_keeper.h"

namespace dd::platform::linux_desktop {

// The budget is at most this, and 5% of the disk's size when that is less: a cache must not
// crowd out a small disk's photos.
inline constexpr std::uintmax_t kLargestDefaultCacheBudget = std::uintmax_t{2} << 30;
inline constexpr std::uintmax_t kDefaultCacheBudgetPercentOfDisk = 5;
// A sweep takes the folders down to this many percent of the budget, so that the next new file
// does not start another one at once.
inline constexpr std::uintmax_t kSweepTargetPercent = 90;
// Changes reach the index file this long after the first one not yet written, in one write.
inline constexpr std::chrono::milliseconds kIndexWriteDelay = std::chrono::seconds(10);

// The default budget for a disk of `diskTotalBytes` (unknown: nothing).
std::uintmax_t defaultCacheBudget(std::optional<std::int64_t> diskTotalBytes);

struct FolderCacheKeeperOptions {
  // Kept together; no two with the same name.
  std::vector<std::filesystem::path> folders;
  std::filesystem::path indexFile;
  std::uintmax_t budgetBytes = kLargestDefaultCacheBudget;
  std::shared_ptr<const base::Clock> clock = std::make_shared<base::SystemClock>();
  std::chrono::milliseconds indexWriteDelay = kIndexWriteDelay;
};

class FolderCacheKeeper final : public CacheKeeper {
 public:
  // Posts the reading of the index and of the folders, and a first sweep, on its own queue.
  explicit FolderCacheKeeper(FolderCacheKeeperOptions options);
  // Finishes the queued work and writes the index when it changed.
  ~FolderCacheKeeper() override;

  void noteAnswered(const std::filesystem::path& file) override EXCLUDES(mutex_);
  void beginWriting(const std::filesystem::path& file) override EXCLUDES(mutex_);
  void endWriting(const std::filesystem::path& file) override EXCLUDES(mutex_);
  void noteRemoved(const std::filesystem::path& file) override;

  // Blocks until the queued work is done. Tests and benchmarks only.
  void waitUntilIdleForTesting();
  struct Usage {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
  };
  // What the keeper counts, and the files it keeps, least recently used first. Call only once
  // idle. Tests and benchmarks only.
  Usage usageForTesting() const;
  std::vector<std::filesystem::path> orderForTesting() const;

 private:
  struct Entry {
    std::string path;
    std::size_t folder = 0;  // in options_.folders
    std::int64_t usedSeconds = 0;
    std::uintmax_t size = 0;
  };
  using Order = std::list<Entry>;
  struct Pin {
    int writers = 0;
    std::chrono::system_clock::time_point until;
  };
  // What callers told, in their order, for the queue to work off in one task.
  struct Note {
    enum class Kind { kAnswered, kWritten, kRemoved };
    Kind kind = Kind::kAnswered;
    std::string path;
    std::int64_t usedSeconds = 0;
  };

  // Queues `note`, and the task that works the notes off when none is queued yet.
  void add(Note note) EXCLUDES(mutex_);

  // On queue_ only.
  void load();
  void workOffNotes() EXCLUDES(mutex_);
  void touch(const std::string& path, std::int64_t usedSeconds, bool written);
  void forget(const std::string& path);
  void erase(Order::iterator entry);
  void sweepIfOver();
  void dropExpiredPins();
  void scheduleIndexWrite() EXCLUDES(mutex_);
  void writeIndex();
  std::optional<std::size_t> folderOf(const std::string& path) const;

  void pinFor(const std::string& path, std::chrono::system_clock::time_point until)
      REQUIRES(mutex_);

  const FolderCacheKeeperOptions options_;
  // Touched only on queue_ (checked in debug builds): the order of use, oldest first, its
  // lookup by path (views into the entries, which a list never moves) and the sum of sizes.
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> byPath_;
  std::uintmax_t total_ = 0;
  bool indexChanged_ = false;
  std::size_t pinsPruneAt_ = 0;

  // The files that must stay: written now, or answered within the window. Guarded, since
  // callers pin on their own threads before they test for the file; a sweep decides and
  // removes under the same lock, so a file is either gone before its pin or kept.
  mutable base::Mutex mutex_;
  std::unordered_map<std::string, Pin> pins_ GUARDED_BY(mutex_);
  // A burst of answers (a page of thumbnails) costs the calling threads one task, not one each.
  std::vector<Note> notes_ GUARDED_BY(mutex_);
  dispatch::TimerId indexTimer_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;

  // Last: it goes first, running what is queued while the rest is still there.
  dispatch::SerialQueue queue_;
};

}  // namespace dd::platform::linux_desktop
