/*
 * Keeps assets and collections in memory and answers fetches with copies of them, in library order
 * unless a sort is asked for. Authorization requests, pickers and changes go into queues, and each
 * waits for the test to finish the oldest one. A change is first recorded as plain identifiers by
 * Recorder, then applied to the assets only if it completes with success. One mutex guards all
 * state; handlers, change bodies and completions run with it released, so they may call the
 * library again.
 */
#include "fakes/fake_photo_library.h"

#include <algorithm>

namespace dd::testing {

using platform::Asset;
using platform::AssetFetchResultPtr;
using platform::VectorFetchResult;

// Passed to a change body to note what it asks for. It stores identifiers and touches no library
// state, so it needs no lock and a refused change has nothing to undo.
class FakePhotoLibrary::Recorder final : public platform::ChangeRequests {
 public:
  explicit Recorder(PendingChange& change) : change_(change) {}
  void deleteAssets(const platform::AssetFetchResult& assets) override {
    assets.enumerateObjects([this](const Asset& asset, std::size_t) {
      change_.deletions.push_back(asset.localIdentifier);
    });
  }
  void setFavorite(const Asset& asset, bool favorite) override {
    change_.favorites.emplace_back(asset.localIdentifier, favorite);
  }

 private:
  // Not owned: the change must outlive the recorder and stay in place while the body runs.
  PendingChange& change_;
};

void FakePhotoLibrary::addAsset(Asset asset, std::vector<platform::AssetResource> resources) {
  // Overwrites whatever identifier the resources came with, so they always match their asset. This
  // has to happen before the asset is moved from below.
  for (auto& resource : resources) resource.assetLocalIdentifier = asset.localIdentifier;
  base::MutexLock lock(mutex_);
  assets_.push_back({std::move(asset), std::move(resources)});
}

void FakePhotoLibrary::addCollection(platform::AssetCollection collection,
                                     std::vector<std::string> assetIds) {
  base::MutexLock lock(mutex_);
  collections_.emplace_back(std::move(collection), std::move(assetIds));
}

void FakePhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus status) {
  base::MutexLock lock(mutex_);
  status_ = status;
}

void FakePhotoLibrary::setLimitedSelection(std::optional<std::set<std::string>> shown) {
  base::MutexLock lock(mutex_);
  limitedSelection_ = std::move(shown);
}

void FakePhotoLibrary::setAutoCompleteChanges(std::optional<bool> success) {
  base::MutexLock lock(mutex_);
  autoComplete_ = success;
}

std::size_t FakePhotoLibrary::pendingAuthorizationRequests() const {
  base::MutexLock lock(mutex_);
  return authorizationRequests_.size();
}

// The status changes before the handler runs, so a handler that asks authorizationStatus() gets
// the new answer. With no request waiting, nothing happens and the status stays as it was.
void FakePhotoLibrary::answerAuthorizationRequest(platform::AuthorizationStatus status) {
  AuthorizationHandler handler;
  {
    base::MutexLock lock(mutex_);
    if (authorizationRequests_.empty()) return;
    status_ = status;
    handler = std::move(authorizationRequests_.front());
    authorizationRequests_.pop_front();
  }
  handler(status);
}

std::size_t FakePhotoLibrary::pickerPresentations() const {
  base::MutexLock lock(mutex_);
  return pickerPresentations_;
}

std::size_t FakePhotoLibrary::openPickers() const {
  base::MutexLock lock(mutex_);
  return pickers_.size();
}

void FakePhotoLibrary::closePicker(std::optional<platform::AuthorizationStatus> statusAfter) {
  PickerHandler handler;
  {
    base::MutexLock lock(mutex_);
    if (pickers_.empty()) return;
    // Set only once a picker is known to be open; closing when none is open leaves the status
    // alone.
    if (statusAfter) status_ = *statusAfter;
    handler = std::move(pickers_.front());
    pickers_.pop_front();
  }
  handler({});
}

std::size_t FakePhotoLibrary::pendingChanges() const {
  base::MutexLock lock(mutex_);
  return changes_.size();
}

// Does nothing when no change is pending. On failure the change is dropped and the assets stay
// untouched.
void FakePhotoLibrary::completeNextChange(bool success) {
  PendingChange change;
  {
    base::MutexLock lock(mutex_);
    if (changes_.empty()) return;
    change = std::move(changes_.front());
    changes_.pop_front();
    // Applied under the same lock that takes the change off the queue, so no fetch can see it gone
    // from the queue but not yet in effect. The completion then runs against the updated library.
    if (success) apply(change);
  }
  change.completion(success, success ? "" : "the change was refused");
}

// Favorites are set in the order recorded, so for the same asset true followed by false ends as
// false. Identifiers that match no asset are ignored. Collections keep the identifiers of deleted
// assets; fetchAssetsInCollection passes over them.
void FakePhotoLibrary::apply(const PendingChange& change) {
  for (const auto& [id, favorite] : change.favorites) {
    for (auto& stored : assets_) {
      if (stored.asset.localIdentifier == id) stored.asset.isFavorite = favorite;
    }
  }
  const std::set<std::string> deleted(change.deletions.begin(), change.deletions.end());
  std::erase_if(assets_, [&](const StoredAsset& stored) {
    return deleted.count(stored.asset.localIdentifier) > 0;
  });
}

void FakePhotoLibrary::setIndexingProgress(std::optional<platform::IndexingProgress> progress) {
  base::MutexLock lock(mutex_);
  indexingProgress_ = progress;
}

std::optional<platform::IndexingProgress> FakePhotoLibrary::indexingProgress() const {
  base::MutexLock lock(mutex_);
  return indexingProgress_;
}

void FakePhotoLibrary::setOnSynchronize(std::function<void()> catchUp) {
  base::MutexLock lock(mutex_);
  onSynchronize_ = std::move(catchUp);
}

void FakePhotoLibrary::synchronize() {
  std::function<void()> catchUp;
  {
    base::MutexLock lock(mutex_);
    // Copied so that the callback runs unlocked and may itself add assets or replace the callback.
    catchUp = onSynchronize_;
  }
  if (catchUp) catchUp();
}

std::size_t FakePhotoLibrary::fetchCount() const {
  base::MutexLock lock(mutex_);
  return fetches_;
}

std::vector<std::vector<std::string>> FakePhotoLibrary::identifierFetches() const {
  base::MutexLock lock(mutex_);
  return identifierFetches_;
}

// Takes no lock here because asset() does. Both look at the whole library, whatever limited access
// would show.
bool FakePhotoLibrary::hasAsset(const std::string& localIdentifier) const {
  return asset(localIdentifier).has_value();
}

std::optional<Asset> FakePhotoLibrary::asset(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  for (const auto& stored : assets_) {
    if (stored.asset.localIdentifier == localIdentifier) return stored.asset;
  }
  return std::nullopt;
}

std::size_t FakePhotoLibrary::mainThreadViolations() const {
  base::MutexLock lock(mutex_);
  return mainThreadViolations_;
}

void FakePhotoLibrary::setMainThreadCheck(std::function<bool()> isMainThread) {
  base::MutexLock lock(mutex_);
  isMainThread_ = std::move(isMainThread);
}

// One status serves every access level, so the argument is ignored.
platform::AuthorizationStatus FakePhotoLibrary::authorizationStatus(platform::AccessLevel) {
  base::MutexLock lock(mutex_);
  return status_;
}

// Only queues the handler. The status stays unchanged until answerAuthorizationRequest.
void FakePhotoLibrary::requestAuthorization(platform::AccessLevel, AuthorizationHandler handler) {
  base::MutexLock lock(mutex_);
  authorizationRequests_.push_back(std::move(handler));
}

void FakePhotoLibrary::presentLimitedLibraryPicker(platform::ViewController&,
                                                   PickerHandler handler) {
  base::MutexLock lock(mutex_);
  // The check runs with mutex_ held, so it must not call back into this library. Until a check is
  // set, no call counts as a violation.
  if (isMainThread_ && !isMainThread_()) ++mainThreadViolations_;
  ++pickerPresentations_;
  pickers_.push_back(std::move(handler));
}

// Filters by media type, then sorts. Without a type list every asset passes; with an empty list
// none does. The limited selection plays no part here.
AssetFetchResultPtr FakePhotoLibrary::fetchAssets(const platform::FetchOptions& options) {
  base::MutexLock lock(mutex_);
  ++fetches_;
  std::vector<Asset> selected;
  for (const auto& stored : assets_) {
    if (options.mediaTypes) {
      const auto& types = *options.mediaTypes;
      if (std::find(types.begin(), types.end(), stored.asset.mediaType) == types.end()) continue;
    }
    selected.push_back(stored.asset);
  }
  // Goes from the last descriptor to the first with a stable sort, so the first descriptor has the
  // final say and assets with equal dates keep their earlier order. Only the direction of a
  // descriptor is used; the value compared is always the date.
  for (auto it = options.sortDescriptors.rbegin(); it != options.sortDescriptors.rend(); ++it) {
    const bool ascending = it->ascending;
    std::stable_sort(selected.begin(), selected.end(), [ascending](const Asset& a, const Asset& b) {
      // The creation date counts first, then the modification date, then 0, so an asset with
      // neither sorts as if dated 0.
      const double left = a.creationDate.value_or(a.modificationDate.value_or(0));
      const double right = b.creationDate.value_or(b.modificationDate.value_or(0));
      return ascending ? left < right : right < left;
    });
  }
  // The result holds copies, so a change applied later does not alter a result already handed out.
  return std::make_shared<VectorFetchResult<Asset>>(std::move(selected));
}

// The request is logged as given, repetitions included, for identifierFetches(). An identifier
// that is unknown, or hidden by the limited selection, is left out without an error, so the result
// may be shorter than the request.
AssetFetchResultPtr FakePhotoLibrary::fetchAssetsWithLocalIdentifiers(
    const std::vector<std::string>& localIdentifiers) {
  base::MutexLock lock(mutex_);
  ++fetches_;
  identifierFetches_.push_back(localIdentifiers);
  const std::set<std::string> wanted(localIdentifiers.begin(), localIdentifiers.end());
  std::vector<Asset> found;
  // Library order, each asset once, whatever the order and repetitions of the request.
  const bool limited = status_ == platform::authorization::kLimited && limitedSelection_;
  for (const auto& stored : assets_) {
    const std::string& id = stored.asset.localIdentifier;
    // A selection that is set but empty hides every asset, unlike one that is not set.
    if (limited && limitedSelection_->count(id) == 0) continue;
    if (wanted.count(id) > 0) found.push_back(stored.asset);
  }
  return std::make_shared<VectorFetchResult<Asset>>(std::move(found));
}

platform::CollectionFetchResultPtr FakePhotoLibrary::fetchAssetCollections(int type,
                                                                           std::int64_t subtype) {
  base::MutexLock lock(mutex_);
  ++fetches_;
  std::vector<platform::AssetCollection> found;
  for (const auto& [collection, ids] : collections_) {
    if (collection.type != type) continue;
    // The type must match exactly, while kAny lets every subtype of it through.
    if (subtype != platform::collection_subtype::kAny && collection.subtype != subtype) continue;
    found.push_back(collection);
  }
  return std::make_shared<VectorFetchResult<platform::AssetCollection>>(std::move(found));
}

// Follows the order of the collection's own list, not the library's: the list {c, a} gives c, then
// a. An identifier listed twice yields its asset twice, and one with no stored asset yields
// nothing.
AssetFetchResultPtr FakePhotoLibrary::fetchAssetsInCollection(
    const platform::AssetCollection& collection) {
  base::MutexLock lock(mutex_);
  ++fetches_;
  std::vector<Asset> members;
  for (const auto& [candidate, ids] : collections_) {
    if (candidate.localIdentifier != collection.localIdentifier) continue;
    for (const auto& id : ids) {
      for (const auto& stored : assets_) {
        if (stored.asset.localIdentifier == id) members.push_back(stored.asset);
      }
    }
  }
  return std::make_shared<VectorFetchResult<Asset>>(std::move(members));
}

// Looks the asset up by identifier, so a caller holding a copy of a deleted asset gets an empty
// list.
std::vector<platform::AssetResource> FakePhotoLibrary::assetResources(const Asset& asset) {
  base::MutexLock lock(mutex_);
  for (const auto& stored : assets_) {
    if (stored.asset.localIdentifier == asset.localIdentifier) return stored.resources;
  }
  return {};
}

// Runs the body at once on the caller's thread, then queues what it recorded. With auto-completion
// set, a completion is called before this method returns.
void FakePhotoLibrary::performChanges(ChangeBody body, ChangeCompletion completion) {
  PendingChange change;
  Recorder recorder(change);
  // Called before the lock is taken, so the body may fetch from this library. The recorder refers
  // to the local change, so the body must not keep it for later use.
  body(recorder);
  change.completion = std::move(completion);
  std::optional<bool> autoComplete;
  {
    base::MutexLock lock(mutex_);
    changes_.push_back(std::move(change));
    autoComplete = autoComplete_;
  }
  // Uses the value read under the lock, and waits until the lock is released because
  // completeNextChange takes it again.
  if (autoComplete) completeNextChange(*autoComplete);
}

}  // namespace dd::testing
