/*
 * Converts between asset URIs and library identifiers, fetches assets by identifier, and picks the
 * one resource that represents an asset. The single fetch goes through the list fetch and takes
 * its first object. Both resource choosers share one index search, which needs a list that is not
 * empty, so each tests for that before calling it.
 */
#include "library/asset_identity.h"

#include <algorithm>

#include "bridge/options.h"

namespace dd::library {

std::string uriForLocalIdentifier(std::string_view localIdentifier) {
  std::string uri(kAssetUriPrefix);
  uri.append(localIdentifier);
  return uri;
}

std::string localIdentifierFromUri(std::string_view uri) {
  if (uri.substr(0, kAssetUriPrefix.size()) == kAssetUriPrefix) {
    uri.remove_prefix(kAssetUriPrefix.size());
  }
  return std::string(uri);
}

std::vector<std::string> readUriList(const bridge::PluginCall& call) {
  return bridge::optionStringList(call, "uris").value_or(std::vector<std::string>{});
}

platform::AssetFetchResultPtr fetchAssetsByIdentifiers(
    platform::PhotoLibrary& library, const std::vector<std::string>& localIdentifiers) {
  return library.fetchAssetsWithLocalIdentifiers(localIdentifiers);
}

std::optional<platform::Asset> fetchAssetByIdentifier(platform::PhotoLibrary& library,
                                                      const std::string& localIdentifier) {
  platform::AssetFetchResultPtr result = fetchAssetsByIdentifiers(library, {localIdentifier});
  // A null result is answered like an asset that was not found.
  if (!result) return std::nullopt;
  return result->firstObject();
}

namespace {

// Where in a list that is not empty the resource that stands for the asset is.
std::size_t primaryIndex(const platform::Asset& asset,
                         const std::vector<platform::AssetResource>& resources) {
  namespace rt = platform::resource_type;
  // Every media type other than video, unknown ones included, takes the photo preferences.
  const bool video = asset.mediaType == platform::media_type::kVideo;
  static constexpr int kVideoPreference[] = {rt::kFullSizeVideo, rt::kVideo};
  static constexpr int kPhotoPreference[] = {rt::kFullSizePhoto, rt::kPhoto};
  // The preferred type is the outer loop, so rank beats position: for a video whose resources are
  // photo, video, full-size video, the answer is index 2, not 1. Both arrays must keep the same
  // length, or the conditional no longer yields an array to loop over.
  for (int wanted : video ? kVideoPreference : kPhotoPreference) {
    auto found = std::find_if(resources.begin(), resources.end(),
                              [wanted](const auto& r) { return r.type == wanted; });
    if (found != resources.end()) return static_cast<std::size_t>(found - resources.begin());
  }
  // No preferred type is present, so the first resource stands in; this index is valid only
  // because callers have ruled out an empty list.
  return 0;
}

}  // namespace

std::optional<platform::AssetResource> choosePrimaryResource(
    const platform::Asset& asset, const std::vector<platform::AssetResource>& resources) {
  if (resources.empty()) return std::nullopt;
  // Returns a copy, since the list belongs to the caller.
  return resources[primaryIndex(asset, resources)];
}

std::optional<platform::AssetResource> primaryResource(platform::PhotoLibrary& library,
                                                       const platform::Asset& asset) {
  // The list is ours: the chosen resource leaves it rather than being copied (a scan asks
  // for every asset's).
  std::vector<platform::AssetResource> resources = library.assetResources(asset);
  if (resources.empty()) return std::nullopt;
  return std::move(resources[primaryIndex(asset, resources)]);
}

}  // namespace dd::library
