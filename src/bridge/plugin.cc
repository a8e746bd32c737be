/*
 * Builds a plugin linked to its bridge weakly, without keeping that bridge alive.
 */
#include "bridge/plugin.h"

namespace dd::bridge {

Plugin::Plugin(std::weak_ptr<Bridge> bridge, std::string pluginId, std::string pluginName)
    : bridge_(std::move(bridge)),
      pluginId_(std::move(pluginId)),
      pluginName_(std::move(pluginName)) {}

}  // namespace dd::bridge
