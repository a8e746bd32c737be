/*
 * Fetches answer at once with empty results, while whatever takes a handler or completion answers
 * it through `post_`, so no caller is called back before its own call has returned.
 */
#include "platform/linux/library/unavailable_photo_library.h"

namespace dd::platform::linux_desktop {
namespace {

AssetFetchResultPtr noAssets() {
  return std::make_shared<VectorFetchResult<Asset>>(std::vector<Asset>{});
}

// Accepts the requests of a change body and drops them, so the body can run as usual although its
// change will be reported as failed.
class NoChanges final : public ChangeRequests {
 public:
  void deleteAssets(const AssetFetchResult&) override {}
  void setFavorite(const Asset&, bool) override {}
};

}  // namespace

void UnavailablePhotoLibrary::requestAuthorization(AccessLevel, AuthorizationHandler handler) {
  post_([handler = std::move(handler)] { handler(authorization::kRestricted); });
}

void UnavailablePhotoLibrary::presentLimitedLibraryPicker(ViewController&, PickerHandler handler) {
  post_([handler = std::move(handler)] { handler({}); });
}

AssetFetchResultPtr UnavailablePhotoLibrary::fetchAssets(const FetchOptions&) { return noAssets(); }

AssetFetchResultPtr UnavailablePhotoLibrary::fetchAssetsWithLocalIdentifiers(
    const std::vector<std::string>&) {
  return noAssets();
}

CollectionFetchResultPtr UnavailablePhotoLibrary::fetchAssetCollections(int, std::int64_t) {
  return std::make_shared<VectorFetchResult<AssetCollection>>(std::vector<AssetCollection>{});
}

AssetFetchResultPtr UnavailablePhotoLibrary::fetchAssetsInCollection(const AssetCollection&) {
  return noAssets();
}

void UnavailablePhotoLibrary::performChanges(ChangeBody body, ChangeCompletion completion) {
  NoChanges ignored;
  // The body runs inside this call, which is why `ignored` may live on the stack; only the
  // completion is deferred, moved into the closure because the parameter is gone by then.
  body(ignored);
  post_([completion = std::move(completion)] { completion(false, "no photo library"); });
}

}  // namespace dd::platform::linux_desktop
