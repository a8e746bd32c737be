// The photo library of a machine that has none to offer: access restricted, nothing in it,
// every change refused. It stands in until a folder library is configured.
#pragma once

#include <functional>

#include "platform/photo_library.h"

namespace dd::platform::linux_desktop {

class UnavailablePhotoLibrary final : public PhotoLibrary {
 public:
  // `post` runs a callback later, never inside the call (the main queue's post).
  explicit UnavailablePhotoLibrary(std::function<void(std::function<void()>)> post)
      : post_(std::move(post)) {}

  AuthorizationStatus authorizationStatus(AccessLevel) override {
    return authorization::kRestricted;
  }
  void requestAuthorization(AccessLevel, AuthorizationHandler handler) override;
  void presentLimitedLibraryPicker(ViewController&, PickerHandler handler) override;
  AssetFetchResultPtr fetchAssets(const FetchOptions&) override;
  AssetFetchResultPtr fetchAssetsWithLocalIdentifiers(const std::vector<std::string>&) override;
  CollectionFetchResultPtr fetchAssetCollections(int, std::int64_t) override;
  AssetFetchResultPtr fetchAssetsInCollection(const AssetCollection&) override;
  std::vector<AssetResource> assetResources(const Asset&) override { return {}; }
  void performChanges(ChangeBody body, ChangeCompletion completion) override;

 private:
  const std::function<void(std::function<void()>)> post_;
};

}  // namespace dd::platform::linux_desktop
