// Running totals the web layer reports and reads, as six preferences entries.
#pragma once

#include <cstdint>
#include <memory>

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
  void addStats(const bridge::CallPtr& call);

  // The answer of both methods. storeQueue only.
  bridge::Json readStatsUnlocked() const;

 private:
  const std::shared_ptr<platform::PreferencesStore> preferences_;
  dispatch::SerialQueue& storeQueue_;
};

}  // namespace dd::storage
