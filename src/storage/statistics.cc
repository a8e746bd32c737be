#include "storage/statistics.h"

#include <cmath>
#include <limits>

#include "base/check.h"

namespace dd::storage {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

double finiteOrZero(std::optional<double> value) {
  return value && std::isfinite(*value) ? *value : 0.0;
}

}  // namespace

std::int64_t saturatingTruncate(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the range; -2^63 is exactly the lowest value.
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

bridge::Json Statistics::readStatsUnlocked() const {
  DD_DCHECK(storeQueue_.isCurrent());
  const std::int64_t removedFiles = preferences_->integer(kRemovedFilesKey);
  const double removedBytes = preferences_->doubleValue(kRemovedBytesKey);
  const double cacheBytes = preferences_->doubleValue(kCacheBytesKey);
  const std::int64_t cacheRuns = preferences_->integer(kCacheRunsKey);
  const std::int64_t swipes = preferences_->integer(kSwipesKey);
  const std::int64_t kept = preferences_->integer(kKeptKey);
  return bridge::Json{{"removedFiles", removedFiles},
                      {"removedBytes", saturatingTruncate(removedBytes)},
                      {"swipes", swipes},
                      {"kept", kept},
                      {"cacheBytes", saturatingTruncate(cacheBytes)},
                      {"cacheRuns", cacheRuns}};
}

void Statistics::getStats(const bridge::CallPtr& call) {
  storeQueue_.post([this, call] { call->resolve(readStatsUnlocked()); });
}

bool Statistics::seenBefore(const std::string& id) {
  DD_DCHECK(storeQueue_.isCurrent());
  if (!idsLoaded_) {
    // While the store cannot be read, the ids stay unloaded: an empty list written then would
    // forget every id of the earlier runs.
    if (!preferences_->readable()) return false;
    idsLoaded_ = true;
    std::vector<std::string> stored =
        preferences_->stringArray(kRecentIdsKey).value_or(std::vector<std::string>{});
    for (auto& entry : stored) {
      if (recentIdSet_.insert(entry).second) recentIds_.push_back(std::move(entry));
    }
  }
  if (recentIdSet_.contains(id)) return true;
  recentIds_.push_back(id);
  recentIdSet_.insert(id);
  while (recentIds_.size() > kRecentIdCount) {
    recentIdSet_.erase(recentIds_.front());
    recentIds_.pop_front();
  }
  preferences_->setStringArray(kRecentIdsKey, {recentIds_.begin(), recentIds_.end()});
  return false;
}

void Statistics::addStats(const bridge::CallPtr& call) {
  std::optional<std::string> id = call->optionText("id");
  if (id && (id->empty() || id->size() > kMaxIdLength)) id.reset();
  const std::int64_t removedFiles =
      saturatingTruncate(finiteOrZero(call->optionDouble("removedFiles")));
  const double removedBytes = finiteOrZero(call->optionDouble("removedBytes"));
  const std::int64_t swipes = saturatingTruncate(finiteOrZero(call->optionDouble("swipes")));
  const std::int64_t kept = saturatingTruncate(finiteOrZero(call->optionDouble("kept")));
  storeQueue_.post([this, call, id = std::move(id), removedFiles, removedBytes, swipes, kept] {
    // The id is written before the totals: should the program stop between the two writes, a
    // delta is lost once rather than counted twice.
    if (id && seenBefore(*id)) {
      call->resolve(readStatsUnlocked());
      return;
    }
    auto& store = *preferences_;
    const std::int64_t files = saturatingAdd(store.integer(kRemovedFilesKey), removedFiles);
    const double bytes = store.doubleValue(kRemovedBytesKey) + removedBytes;
    const std::int64_t swipeTotal = saturatingAdd(store.integer(kSwipesKey), swipes);
    const std::int64_t keptTotal = saturatingAdd(store.integer(kKeptKey), kept);
    // One write for the four totals, so that a crash never leaves some of them updated.
    store.setNumbers({
        {kRemovedFilesKey, std::max<std::int64_t>(files, 0)},
        // Written as 0.0 also when the sum is not a number: NaN fails the comparison.
        {kRemovedBytesKey, bytes >= 0.0 ? bytes : 0.0},
        {kSwipesKey, std::max<std::int64_t>(swipeTotal, 0)},
        {kKeptKey, std::max<std::int64_t>(keptTotal, 0)},
    });
    call->resolve(readStatsUnlocked());
  });
}

}  // namespace dd::storage
