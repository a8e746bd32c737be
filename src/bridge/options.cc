/*
 * Copies a list option out of a call's option map, all or nothing.
 */
#include "bridge/options.h"

namespace dd::bridge {

std::optional<std::vector<std::string>> optionStringList(const PluginCall& call,
                                                         std::string_view key) {
  const Json& options = call.optionMap();
  auto it = options.find(key);
  if (it == options.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(it->size());
  for (const Json& element : *it) {
    // Strings already copied are dropped here: ["a", 1] gives nothing, while [] gives an empty
    // list.
    if (!element.is_string()) return std::nullopt;
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

}  // namespace dd::bridge
