// The photo library: access, fetches, resources and changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/photo_types.h"
#include "platform/view_controller.h"

namespace dd::platform {

enum class SortKey { kCreationDate };

struct SortDescriptor {
  SortKey key = SortKey::kCreationDate;
  bool ascending = true;
};

// What a fetch of all assets selects and how it orders them. Filters are structured, never
// predicate text, so no caller's input can change what a fetch means.
struct FetchOptions {
  std::vector<SortDescriptor> sortDescriptors;
  // When present, only assets whose media type is one of these.
  std::optional<std::vector<int>> mediaTypes;
};

// The body of one library change: the requests made here take effect together when the
// change succeeds, and not at all when it fails.
class ChangeRequests {
 public:
  ChangeRequests() = default;
  ChangeRequests(const ChangeRequests&) = delete;
  ChangeRequests& operator=(const ChangeRequests&) = delete;
  virtual ~ChangeRequests() = default;

  virtual void deleteAssets(const AssetFetchResult& assets) = 0;
  virtual void setFavorite(const Asset& asset, bool favorite) = 0;
};

class PhotoLibrary {
 public:
  using AuthorizationHandler = std::function<void(AuthorizationStatus)>;
  using PickerHandler = std::function<void(std::vector<std::string> newlySelectedIdentifiers)>;
  using ChangeBody = std::function<void(ChangeRequests&)>;
  using ChangeCompletion = std::function<void(bool success, std::string error)>;
  using ChangeObserver = std::function<void()>;

  PhotoLibrary() = default;
  PhotoLibrary(const PhotoLibrary&) = delete;
  PhotoLibrary& operator=(const PhotoLibrary&) = delete;
  virtual ~PhotoLibrary() = default;

  // The current status, at once, without any user interface. Any thread.
  virtual AuthorizationStatus authorizationStatus(AccessLevel level) = 0;

  // Asks the user when the status is not determined; calls `handler` once with the
  // resulting status, later, on a thread of the library's choosing. Any thread.
  virtual void requestAuthorization(AccessLevel level, AuthorizationHandler handler) = 0;

  // Shows the sheet in which the user changes the limited selection, over `from`; calls
  // `handler` once when it closes, on a thread of the library's choosing. Main thread only.
  virtual void presentLimitedLibraryPicker(ViewController& from, PickerHandler handler) = 0;

  // Fetches never fail: what cannot be read is absent. Synchronous; any thread. They return
  // only what the current authorization exposes.
  virtual AssetFetchResultPtr fetchAssets(const FetchOptions& options) = 0;
  // Identifiers that name no asset are absent; no order is promised.
  virtual AssetFetchResultPtr fetchAssetsWithLocalIdentifiers(
      const std::vector<std::string>& localIdentifiers) = 0;
  // Collections of `type` and `subtype` (collection_subtype::kAny for all), in library order.
  virtual CollectionFetchResultPtr fetchAssetCollections(int type, std::int64_t subtype) = 0;
  virtual AssetFetchResultPtr fetchAssetsInCollection(const AssetCollection& collection) = 0;
  // The asset's resources in library order; empty when it has none.
  virtual std::vector<AssetResource> assetResources(const Asset& asset) = 0;

  // Brings the library up to date with its storage, so that the fetches that follow answer
  // from it as it is now (a library that is always current does nothing). Synchronous; any
  // thread but the library's own callback thread.
  virtual void synchronize() {}

  // Adds `observer`, called after the library has taken in changes made outside
  // performChanges (files appeared, vanished, moved or changed in its storage) and after the
  // access granted changed, so that whoever shows the library can ask for it again. A burst of
  // changes is told once or a few times, within a second of its end; what changed is not
  // said. Called on a thread of the library's choosing, never inside a call made to the
  // library, until the library is destroyed; keep it short. A library that never changes
  // behind its callers' backs (the default) never calls it. Any thread.
  virtual void registerChangeObserver(ChangeObserver observer) { (void)observer; }

  // While the library is still taking in its storage for the first time (fetches answer what
  // it holds so far, and the change observers hear as more comes in), how far it has come;
  // nothing once it has read everything, and always nothing for a library that is current from
  // the start (the default). Any thread.
  virtual std::optional<IndexingProgress> indexingProgress() const { return std::nullopt; }

  // Runs `body` to collect the requests of one change, applies them all or none, and calls
  // `completion` once, later, on a thread of the library's choosing. Any thread.
  virtual void performChanges(ChangeBody body, ChangeCompletion completion) = 0;
};

}  // namespace dd::platform
