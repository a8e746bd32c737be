// A result map written straight into JSON text, for answers too large to build as a tree
// first (a tree of small maps costs several times its text in allocations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plugin_call.h"

namespace dd::bridge {

// Appends `text` to `out` as a JSON string, quotes included, escaped as nlohmann escapes it
// (invalid UTF-8 replaced).
void appendJsonString(std::string& out, std::string_view text);

// Appends compact JSON to a growing buffer. The text is byte for byte what
// `Json::dump(-1, ' ', false, Json::error_handler_t::replace)` gives for the same values, so
// a written answer reads exactly like one built as a tree; in particular an object's keys
// must come in the order nlohmann keeps them (ascending byte order, each once), which
// checked builds verify.
class JsonWriter {
 public:
  JsonWriter() = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  std::size_t size() const { return text_.size(); }
  std::size_t capacity() const { return text_.capacity(); }

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The next value is this key's, in the object that is open.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t number);
  JsonWriter& unsignedInteger(std::uint64_t number);
  JsonWriter& boolean(bool value);
  // Doubles as nlohmann writes them (shortest round trip, "1.0", NaN and infinities as null).
  JsonWriter& number(double value);
  JsonWriter& null();
  // Any value built as a tree, written in place.
  JsonWriter& json(const Json& value);

  // The text of one complete value (everything opened has been closed).
  JsonText finish() &&;

 private:
  struct Level {
    bool object = false;
    bool empty = true;
#if defined(DEDODURUR_DCHECKS)
    std::string lastKey;
#endif
  };

  // Separates this value from the one before it in the open array.
  void beforeValue();

  std::string text_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace dd::bridge
