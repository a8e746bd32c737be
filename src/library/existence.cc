/*
 * Turns a call's URIs into local identifiers, asks the photo library for them in a single fetch
 * and resolves the call before returning. One method needs just the size of the fetch result; the
 * other matches what was found back to the URIs as they were sent.
 */
#include "library/existence.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "library/asset_identity.h"
#include "library/identifier_list.h"

namespace dd::library {

using bridge::Json;

Existence::Existence(std::shared_ptr<platform::PhotoLibrary> library)
    : library_(std::move(library)) {}

void Existence::countExisting(const bridge::CallPtr& call) const {
  const std::vector<std::string> identifiers = identifiersForUris(readUriList(*call));
  if (identifiers.empty()) {
    call->resolve(Json{{"alive", std::int64_t{0}}});
    return;
  }
  platform::AssetFetchResultPtr found = fetchAssetsByIdentifiers(*library_, identifiers);
  const auto alive = static_cast<std::int64_t>(found ? found->count() : 0);
  call->resolve(Json{{"alive", alive}});
}

void Existence::inspect(const bridge::CallPtr& call) const {
  const std::vector<std::string> uris = readUriList(*call);
  platform::AssetFetchResultPtr found =
      fetchAssetsByIdentifiers(*library_, identifiersForUris(uris));
  // The answer goes by URI and not by fetch order, so the found identifiers go into a set; without
  // a fetch result it stays empty and every URI is answered false.
  std::unordered_set<std::string> present;
  if (found) {
    found->enumerateObjects([&present](const platform::Asset& asset, std::size_t) {
      present.insert(asset.localIdentifier);
    });
  }
  Json items = Json::array();
  for (const auto& uri : uris) {
    items.push_back(Json{{"uri", uri}, {"exists", present.count(localIdentifierFromUri(uri)) > 0}});
  }
  Json answer = Json::object();
  answer["items"] = std::move(items);
  call->resolve(std::move(answer));
}

}  // namespace dd::library
