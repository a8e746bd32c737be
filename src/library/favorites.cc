/*
 * Writes and reads the favorite mark through the photo library. Writing looks the assets up first,
 * then hands the library a change block and a completion, and the call is resolved from the
 * completion; the early exits and the reading method resolve it directly.
 */
#include "library/favorites.h"

#include <string>
#include <vector>

#include "library/asset_identity.h"
#include "library/identifier_list.h"

namespace dd::library {

using bridge::Json;

Favorites::Favorites(std::shared_ptr<platform::PhotoLibrary> library)
    : library_(std::move(library)) {}

void Favorites::setFavorite(const bridge::CallPtr& call) const {
  const std::vector<std::string> identifiers = identifiersForUris(readUriList(*call));
  const bool value = call->optionBool("value").value_or(true);
  if (identifiers.empty()) {
    call->resolve(Json{{"ok", true}});
    return;
  }
  platform::AssetFetchResultPtr assets = fetchAssetsByIdentifiers(*library_, identifiers);
  if (!assets || assets->count() < 1) {
    call->resolve(Json{{"ok", false}});
    return;
  }
  // Both blocks capture by value, since they may run after this method has returned: the first
  // keeps the fetch result, the second the call.
  library_->performChanges(
      [assets, value](platform::ChangeRequests& requests) {
        assets->enumerateObjects([&requests, value](const platform::Asset& asset, std::size_t) {
          requests.setFavorite(asset, value);
        });
      },
      [call](bool success, const std::string&) {
        call->resolve(Json{{"ok", success}});
      });
}

void Favorites::isFavorite(const bridge::CallPtr& call) const {
  const std::optional<std::string> uri = call->optionText("uri");
  bool favorite = false;
  if (uri && !uri->empty()) {
    if (auto asset = fetchAssetByIdentifier(*library_, localIdentifierFromUri(*uri))) {
      favorite = asset->isFavorite;
    }
  }
  call->resolve(Json{{"favorite", favorite}});
}

}  // namespace dd::library
