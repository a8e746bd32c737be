// An in-memory photo library whose assets, collections, status and callbacks a test scripts.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/photo_library.h"

namespace dd::testing {

class FakePhotoLibrary final : public platform::PhotoLibrary {
 public:
  // --- scripting -------------------------------------------------------------------------
  // Assets keep the order they were added in (the library's order).
  void addAsset(platform::Asset asset, std::vector<platform::AssetResource> resources = {});
  void addCollection(platform::AssetCollection collection, std::vector<std::string> assetIds);
  void setAuthorizationStatus(platform::AuthorizationStatus status);
  // What limited access shows: while the status is kLimited, fetches by identifier find only
  // these. Unset, limited access shows every asset.
  void setLimitedSelection(std::optional<std::set<std::string>> shown);
  // When set, every change completes at once with this result instead of waiting for
  // completeNextChange().
  void setAutoCompleteChanges(std::optional<bool> success);
  // Run by every synchronize(), outside the fake's lock: what a library that catches up with
  // its storage finds then.
  void setOnSynchronize(std::function<void()> catchUp);
  // What indexingProgress() answers (nothing at first).
  void setIndexingProgress(std::optional<platform::IndexingProgress> progress);

  // --- callbacks the test fires ------------------------------------------------------------
  std::size_t pendingAuthorizationRequests() const;
  // Sets the status to `status` and calls the oldest waiting authorization handler with it.
  void answerAuthorizationRequest(platform::AuthorizationStatus status);
  std::size_t pickerPresentations() const;
  std::size_t openPickers() const;
  // Closes the oldest open picker, first setting the status to `statusAfter` when given.
  void closePicker(std::optional<platform::AuthorizationStatus> statusAfter = std::nullopt);
  std::size_t pendingChanges() const;
  // Applies (on success) the oldest pending change and calls its completion.
  void completeNextChange(bool success);

  // --- observation ---------------------------------------------------------------------------
  std::size_t fetchCount() const;
  std::vector<std::vector<std::string>> identifierFetches() const;
  bool hasAsset(const std::string& localIdentifier) const;
  std::optional<platform::Asset> asset(const std::string& localIdentifier) const;
  // Calls that must run on the main thread but did not; see setMainThreadCheck.
  std::size_t mainThreadViolations() const;
  // `isMainThread` tells whether the caller is on the (fake) main thread.
  void setMainThreadCheck(std::function<bool()> isMainThread);

  // --- platform::PhotoLibrary --------------------------------------------------------------
  platform::AuthorizationStatus authorizationStatus(platform::AccessLevel level) override;
  void requestAuthorization(platform::AccessLevel level, AuthorizationHandler handler) override;
  void presentLimitedLibraryPicker(platform::ViewController& from, PickerHandler handler) override;
  platform::AssetFetchResultPtr fetchAssets(const platform::FetchOptions& options) override;
  platform::AssetFetchResultPtr fetchAssetsWithLocalIdentifiers(
      const std::vector<std::string>& localIdentifiers) override;
  platform::CollectionFetchResultPtr fetchAssetCollections(int type, std::int64_t subtype) override;
  platform::AssetFetchResultPtr fetchAssetsInCollection(
      const platform::AssetCollection& collection) override;
  std::vector<platform::AssetResource> assetResources(const platform::Asset& asset) override;
  void performChanges(ChangeBody body, ChangeCompletion completion) override;
  void synchronize() override;
  std::optional<platform::IndexingProgress> indexingProgress() const override;

 private:
  struct StoredAsset {
    platform::Asset asset;
    std::vector<platform::AssetResource> resources;
  };
  struct PendingChange {
    std::vector<std::string> deletions;
    std::vector<std::pair<std::string, bool>> favorites;
    ChangeCompletion completion;
  };
  class Recorder;

  void apply(const PendingChange& change) REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::vector<StoredAsset> assets_ GUARDED_BY(mutex_);
  std::vector<std::pair<platform::AssetCollection, std::vector<std::string>>> collections_
      GUARDED_BY(mutex_);
  platform::AuthorizationStatus status_ GUARDED_BY(mutex_) = platform::authorization::kAuthorized;
  std::optional<std::set<std::string>> limitedSelection_ GUARDED_BY(mutex_);
  std::optional<bool> autoComplete_ GUARDED_BY(mutex_);
  std::deque<AuthorizationHandler> authorizationRequests_ GUARDED_BY(mutex_);
  std::deque<PickerHandler> pickers_ GUARDED_BY(mutex_);
  std::size_t pickerPresentations_ GUARDED_BY(mutex_) = 0;
  std::deque<PendingChange> changes_ GUARDED_BY(mutex_);
  std::size_t fetches_ GUARDED_BY(mutex_) = 0;
  std::vector<std::vector<std::string>> identifierFetches_ GUARDED_BY(mutex_);
  std::function<bool()> isMainThread_ GUARDED_BY(mutex_);
  std::size_t mainThreadViolations_ GUARDED_BY(mutex_) = 0;
  std::function<void()> onSynchronize_ GUARDED_BY(mutex_);
  std::optional<platform::IndexingProgress> indexingProgress_ GUARDED_BY(mutex_);
};

}  // namespace dd::testing
