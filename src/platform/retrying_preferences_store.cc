/*
 * Wraps another preferences store so that a value whose write fails stays readable and is tried
 * again later. Reads look in the pending entries first and ask the inner store only when the key
 * has none. A write goes through one shared path that drops older pending values for its keys,
 * retries what is left and then tries its own value, keeping it in memory on failure. Keys read
 * while the inner store was unreadable are remembered, because a value computed from such a read
 * must be combined with the stored one before it may be written. One mutex guards the pending
 * entries and these marks.
 */
#include "platform/retrying_preferences_store.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace dd::platform {
namespace {

void toStandardError(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The one entry a single-value write keeps when it fails.
template <typename Value, typename T>
std::vector<std::pair<std::string, Value>> one(std::string_view key, T&& value) {
  // The key is copied into an owned string because the entry outlives the caller's view.
  std::vector<std::pair<std::string, Value>> entries;
  entries.emplace_back(std::string(key), Value(std::forward<T>(value)));
  return entries;
}

}  // namespace

// An empty report falls back to standard error, so the later calls need no check.
RetryingPreferencesStore::RetryingPreferencesStore(std::shared_ptr<PreferencesStore> inner,
                                                   Report report)
    : inner_(std::move(inner)), report_(report ? std::move(report) : Report(toStandardError)) {}

std::size_t RetryingPreferencesStore::pendingCount() const {
  base::MutexLock lock(mutex_);
  return pending_.size();
}

// Call with mutex_ held and keep holding it while using the result: the pointer leads into
// pending_, where a later write may erase the entry.
const RetryingPreferencesStore::Value* RetryingPreferencesStore::pendingValue(
    std::string_view key) const {
  // Runs before the lookup so that a number waiting as an increment is already a full total when
  // the inner store is readable again.
  rebaseBlindWrites();
  auto it = pending_.find(key);
  if (it != pending_.end()) return &it->second;
  // The caller is about to get an empty answer that says nothing about the stored value, so a
  // later write under this key must not be taken as a total.
  if (!inner_->readable()) readBlind_.emplace(key);
  return nullptr;
}

// Turns numbers built on blind reads into totals. A blind read gave 0, so the pending number is
// the change since then: with 40 stored and 3 pending, the entry becomes 43.
void RetryingPreferencesStore::rebaseBlindWrites() const {
  if (readBlind_.empty() || !inner_->readable()) return;
  std::size_t dropped = 0;
  for (const std::string& key : readBlind_) {
    auto it = pending_.find(key);
    if (it == pending_.end()) continue;
    Value& value = it->second;
    if (auto* number = std::get_if<std::int64_t>(&value)) {
      std::int64_t sum = 0;
      // A sum overflows only when both numbers have the same sign, so the sign of the pending one
      // tells which limit to clamp to.
      if (__builtin_add_overflow(inner_->integer(key), *number, &sum)) {
        sum = *number > 0 ? std::numeric_limits<std::int64_t>::max()
                          : std::numeric_limits<std::int64_t>::min();
      }
      *number = sum;
    } else if (auto* real = std::get_if<double>(&value)) {
      *real += inner_->doubleValue(key);
    } else {
      // Strings and bytes cannot be added up, so the stored value wins.
      pending_.erase(it);
      ++dropped;
    }
  }
  // The marks must go once the sums are made; a second pass over them would add the stored number
  // again.
  readBlind_.clear();
  if (dropped > 0) {
    report_("dedodurur: the preferences store can be read again; " + std::to_string(dropped) +
            " change(s) made while it could not be read are dropped for what it holds");
  }
}

std::optional<std::vector<std::string>> RetryingPreferencesStore::stringArray(
    std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (const Value* value = pendingValue(key)) {
    // A pending entry of another kind still hides the inner one, which is already replaced from
    // the caller's point of view.
    if (auto* strings = std::get_if<std::vector<std::string>>(value)) return *strings;
    return std::nullopt;
  }
  return inner_->stringArray(key);
}

std::optional<std::string> RetryingPreferencesStore::data(std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (const Value* value = pendingValue(key)) {
    if (auto* bytes = std::get_if<Bytes>(value)) return bytes->bytes;
    return std::nullopt;
  }
  return inner_->data(key);
}

std::int64_t RetryingPreferencesStore::integer(std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (const Value* value = pendingValue(key)) {
    if (auto* number = std::get_if<std::int64_t>(value)) return *number;
    if (auto* number = std::get_if<double>(value)) return truncatedToInteger(*number);
    return 0;
  }
  return inner_->integer(key);
}

double RetryingPreferencesStore::doubleValue(std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (const Value* value = pendingValue(key)) {
    if (auto* number = std::get_if<double>(value)) return *number;
    if (auto* number = std::get_if<std::int64_t>(value)) return static_cast<double>(*number);
    return 0.0;
  }
  return inner_->doubleValue(key);
}

// The alternative held by the variant picks the setter, so a retried entry keeps its kind.
bool RetryingPreferencesStore::writeInner(const std::string& key, const Value& value) {
  struct Writer {
    PreferencesStore& store;
    const std::string& key;
    bool operator()(const std::vector<std::string>& v) { return store.setStringArray(key, v); }
    bool operator()(const Bytes& v) { return store.setData(key, v.bytes); }
    bool operator()(std::int64_t v) { return store.setInteger(key, v); }
    bool operator()(double v) { return store.setDouble(key, v); }
  };
  return std::visit(Writer{*inner_, key}, value);
}

bool RetryingPreferencesStore::flushPending() {
  // Twice: a write in the first pass may be what opens the inner store again, after which
  // the entries built on blind reads are rebased and can go too.
  for (int pass = 0; pass < 2; ++pass) {
    rebaseBlindWrites();
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Still only an increment: written now, it would overwrite the stored total.
      if (readBlind_.contains(it->first)) {
        ++it;
        continue;
      }
      // Stops at the first failure; this entry and those after it stay pending for the next write.
      if (!writeInner(it->first, it->second)) return false;
      it = pending_.erase(it);
    }
  }
  return pending_.empty();
}

// Reports the first failure and the first recovery after it, not every failed write. Called with
// mutex_ held.
void RetryingPreferencesStore::noteOutcome() {
  if (!pending_.empty() && !reportedFailure_) {
    reportedFailure_ = true;
    report_(
        "dedodurur: the preferences store cannot be written; changes are kept for this run and "
        "saved once it works again");
  } else if (pending_.empty() && reportedFailure_ && !reportedRecovery_) {
    reportedRecovery_ = true;
    report_("dedodurur: the preferences store can be written again; every change is saved");
  }
}

// `write` tries the new values on the inner store; `keep` builds owned copies of them and is
// called only when they must wait in memory.
bool RetryingPreferencesStore::store(const std::vector<std::string_view>& keys,
                                     const std::function<bool()>& write,
                                     const std::function<Entries()>& keep) {
  base::MutexLock lock(mutex_);
  // The new values replace whatever was pending under their keys, so a retry never writes an
  // older value after a newer one.
  for (std::string_view key : keys) {
    auto it = pending_.find(key);
    if (it != pending_.end()) pending_.erase(it);
  }
  bool blind = false;
  // One blind key is enough to send the whole batch through the pending entries. The marks are
  // checked before flushPending(), which may clear them.
  for (std::string_view key : keys) blind = blind || readBlind_.contains(key);
  bool written = false;
  if (blind) {
    // Built on a read that gave nothing: it waits among the pending entries to be rebased.
    for (auto& [key, value] : keep()) pending_.insert_or_assign(key, std::move(value));
    written = flushPending();
  } else {
    // While older entries cannot be saved the new write is not even tried; it joins them in
    // memory.
    written = flushPending() && write();
    if (!written) {
      for (auto& [key, value] : keep()) pending_.insert_or_assign(key, std::move(value));
    }
  }
  noteOutcome();
  return written;
}

bool RetryingPreferencesStore::setStringArray(std::string_view key,
                                              const std::vector<std::string>& value) {
  return store(
      {key}, [&] { return inner_->setStringArray(key, value); },
      [&] { return one<Value>(key, value); });
}

bool RetryingPreferencesStore::setData(std::string_view key, std::string_view bytes) {
  return store(
      {key}, [&] { return inner_->setData(key, bytes); },
      [&] { return one<Value>(key, Bytes{std::string(bytes)}); });
}

bool RetryingPreferencesStore::setInteger(std::string_view key, std::int64_t value) {
  return store(
      {key}, [&] { return inner_->setInteger(key, value); },
      [&] { return one<Value>(key, value); });
}

bool RetryingPreferencesStore::setDouble(std::string_view key, double value) {
  return store(
      {key}, [&] { return inner_->setDouble(key, value); }, [&] { return one<Value>(key, value); });
}

bool RetryingPreferencesStore::setNumbers(const std::vector<NumberEntry>& entries) {
  std::vector<std::string_view> keys;
  keys.reserve(entries.size());
  for (const NumberEntry& entry : entries) keys.push_back(entry.key);
  return store(
      keys, [&] { return inner_->setNumbers(entries); },
      [&] {
        Entries values;
        values.reserve(entries.size());
        for (const NumberEntry& entry : entries) {
          // Keeps integer and double apart, so that each is retried with the setter of its own
          // kind.
          values.emplace_back(std::string(entry.key),
                              std::holds_alternative<std::int64_t>(entry.value)
                                  ? Value(std::get<std::int64_t>(entry.value))
                                  : Value(std::get<double>(entry.value)));
        }
        return values;
      });
}

}  // namespace dd::platform
