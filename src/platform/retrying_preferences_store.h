// A preferences store that never forgets a write it could not make.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "platform/preferences_store.h"

namespace dd::platform {

// Wraps the durable store. A write the inner store refuses (a full disk, a file that cannot be
// opened, a read-only folder) is kept in memory, so that every later read in this run sees it,
// and each later write first tries again to write every entry kept so far. The first write that
// fails and the first retry that succeeds each send one line to `report` (standard error by
// default); nothing is said in between, so a failing disk does not flood the terminal.
//
// While the inner store cannot be read at all, its reads give nothing although it may hold
// values, and a write of a key read then is built on that nothing (a total added to 0). Such a
// write is never put over what the store holds: once it can be read again, a number is added
// to the stored one (what was read was 0, so the written value is what this run added), and
// any other value is dropped, so that reads see the stored one again; one line says so.
//
// Writes return true once the value is durable, false while it is only kept in memory. Thread-
// safe: one mutex orders the writes, as the inner store would.
class RetryingPreferencesStore final : public PreferencesStore {
 public:
  using Report = std::function<void(const std::string& line)>;

  explicit RetryingPreferencesStore(std::shared_ptr<PreferencesStore> inner,
                                    Report report = nullptr);

  // The number of entries kept in memory because they could not be written yet.
  std::size_t pendingCount() const;

  std::optional<std::vector<std::string>> stringArray(std::string_view key) const override;
  std::optional<std::string> data(std::string_view key) const override;
  std::int64_t integer(std::string_view key) const override;
  double doubleValue(std::string_view key) const override;

  bool setStringArray(std::string_view key, const std::vector<std::string>& value) override;
  bool setData(std::string_view key, std::string_view bytes) override;
  bool setInteger(std::string_view key, std::int64_t value) override;
  bool setDouble(std::string_view key, double value) override;
  bool setNumbers(const std::vector<NumberEntry>& entries) override;

 private:
  struct Bytes {
    std::string bytes;
  };
  using Value = std::variant<std::vector<std::string>, Bytes, std::int64_t, double>;

  // The pending value of `key`, if any. Notes a key read while the inner store is unreadable.
  const Value* pendingValue(std::string_view key) const REQUIRES(mutex_);
  // Once the inner store can be read again, turns the pending writes of keys read while it
  // could not into values built on what it holds (see the class comment).
  void rebaseBlindWrites() const REQUIRES(mutex_);
  // Writes every pending entry that the inner store now takes; true when none is left.
  bool flushPending() REQUIRES(mutex_);
  bool writeInner(const std::string& key, const Value& value);
  using Entries = std::vector<std::pair<std::string, Value>>;
  // One write of new values under `keys`: the pending entries first, then `write` itself. Only
  // when that fails does `keep()` make the copies to hold in memory, so that a write that
  // succeeds copies nothing, however large its value.
  bool store(const std::vector<std::string_view>& keys, const std::function<bool()>& write,
             const std::function<Entries()>& keep) EXCLUDES(mutex_);
  void noteOutcome() REQUIRES(mutex_);

  const std::shared_ptr<PreferencesStore> inner_;
  const Report report_;
  mutable base::Mutex mutex_;
  // Mutable: reads rebase them (rebaseBlindWrites).
  mutable std::map<std::string, Value, std::less<>> pending_ GUARDED_BY(mutex_);
  // Keys read while the inner store could not be read, and not written since it could.
  mutable std::set<std::string, std::less<>> readBlind_ GUARDED_BY(mutex_);
  bool reportedFailure_ GUARDED_BY(mutex_) = false;
  bool reportedRecovery_ GUARDED_BY(mutex_) = false;
};

}  // namespace dd::platform
