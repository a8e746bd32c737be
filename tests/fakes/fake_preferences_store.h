// An in-memory preferences store, and a wrapper that makes writes fail on demand.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "platform/preferences_store.h"

namespace dd::testing {

// Remembers each value together with the type it was written as, so a test can tell setInteger
// from setDouble by the alternative that entry() returns.
class FakePreferencesStore final : public platform::PreferencesStore {
 public:
  using Value =
      std::variant<std::vector<std::string>, std::string /* bytes */, std::int64_t, double>;

  std::optional<Value> entry(std::string_view key) const;
  // A setNumbers batch counts as one write, however many entries it has.
  std::size_t writeCount() const;

  std::optional<std::vector<std::string>> stringArray(std::string_view key) const override;
  std::optional<std::string> data(std::string_view key) const override;
  std::int64_t integer(std::string_view key) const override;
  double doubleValue(std::string_view key) const override;
  bool setStringArray(std::string_view key, const std::vector<std::string>& value) override;
  bool setData(std::string_view key, std::string_view bytes) override;
  bool setInteger(std::string_view key, std::int64_t value) override;
  bool setDouble(std::string_view key, double value) override;
  bool setNumbers(const std::vector<platform::NumberEntry>& entries) override;

 private:
  // Takes mutex_ itself. setNumbers already holds it and so writes to entries_ directly.
  bool set(std::string_view key, Value value);

  // Mutable so that the const getters can lock it.
  mutable base::Mutex mutex_;
  // std::less<> lets find() compare a string_view with the keys without building a std::string
  // first.
  std::map<std::string, Value, std::less<>> entries_ GUARDED_BY(mutex_);
  std::size_t writes_ GUARDED_BY(mutex_) = 0;
};

// Passes everything to `inner`, except that writes fail (and change nothing) while
// failWrites is set, and reads give nothing while unreadable is set.
class FailingPreferencesStore final : public platform::PreferencesStore {
 public:
  // The inner store is shared, so a test that keeps its own pointer can fill or check it past both
  // switches.
  explicit FailingPreferencesStore(std::shared_ptr<platform::PreferencesStore> inner)
      : inner_(std::move(inner)) {}
  // The two switches are independent: with only this one set, reads still answer what was stored
  // before.
  void setFailWrites(bool fail) { failWrites_ = fail; }
  void setUnreadable(bool unreadable) { unreadable_ = unreadable; }

  std::optional<std::vector<std::string>> stringArray(std::string_view key) const override {
    if (unreadable_) return std::nullopt;
    return inner_->stringArray(key);
  }
  std::optional<std::string> data(std::string_view key) const override {
    if (unreadable_) return std::nullopt;
    return inner_->data(key);
  }
  std::int64_t integer(std::string_view key) const override {
    // The same 0 that FakePreferencesStore gives for a missing key; readable() is what tells the
    // two cases apart.
    return unreadable_ ? 0 : inner_->integer(key);
  }
  double doubleValue(std::string_view key) const override {
    return unreadable_ ? 0.0 : inner_->doubleValue(key);
  }
  bool readable() const override { return !unreadable_; }
  bool setStringArray(std::string_view key, const std::vector<std::string>& value) override {
    // The && stops before the inner store is called, so a failed write does not raise its write
    // count either.
    return !failWrites_ && inner_->setStringArray(key, value);
  }
  bool setData(std::string_view key, std::string_view bytes) override {
    return !failWrites_ && inner_->setData(key, bytes);
  }
  bool setInteger(std::string_view key, std::int64_t value) override {
    return !failWrites_ && inner_->setInteger(key, value);
  }
  bool setDouble(std::string_view key, double value) override {
    return !failWrites_ && inner_->setDouble(key, value);
  }
  bool setNumbers(const std::vector<platform::NumberEntry>& entries) override {
    return !failWrites_ && inner_->setNumbers(entries);
  }

 private:
  const std::shared_ptr<platform::PreferencesStore> inner_;
  // Atomic, so a test can flip the switches while another thread uses the store. A call that has
  // already passed its check still goes through.
  std::atomic<bool> failWrites_{false};
  std::atomic<bool> unreadable_{false};
};

}  // namespace dd::testing
