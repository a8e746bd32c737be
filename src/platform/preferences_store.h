// A persistent store of typed entries under text keys (the user defaults).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dd::platform {

// An integer or double entry of a write that stores several at once.
struct NumberEntry {
  std::string_view key;
  std::variant<std::int64_t, double> value;
};

// How integer() reads a double entry, for every store alike: truncated toward zero, clamped to
// the int64 range, 0 for NaN.
inline std::int64_t truncatedToInteger(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 exactly: the first double above the int64 range.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Each entry keeps its kind (string array, bytes, integer, double) until it is replaced, also
// across restarts. A write is visible to every later read. All calls are thread-safe.
class PreferencesStore {
 public:
  PreferencesStore() = default;
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;
  virtual ~PreferencesStore() = default;

  // The entry when it is an array of strings; nothing when absent or of another kind.
  virtual std::optional<std::vector<std::string>> stringArray(std::string_view key) const = 0;
  // The entry when it holds bytes; nothing when absent or of another kind.
  virtual std::optional<std::string> data(std::string_view key) const = 0;
  // The entry as an integer: an integer as stored, a double truncated toward zero (clamped to
  // the int64 range, 0 when not a number); 0 when absent or of another kind.
  virtual std::int64_t integer(std::string_view key) const = 0;
  // The entry as a double: a double as stored, an integer converted; 0.0 when absent or of
  // another kind.
  virtual double doubleValue(std::string_view key) const = 0;
  // False while the store cannot be read at all: every read then gives nothing, whatever the
  // store holds, so a value read then must not become the base of a write.
  virtual bool readable() const { return true; }

  // Each replaces any earlier value of any kind. False when the value could not be made
  // durable; the earlier value then stays.
  virtual bool setStringArray(std::string_view key, const std::vector<std::string>& value) = 0;
  virtual bool setData(std::string_view key, std::string_view bytes) = 0;
  virtual bool setInteger(std::string_view key, std::int64_t value) = 0;
  virtual bool setDouble(std::string_view key, double value) = 0;
  // Stores every entry, each replacing any earlier value, in one write: after a crash either
  // all of them are there or none. False when that write could not be made durable; then
  // nothing changed.
  virtual bool setNumbers(const std::vector<NumberEntry>& entries) = 0;
};

}  // namespace dd::platform
