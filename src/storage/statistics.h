// Running totals the web layer reports and reads, as six preferences entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/preferences_store.h"

namespace dd::storage {

inline constexpr const char* kRemovedFilesKey = "junk_stats_removedFiles";
inline constexpr const char* kRemovedBytesKey = "junk_stats_removedBytes";
inline constexpr const char* kSwipesKey = "junk_stats_swipes";
inline constexpr const char* kKeptKey = "junk_stats_kept";
inline constexpr const char* kCacheBytesKey = "junk_stats_cacheBytes";
inline constexpr const char* kCacheRunsKey = "junk_stats_cacheRuns";
// The ids of the latest deltas, oldest first, so that a delta sent again is not added again.
inline constexpr const char* kRecentIdsKey = "junk_stats_recentIds";
// How many delta ids are remembered: far more than a page ever has waiting to be resent.
inline constexpr std::size_t kRecentIdCount = 1000;
// Longer ids are taken as absent, so that the remembered list stays small.
inline constexpr std::size_t kMaxIdLength = 128;

// A double truncated toward zero, at the nearest int64 limit when outside the range, 0 for NaN.
std::int64_t saturatingTruncate(double value);
// a + b, at the nearest int64 limit instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

class Statistics {
 public:
  Statistics(std::shared_ptr<platform::PreferencesStore> preferences,
             dispatch::SerialQueue& storeQueue)
      : preferences_(std::move(preferences)), storeQueue_(storeQueue) {}
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // The six totals. storeQueue.
  void getStats(const bridge::CallPtr& call);
  // Adds the deltas "removedFiles", "removedBytes", "swipes", "kept" (numbers; anything else,
  // or a number that is not finite, counts 0), never letting a total fall below zero, and
  // answers the totals after the update. One work item on storeQueue, so no update is lost.
  // With "id" (a non-empty text of at most kMaxIdLength characters; any other value is taken
  // as absent) a delta whose id is among the last kRecentIdCount ones, also of an earlier run,
  // adds nothing: the answer is then the current totals.
  void addStats(const bridge::CallPtr& call);

  // The answer of both methods. storeQueue only.
  bridge::Json readStatsUnlocked() const;

 private:
  const std::shared_ptr<platform::PreferencesStore> preferences_;
  dispatch::SerialQueue& storeQueue_;

  // True when `id` was seen before; otherwise remembers it, in memory and in the store, and
  // forgets the oldest past kRecentIdCount. storeQueue only.
  bool seenBefore(const std::string& id);

  // Read from the store on the first delta with an id. storeQueue only.
  bool idsLoaded_ = false;
  std::deque<std::string> recentIds_;
  std::unordered_set<std::string> recentIdSet_;
};

}  // namespace dd::storage
