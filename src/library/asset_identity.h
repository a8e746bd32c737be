// How the web layer names assets (URIs), and the lookups every URI-taking method shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plugin_call.h"
#include "platform/photo_library.h"

namespace dd::library {

inline constexpr std::string_view kAssetUriPrefix = "ph://";

// "ph://" followed by the identifier, character for character.
std::string uriForLocalIdentifier(std::string_view localIdentifier);

// Drops one leading "ph://" (exact case); any other string is taken as an identifier as it
// stands. Nothing is trimmed, decoded or validated.
std::string localIdentifierFromUri(std::string_view uri);

// The strings of the option "uris", in order with duplicates; empty unless it is an array of
// strings as a whole.
std::vector<std::string> readUriList(const bridge::PluginCall& call);

// One fetch by the whole list, no options. Unknown identifiers are absent; never fails.
platform::AssetFetchResultPtr fetchAssetsByIdentifiers(
    platform::PhotoLibrary& library, const std::vector<std::string>& localIdentifiers);

// The asset of one identifier, or nothing.
std::optional<platform::Asset> fetchAssetByIdentifier(platform::PhotoLibrary& library,
                                                      const std::string& localIdentifier);

// The resource that stands for the asset: for a video the first full-size video, else the
// first video, else the first resource; for anything else the same with full-size photo and
// photo. Each preferred type is searched over the whole list before the next.
std::optional<platform::AssetResource> primaryResource(platform::PhotoLibrary& library,
                                                       const platform::Asset& asset);

// The same choice over resources already read.
std::optional<platform::AssetResource> choosePrimaryResource(
    const platform::Asset& asset, const std::vector<platform::AssetResource>& resources);

}  // namespace dd::library
