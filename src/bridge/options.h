// Option conventions shared by the plugin's methods.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plugin_call.h"

namespace dd::bridge {

// The value under `key` when it is an array all of whose elements are strings; nothing
// otherwise. One element of another kind makes the whole option absent: no
// element-by-element filtering.
std::optional<std::vector<std::string>> optionStringList(const PluginCall& call,
                                                         std::string_view key);

}  // namespace dd::bridge
