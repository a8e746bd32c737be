/*
 * Deletes the assets a call names, in one library change. The call passes three gates first, for a
 * restore request, an empty list and a lookup that finds nothing, and each resolves it without a
 * change; past them, only the completion does.
 */
#include "library/removal.h"

#include <cstdint>
#include <string>
#include <vector>

#include "library/asset_identity.h"
#include "library/identifier_list.h"

namespace dd::library {

using bridge::Json;

namespace {

Json nothingDone() { return Json{{"ok", true}, {"done", std::int64_t{0}}}; }

}  // namespace

Removal::Removal(std::shared_ptr<platform::PhotoLibrary> library) : library_(std::move(library)) {}

void Removal::remove(const bridge::CallPtr& call) const {
  // Checked before the URIs are read, so a restore request can never reach the deletion below.
  if (call->optionBool("restore").value_or(false)) {
    call->resolve(Json{{"ok", false}, {"unsupported", true}});
    return;
  }
  const std::vector<std::string> identifiers = identifiersForUris(readUriList(*call));
  if (identifiers.empty()) {
    call->resolve(nothingDone());
    return;
  }
  platform::AssetFetchResultPtr assets = fetchAssetsByIdentifiers(*library_, identifiers);
  if (!assets || assets->count() < 1) {
    call->resolve(nothingDone());
    return;
  }
  // The completion keeps the fetch result: a lazily read one must outlive the change that
  // names its assets.
  library_->performChanges(
      [assets](platform::ChangeRequests& requests) { requests.deleteAssets(*assets); },
      [assets, call](bool success, const std::string&) {
        // Counts the assets found, not the URIs sent: five URIs that name three assets give 3, and
        // a failed change gives 0.
        const auto done = success ? static_cast<std::int64_t>(assets->count()) : std::int64_t{0};
        call->resolve(Json{{"ok", success}, {"done", done}});
      });
}

}  // namespace dd::library
