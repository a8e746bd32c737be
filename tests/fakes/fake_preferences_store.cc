/*
 * Keeps typed preference values in one map under one mutex. The typed getters copy a value out
 * through entry() and then look for the type they want, with the lock already released. Single
 * writes go through set(), while setNumbers takes the lock itself to store a batch in one step.
 */
#include "fakes/fake_preferences_store.h"

#include <cmath>
#include <limits>

namespace dd::testing {

std::optional<FakePreferencesStore::Value> FakePreferencesStore::entry(std::string_view key) const {
  base::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakePreferencesStore::writeCount() const {
  base::MutexLock lock(mutex_);
  return writes_;
}

std::optional<std::vector<std::string>> FakePreferencesStore::stringArray(
    std::string_view key) const {
  auto value = entry(key);
  if (!value) return std::nullopt;
  // A value of another type reads as absent: an integer stored under this key gives std::nullopt.
  if (auto* array = std::get_if<std::vector<std::string>>(&*value)) return *array;
  return std::nullopt;
}

std::optional<std::string> FakePreferencesStore::data(std::string_view key) const {
  auto value = entry(key);
  if (!value) return std::nullopt;
  if (auto* bytes = std::get_if<std::string>(&*value)) return *bytes;
  return std::nullopt;
}

std::int64_t FakePreferencesStore::integer(std::string_view key) const {
  auto value = entry(key);
  if (!value) return 0;
  if (auto* number = std::get_if<std::int64_t>(&*value)) return *number;
  // Numbers cross between the two types, so a stored double still answers here. Bytes or a string
  // array give 0, like a missing key.
  if (auto* real = std::get_if<double>(&*value)) return platform::truncatedToInteger(*real);
  return 0;
}

double FakePreferencesStore::doubleValue(std::string_view key) const {
  auto value = entry(key);
  if (!value) return 0.0;
  if (auto* real = std::get_if<double>(&*value)) return *real;
  // Above 2^53 a double cannot hold every integer, so a large value may come back rounded.
  if (auto* number = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*number);
  return 0.0;
}

bool FakePreferencesStore::set(std::string_view key, Value value) {
  base::MutexLock lock(mutex_);
  entries_.insert_or_assign(std::string(key), std::move(value));
  // Counts calls, not changes: storing an equal value again still adds one.
  ++writes_;
  return true;
}

bool FakePreferencesStore::setStringArray(std::string_view key,
                                          const std::vector<std::string>& value) {
  return set(key, value);
}

bool FakePreferencesStore::setData(std::string_view key, std::string_view bytes) {
  return set(key, std::string(bytes));
}

bool FakePreferencesStore::setInteger(std::string_view key, std::int64_t value) {
  return set(key, value);
}

bool FakePreferencesStore::setDouble(std::string_view key, double value) { return set(key, value); }

bool FakePreferencesStore::setNumbers(const std::vector<platform::NumberEntry>& entries) {
  // Held over the whole loop, so no reader sees half a batch. A key listed twice keeps its last
  // value.
  base::MutexLock lock(mutex_);
  for (const auto& entry : entries) {
    if (std::holds_alternative<std::int64_t>(entry.value)) {
      entries_.insert_or_assign(std::string(entry.key), std::get<std::int64_t>(entry.value));
    } else {
      entries_.insert_or_assign(std::string(entry.key), std::get<double>(entry.value));
    }
  }
  // One for the batch: three entries add 1, and so does an empty list.
  ++writes_;
  return true;
}

}  // namespace dd::testing
