// The photo library: access, fetches, resources and changes.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The orders in which the library is read page by page.
enum class PageOrder {
  kOldest,   // date ascending, ties by row ascending
  kNewest,   // date descending, ties by row descending
  kLargest,  // bytes descending, then as kOldest
};

// Where an asset stands in every page order. A page goes on after the position of the last
// asset it held (a keyset, never an offset), so that assets added or removed meanwhile neither
// repeat nor hide any asset that stays.
struct PagePosition {
  Timestamp date = 0;      // the creation date, else the modification date
  std::int64_t bytes = 0;  // the sum of the sizes of all the asset's files
  // Unique, never given twice, and larger for assets the library took in later.
  std::int64_t row = 0;

  bool operator==(const PagePosition&) const = default;
};

// What an asset's source label is made of: the assets of one group all get the same label, so
// that a library can count and leave out groups rather than look at every asset.
struct SourceGroup {
  // The primary file's folder relative to the library's root; "" for the root itself and in a
  // library that keeps no folders.
  std::string folder;
  // The titles of the albums that hold the asset.
  std::vector<std::string> albumTitles;
  // A screen capture: a screenshot, a screen recording, or a file named as one.
  bool capture = false;

  bool operator==(const SourceGroup&) const = default;
};

// One page of a fetchPage(): which assets, in which order, after where. Structured, never
// predicate text.
struct PageQuery {
  PageOrder order = PageOrder::kOldest;
  // Only what follows this position in `order`; from the start when absent.
  std::optional<PagePosition> after;
  // Only assets whose media type is one of these; empty: none.
  std::vector<int> mediaTypes = {media_type::kImage, media_type::kVideo};
  // Asked of each group the library holds (not of each asset), during the fetch: true leaves
  // the group's assets out. Null leaves nothing out.
  std::function<bool(const SourceGroup&)> leaveOut;
  // Only assets the library took in after a LibraryPage::mark: rows above it.
  std::optional<std::int64_t> since;
  // At most this many entries (1 and more).
  std::size_t limit = 100;
};

// An asset as a page lists it.
struct LibraryEntry {
  Asset asset;
  // All its files, as assetResources() gives them.
  std::vector<AssetResource> resources;
  SourceGroup group;
  PagePosition position;
};

struct LibraryPage {
  std::vector<LibraryEntry> entries;
  // Whether anything follows the last entry.
  bool more = false;
  // The highest row the library has given so far: a later query's `since`.
  std::int64_t mark = 0;
};

// How many images and videos one group holds.
struct SourceCount {
  SourceGroup group;
  std::int64_t images = 0;
  std::int64_t videos = 0;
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

  // The paged reads. Synchronous; any thread. Like the fetches they never fail and answer only
  // what the current authorization shows (nothing without access), but they answer what the
  // library holds at once: they neither wait for nor bring about a catch-up with its storage,
  // nor for a first indexing to end. The defaults work from the fetches above, reading the
  // whole library for every call; a library with an index of its own answers from it.
  //
  // Up to query.limit entries in query.order.
  virtual LibraryPage fetchPage(const PageQuery& query);
  // One count per group that holds images or videos; with `localIdentifiers`, of those assets
  // only, each asset once however often it is named, and unknown identifiers left out.
  virtual std::vector<SourceCount> countSources(
      const std::optional<std::vector<std::string>>& localIdentifiers);
  // The entry of each identifier, in the order given; absent for those that name no asset
  // shown. An entry carries the identifier it was asked by.
  virtual std::vector<std::optional<LibraryEntry>> fetchEntries(
      const std::vector<std::string>& localIdentifiers);

  // Runs `body` to collect the requests of one change, applies them all or none, and calls
  // `completion` once, later, on a thread of the library's choosing. Any thread.
  virtual void performChanges(ChangeBody body, ChangeCompletion completion) = 0;
};

}  // namespace dd::platform
