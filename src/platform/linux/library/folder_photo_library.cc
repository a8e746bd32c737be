#include "platform/linux/library/folder_photo_library.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// Assets read from the catalog per lock: small enough to keep memory flat over a library of
// any size, large enough that the lock is not taken per asset.
constexpr std::size_t kChunk = 256;

// How long the watcher's worker lets a burst of events (a copy of many files) go on before it
// looks: the files it reads then are more likely complete, and read once.
constexpr int kSettleMilliseconds = 100;

// Headers the worker reads per pass: a batch takes a fraction of a second on one core.
constexpr std::size_t kWorkerBatch = 128;

// The longest the observers wait to hear of a burst of changes that goes on: a copy of a
// thousand files shows up on an open page as it goes, not only at its end.
constexpr std::chrono::milliseconds kLongestNoticeDelay{1000};

std::pair<std::int64_t, std::int64_t> identityOf(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return {-1, -1};
  return {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino)};
}

const char* troubleText(WatchTrouble trouble) {
  switch (trouble) {
    case WatchTrouble::kNoInotify:
      return "inotify is not available";
    case WatchTrouble::kWatchLimit:
      return "the inotify watch limit (fs.inotify.max_user_watches) is reached";
    case WatchTrouble::kUnreportingFileSystem:
      return "it is on a network or FUSE file system, which does not report changes";
    case WatchTrouble::kNone:
      break;
  }
  return "";
}

struct SmartAlbum {
  std::int64_t subtype;
  const char* localIdentifier;
  const char* title;
  AssetQuery::Scope scope;
};

// Their identifiers are fixed so that they stay the same across catalogs and machines.
constexpr SmartAlbum kSmartAlbums[] = {
    {collection_subtype::kSmartAlbumVideos, "5A3B0202-0000-4000-8000-000000000202/L0/040", "Videos",
     AssetQuery::Scope::kVideos},
    {collection_subtype::kSmartAlbumFavorites, "5A3B0203-0000-4000-8000-000000000203/L0/040",
     "Favorites", AssetQuery::Scope::kFavorites},
    {collection_subtype::kSmartAlbumUserLibrary, "5A3B0209-0000-4000-8000-000000000209/L0/040",
     "Recents", AssetQuery::Scope::kAll},
    {collection_subtype::kSmartAlbumScreenshots, "5A3B0211-0000-4000-8000-000000000211/L0/040",
     "Screenshots", AssetQuery::Scope::kScreenshots},
    {collection_subtype::kSmartAlbumScreenRecordings, "5A3B0217-0000-4000-8000-000000000217/L0/040",
     "Screen Recordings", AssetQuery::Scope::kScreenRecordings},
};

// The asset an enumeration is visiting on this thread, with the resource read from the same
// catalog row: a visitor asking for that asset's resources (the scan asks for every asset's)
// gets them without a lookup of its own.
struct VisitedAsset {
  const Asset* asset = nullptr;
  const StoredResource* resource = nullptr;
};
thread_local VisitedAsset visitedAsset;

// Set on the watcher's worker, which tells the observers itself after each pass.
thread_local bool onWatchWorker = false;

// A snapshot of which assets a fetch found, read from the catalog as it is enumerated. An
// asset deleted since the fetch is skipped, its position left unused.
class CatalogFetchResult final : public AssetFetchResult {
 public:
  // `asked`, when not empty, holds for each row the identifier it was fetched by, which the
  // asset then carries: an alias stays the name the caller knows it by.
  CatalogFetchResult(std::shared_ptr<const Catalog> catalog, std::vector<std::int64_t> rows,
                     std::vector<std::string> asked = {})
      : catalog_(std::move(catalog)), rows_(std::move(rows)), asked_(std::move(asked)) {}

  std::size_t count() const override { return rows_.size(); }

  std::optional<Asset> firstObject() const override {
    if (rows_.empty()) return std::nullopt;
    auto found = catalog_->assets(std::span(rows_).first(1));
    if (found.front() && !asked_.empty()) found.front()->localIdentifier = asked_.front();
    return std::move(found.front());
  }

  void enumerateObjects(
      const std::function<void(const Asset&, std::size_t)>& visit) const override {
    for (std::size_t start = 0; start < rows_.size(); start += kChunk) {
      const std::size_t size = std::min(kChunk, rows_.size() - start);
      // Read under the catalog's lock, visited outside it, so that a visitor may call back
      // into the library.
      std::vector<std::optional<StoredResource>> resources;
      auto chunk = catalog_->assets(std::span(rows_).subspan(start, size), &resources);
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (!chunk[i]) continue;
        if (!asked_.empty()) chunk[i]->localIdentifier = asked_[start + i];
        // Restored afterwards, so that an enumeration inside a visit leaves this one intact.
        const VisitedAsset outer = visitedAsset;
        visitedAsset = {&*chunk[i], resources[i] ? &*resources[i] : nullptr};
        visit(*chunk[i], start + i);
        visitedAsset = outer;
      }
    }
  }

 private:
  const std::shared_ptr<const Catalog> catalog_;
  const std::vector<std::int64_t> rows_;
  const std::vector<std::string> asked_;
};

// The media type a resource's file holds, for its readers.
int mediaTypeOfResource(int type, int assetMediaType) {
  switch (type) {
    case resource_type::kVideo:
    case resource_type::kFullSizeVideo:
    case resource_type::kPairedVideo:
    case resource_type::kFullSizePairedVideo:
      return media_type::kVideo;
    case resource_type::kAudio:
      return media_type::kAudio;
    case resource_type::kAdjustmentData:
      return media_type::kUnknown;
    default:
      return assetMediaType == media_type::kImage ? media_type::kImage : assetMediaType;
  }
}

std::vector<AssetResource> assetResourcesOf(const std::string& localIdentifier,
                                            std::vector<StoredResource> stored) {
  std::vector<AssetResource> resources;
  resources.reserve(stored.size());
  for (StoredResource& file : stored) {
    AssetResource resource;
    resource.assetLocalIdentifier = localIdentifier;
    resource.type = file.type;
    resource.originalFilename = std::move(file.fileName);
    resource.uniformTypeIdentifier = std::move(file.uti);
    resource.fileSize = file.size;
    resource.folder = std::filesystem::path(file.relativePath).parent_path().generic_string();
    resources.push_back(std::move(resource));
  }
  return resources;
}

// A folder's album is titled with its path, so a group is known by the folder alone.
SourceGroup groupOf(const std::string& folder, bool capture) {
  SourceGroup group{folder, {}, capture};
  if (!folder.empty()) group.albumTitles.push_back(folder);
  return group;
}

std::optional<fs::path> folderToSkip(const fs::path& root, const fs::path& catalog) {
  if (!catalog.has_parent_path()) return std::nullopt;
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(catalog.parent_path(), error);
  const fs::path base = fs::weakly_canonical(root, error);
  if (error || folder == base) return std::nullopt;
  return folder;
}

}  // namespace

class FolderPhotoLibrary::Requests final : public ChangeRequests {
 public:
  void deleteAssets(const AssetFetchResult& assets) override {
    assets.enumerateObjects(
        [this](const Asset& asset, std::size_t) { deletions.push_back(asset.localIdentifier); });
  }
  void setFavorite(const Asset& asset, bool favorite) override {
    favorites.emplace_back(asset.localIdentifier, favorite);
  }

  std::vector<std::string> deletions;
  std::vector<std::pair<std::string, bool>> favorites;
};

base::Result<std::unique_ptr<FolderPhotoLibrary>> FolderPhotoLibrary::open(
    FolderPhotoLibraryOptions options) {
  options.root = normalizedRoot(options.root);
  if (options.catalog.empty()) options.catalog = defaultCatalogPath(options.root, std::nullopt);
  base::Result<std::shared_ptr<Catalog>> catalog = Catalog::open(options.catalog);
  if (!catalog) return catalog.error();
  if (options.access && !(*catalog)->setStatus(*options.access)) {
    return base::Error("cannot record the access in the catalog");
  }
  if (options.limitedAlbums && !(*catalog)->setLimitedAlbums(*options.limitedAlbums)) {
    return base::Error("cannot record the limited albums in the catalog");
  }
  std::unique_ptr<FolderPhotoLibrary> library(
      new FolderPhotoLibrary(std::move(options), *std::move(catalog)));
  // A kill between writing a .trashinfo and moving its file leaves an entry for nothing.
  library->trash_.removeOrphanedEntries(library->options_.root);
  library->startWatching();
  return library;
}

FolderPhotoLibrary::FolderPhotoLibrary(FolderPhotoLibraryOptions options,
                                       std::shared_ptr<Catalog> catalog)
    : options_(std::move(options)),
      catalog_(std::move(catalog)),
      types_(makeBuiltInTypeRegistry()),
      probe_(options_.probe ? options_.probe : std::shared_ptr<const MediaProbe>(makeMediaProbe())),
      indexer_(options_.root, folderToSkip(options_.root, options_.catalog), *types_, *probe_),
      terminal_(options_.terminal ? options_.terminal
                                  : std::shared_ptr<TerminalPrompt>(makeStdioPrompt())),
      trash_(options_.homeTrash, options_.rename),
      desk_(*catalog_, queue_,
            {options_.root.string(), terminal_, [this] { refresh(); }, options_.onQuestion,
             [this] { notifyObservers(); }}),
      queue_("folder-library", dispatch::Priority::kUserInitiated) {}

FolderPhotoLibrary::~FolderPhotoLibrary() {
  // The terminal's question is withdrawn before the queue runs its last callbacks.
  desk_.close();
  stopping_ = true;
  wakeWorker();
  watchThread_ = {};
}

void FolderPhotoLibrary::startWatching() {
  {
    base::MutexLock lock(updateMutex_);
    WatchTrouble trouble = WatchTrouble::kNone;
    if (options_.watch) watcher_ = FolderWatcher::create(options_.root, trouble);
    watching_ = watcher_ != nullptr;
    pending_.wholeTree = true;
    if (trouble != WatchTrouble::kNone) stopWatching(trouble);
  }
  indexing_ = true;
  watchThread_ = dispatch::Thread("folder-watch", dispatch::Priority::kUserInitiated, [this] {
    onWatchWorker = true;
    indexAtStart();
    if (watching_) watchLoop();
  });
}

void FolderPhotoLibrary::indexAtStart() {
  IndexRequest request;
  request.progress = options_.showProgress ? terminalProgress() : IndexProgress();
  request.onSeen = [this](std::size_t seen) { indexSeen_ = static_cast<std::int64_t>(seen); };
  request.cancelled = [this] { return stopping_.load(); };
  request.guard = [this](const std::function<void()>& step) {
    base::MutexLock lock(updateMutex_);
    step();
  };
  request.onBatch = [this](const IndexResult& batch) {
    updateMutex_.AssertHeld();  // the guard's
    noteBatch(batch);
  };
  // The walk watches every folder before it lists it, so nothing made meanwhile is missed.
  bool limitReached = false;
  if (watching_) {
    base::MutexLock lock(updateMutex_);
    watcher_->beginRewatch();
    watchedRoot_ = identityOf(options_.root);
    request.onFolder = [this, &limitReached](const std::string& folder) {
      if (!limitReached && !watcher_->watch(folder)) limitReached = true;
    };
  }
  const IndexResult result = indexer_.update(*catalog_, request);
  {
    base::MutexLock lock(updateMutex_);
    if (watching_) watcher_->endRewatch();
    if (result.saved && result.offline != offline_.exchange(result.offline)) {
      // Everything shown vanishes, or comes back.
      unnoticed_ = true;
      if (result.offline) {
        std::fprintf(stderr,
                     "dedodurur: %s is empty, unreadable or another disk; its catalog is kept "
                     "and shows nothing until the photos are back\n",
                     options_.root.c_str());
      } else {
        std::fprintf(stderr, "dedodurur: %s is back\n", options_.root.c_str());
      }
    }
    if (limitReached) {
      stopWatching(WatchTrouble::kWatchLimit);
    } else if (result.saved && !result.deferred) {
      // Everything seen before the walk began is in what it found; what came after waits in
      // the watcher.
      pending_ = {};
    } else {
      pending_.wholeTree = true;
    }
    if (unnoticed_) {
      unnoticed_ = false;
      notifyObservers();
    }
    base::MutexLock indexed(indexedMutex_);
    indexing_ = false;
    if (rereadAfterIndexing_) {
      rereadAfterIndexing_ = false;
      pending_.wholeTree = true;
      wakeWorker();
    }
    indexed_.notify_all();
  }
  base::MutexLock lock(idleMutex_);
  idle_.notify_all();
}

void FolderPhotoLibrary::noteBatch(const IndexResult& batch) {
  indexDone_ +=
      static_cast<std::int64_t>(batch.added + batch.reread + batch.relocated + batch.unchanged);
  if (batch.added + batch.removed + batch.relocated + batch.reread == 0) return;
  // The first batch is told at once (an open page shows it), later ones a second apart; what
  // is left untold goes with the next batch after that, or the end.
  const auto now = std::chrono::steady_clock::now();
  unnoticed_ = true;
  if (lastBatchNotice_ && now - *lastBatchNotice_ < kLongestNoticeDelay) return;
  lastBatchNotice_ = now;
  unnoticed_ = false;
  notifyObservers();
}

void FolderPhotoLibrary::waitForFirstIndexing() {
  base::MutexLock lock(indexedMutex_);
  indexed_.wait(lock, [this] { return !indexing_; });
}

std::optional<IndexingProgress> FolderPhotoLibrary::indexingProgress() const {
  if (!indexing_) return std::nullopt;
  const std::int64_t done = indexDone_;
  // The walk may still be counting what the batches already took in.
  return IndexingProgress{done, std::max(done, indexSeen_.load())};
}

void FolderPhotoLibrary::stopWatching(WatchTrouble trouble) {
  // The watcher object stays until the end: its worker may still be polling its descriptor.
  if (watching_.exchange(false) || trouble == WatchTrouble::kUnreportingFileSystem ||
      trouble == WatchTrouble::kNoInotify) {
    std::fprintf(stderr,
                 "dedodurur: %s cannot be watched for changes (%s); it is walked again before "
                 "every listing and lookup instead\n",
                 options_.root.c_str(), troubleText(trouble));
  }
  wakeWorker();
}

void FolderPhotoLibrary::wakeWorker() {
  if (watcher_) watcher_->wake();
}

void FolderPhotoLibrary::watchLoop() {
  pollfd fds[2] = {{watcher_->fd(), POLLIN, 0}, {watcher_->wakeFd(), POLLIN, 0}};
  // Set while a notice is owed and the burst goes on: when the observers must be told anyway.
  std::optional<std::chrono::milliseconds> noticeDue;
  onWatchWorker = true;
  while (!stopping_ && watching_) {
    fds[0].revents = fds[1].revents = 0;
    const int timeout = noticeDue ? static_cast<int>(noticeDue->count()) : -1;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) watcher_->acknowledgeWake();
    if (stopping_ || !watching_) break;
    if ((fds[0].revents & POLLIN) != 0) {
      pollfd wake = {watcher_->wakeFd(), POLLIN, 0};
      ::poll(&wake, 1, kSettleMilliseconds);
      if (stopping_) break;
    }
    {
      base::MutexLock lock(updateMutex_);
      catchUpLocked(true, IndexProgress(), kWorkerBatch);
      // Under the same lock as the pass, so that whoever sees the catalog caught up also sees
      // the notice on its way.
      noticeDue = noticeIfDueLocked();
    }
    base::MutexLock lock(idleMutex_);
    idle_.notify_all();
  }
  base::MutexLock lock(idleMutex_);
  idle_.notify_all();
}

void FolderPhotoLibrary::waitForWatcherForTesting() {
  base::MutexLock lock(idleMutex_);
  idle_.wait(lock, [this] {
    base::MutexLock update(updateMutex_);
    return !watching_ || stopping_ ||
           (pending_.empty() && !unnoticed_ && !watcher_->hasQueuedEvents());
  });
}

void FolderPhotoLibrary::catchUp(bool readHeaders, std::size_t maxReads) {
  base::MutexLock lock(updateMutex_);
  catchUpLocked(readHeaders, IndexProgress(), maxReads);
}

void FolderPhotoLibrary::synchronize() {
  if (grantedVisibility() == Visibility::kNothing) return;
  // A scan promises the whole library.
  waitForFirstIndexing();
  catchUp(true);
}

void FolderPhotoLibrary::oweNotice() {
  if (!watching_) {
    // Nothing follows the folder between calls: the walk that found it tells at once.
    notifyObservers();
    return;
  }
  if (!unnoticed_) firstUnnoticed_ = std::chrono::steady_clock::now();
  unnoticed_ = true;
  // A fetch or a lookup on another thread applied it: the worker tells, after its next pass.
  if (!onWatchWorker) wakeWorker();
}

void FolderPhotoLibrary::noteChanges(const IndexResult& result) {
  if (!result.saved || result.added + result.removed + result.relocated + result.reread == 0)
    return;
  oweNotice();
}

std::optional<std::chrono::milliseconds> FolderPhotoLibrary::noticeIfDueLocked() {
  if (!unnoticed_) return std::nullopt;
  const bool caughtUp = pending_.empty() && !watcher_->hasQueuedEvents();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - firstUnnoticed_);
  if (!caughtUp && waited < kLongestNoticeDelay) return kLongestNoticeDelay - waited;
  unnoticed_ = false;
  notifyObservers();
  return std::nullopt;
}

void FolderPhotoLibrary::notifyObservers() {
  queue_.post([this] {
    for (const ChangeObserver& observer : observers_) observer();
  });
}

void FolderPhotoLibrary::registerChangeObserver(ChangeObserver observer) {
  if (!observer) return;
  queue_.post([this, observer = std::move(observer)]() mutable {
    observers_.push_back(std::move(observer));
  });
}

void FolderPhotoLibrary::noteWalk(const IndexResult& result) {
  if (!result.saved) return;
  noteChanges(result);
  if (result.offline != offline_.exchange(result.offline)) {
    // Everything shown vanishes, or comes back.
    oweNotice();
    if (result.offline) {
      std::fprintf(stderr,
                   "dedodurur: %s is empty, unreadable or another disk; its catalog is kept and "
                   "shows nothing until the photos are back\n",
                   options_.root.c_str());
    } else {
      std::fprintf(stderr, "dedodurur: %s is back\n", options_.root.c_str());
    }
  }
}

IndexResult FolderPhotoLibrary::walkLocked(bool readHeaders, const IndexProgress& progress,
                                           std::size_t maxReads) {
  IndexRequest request;
  request.readHeaders = readHeaders;
  request.progress = progress;
  request.maxReads = maxReads;
  if (!watching_) {
    IndexResult result = indexer_.update(*catalog_, request);
    noteWalk(result);
    return result;
  }
  // The walk watches every folder before it lists it, so nothing made meanwhile is missed.
  bool limitReached = false;
  watcher_->beginRewatch();
  request.onFolder = [&](const std::string& folder) {
    if (!limitReached && !watcher_->watch(folder)) limitReached = true;
  };
  watchedRoot_ = identityOf(options_.root);
  IndexResult result = indexer_.update(*catalog_, request);
  watcher_->endRewatch();
  noteWalk(result);
  if (limitReached) {
    stopWatching(WatchTrouble::kWatchLimit);
  } else if (result.saved && !result.deferred) {
    // Everything seen before the walk began is in what it found.
    pending_ = {};
  } else {
    pending_.wholeTree = true;
    if (result.deferred) wakeWorker();
  }
  return result;
}

IndexResult FolderPhotoLibrary::catchUpLocked(bool readHeaders, const IndexProgress& progress,
                                              std::size_t maxReads) {
  if (!watching_) return walkLocked(readHeaders, progress, maxReads);
  watcher_->drain(pending_);
  if (watcher_->overflowed() && !toldOverflow_) {
    toldOverflow_ = true;
    std::fprintf(stderr,
                 "dedodurur: more changes in %s than inotify could queue; the folder is walked "
                 "again after each such burst\n",
                 options_.root.c_str());
  }
  // A disk mounted over the root, or the root replaced, sends no event to the old watches.
  if (identityOf(options_.root) != watchedRoot_ || offline_) pending_.wholeTree = true;
  if (pending_.wholeTree) return walkLocked(readHeaders, progress, maxReads);
  IndexRequest request;
  request.readHeaders = readHeaders;
  request.progress = progress;
  request.maxReads = maxReads;
  std::set<std::string>& folders = readHeaders ? pending_.folders : pending_.removalFolders;
  if (folders.empty()) {
    // What a lookup drained is the worker's, which may not have seen its descriptor wake.
    if (!readHeaders && !pending_.empty()) wakeWorker();
    return IndexResult{.saved = true};
  }
  request.folders.emplace(folders.begin(), folders.end());
  IndexResult result = indexer_.update(*catalog_, request);
  noteChanges(result);
  if (result.saved && !(readHeaders && result.deferred)) {
    folders.clear();
    if (readHeaders) pending_.removalFolders.clear();
  }
  // What a lookup or a batch left unread is the worker's.
  if (result.deferred || (!readHeaders && !pending_.empty())) wakeWorker();
  return result;
}

Visibility FolderPhotoLibrary::visibility() const {
  if (offline_) return Visibility::kNothing;
  return grantedVisibility();
}

Visibility FolderPhotoLibrary::grantedVisibility() const {
  switch (catalog_->status()) {
    case authorization::kAuthorized:
      return Visibility::kEverything;
    case authorization::kLimited:
      return Visibility::kLimitedAlbums;
    default:
      return Visibility::kNothing;
  }
}

IndexResult FolderPhotoLibrary::refresh() {
  waitForFirstIndexing();
  base::MutexLock lock(updateMutex_);
  if (watching_) watcher_->drain(pending_);
  return walkLocked(true, IndexProgress());
}

void FolderPhotoLibrary::waitUntilIdleForTesting() { queue_.waitUntilIdleForTesting(); }

std::optional<LocatedAsset> FolderPhotoLibrary::locate(const std::string& localIdentifier) const {
  const auto found = catalog_->locate(localIdentifier, visibility());
  if (!found) return std::nullopt;
  return LocatedAsset{options_.root / found->relativePath, found->mediaType, found->facts};
}

void FolderPhotoLibrary::rereadAsset(const std::string& /*localIdentifier*/) {
  {
    // The indexing at open is reading it anyway, or has; one more walk after it settles it.
    base::MutexLock lock(indexedMutex_);
    if (indexing_) {
      rereadAfterIndexing_ = true;
      return;
    }
  }
  // One indexing brings every such file up to date, however many readers asked meanwhile.
  if (rereadQueued_.exchange(true)) return;
  queue_.post([this] {
    rereadQueued_ = false;
    refresh();
  });
}

AuthorizationStatus FolderPhotoLibrary::authorizationStatus(AccessLevel) {
  return catalog_->status();
}

void FolderPhotoLibrary::requestAuthorization(AccessLevel, AuthorizationHandler handler) {
  desk_.requestAuthorization(std::move(handler));
}

void FolderPhotoLibrary::presentLimitedLibraryPicker(ViewController&, PickerHandler handler) {
  desk_.presentPicker(std::move(handler));
}

AssetFetchResultPtr FolderPhotoLibrary::resultOf(std::vector<std::int64_t> rows) const {
  return std::make_shared<CatalogFetchResult>(catalog_, std::move(rows));
}

AssetFetchResultPtr FolderPhotoLibrary::fetchAssets(const FetchOptions& options) {
  if (grantedVisibility() == Visibility::kNothing) return resultOf({});
  // While the indexing at open runs, what it has committed so far.
  if (!indexing_) catchUp(true);
  if (visibility() == Visibility::kNothing) return resultOf({});
  AssetQuery query;
  query.visibility = visibility();
  query.mediaTypes = options.mediaTypes;
  query.byDate = !options.sortDescriptors.empty();
  if (query.byDate) query.ascending = options.sortDescriptors.front().ascending;
  return resultOf(catalog_->assetRows(query));
}

AssetFetchResultPtr FolderPhotoLibrary::fetchAssetsWithLocalIdentifiers(
    const std::vector<std::string>& localIdentifiers) {
  // Answered on the caller's thread, often the bridge's: vanished and moved files are seen to
  // at once, new ones (whose headers take a while) are left to the worker.
  if (!localIdentifiers.empty() && grantedVisibility() != Visibility::kNothing && !indexing_) {
    catchUp(false);
  }
  const Visibility shown = visibility();
  std::set<std::pair<std::int64_t, std::string>> found;
  if (shown != Visibility::kNothing) {
    for (const std::string& identifier : localIdentifiers) {
      if (const auto row = catalog_->rowOf(identifier, shown)) found.emplace(*row, identifier);
    }
  }
  std::vector<std::int64_t> rows;
  std::vector<std::string> asked;
  for (const auto& [row, identifier] : found) {
    rows.push_back(row);
    asked.push_back(identifier);
  }
  return std::make_shared<CatalogFetchResult>(catalog_, std::move(rows), std::move(asked));
}

CollectionFetchResultPtr FolderPhotoLibrary::fetchAssetCollections(int type, std::int64_t subtype) {
  std::vector<AssetCollection> found;
  const Visibility shown = visibility();
  const bool any = subtype == collection_subtype::kAny;
  if (shown != Visibility::kNothing && type == collection_type::kAlbum &&
      (any || subtype == collection_subtype::kAlbumRegular)) {
    for (const CatalogFolder& folder : catalog_->folders(shown)) {
      found.push_back({folder.localIdentifier, collection_type::kAlbum,
                       collection_subtype::kAlbumRegular, folder.title});
    }
  }
  if (shown != Visibility::kNothing && type == collection_type::kSmartAlbum) {
    for (const SmartAlbum& album : kSmartAlbums) {
      if (any || album.subtype == subtype) {
        found.push_back(
            {album.localIdentifier, collection_type::kSmartAlbum, album.subtype, album.title});
      }
    }
  }
  return std::make_shared<VectorFetchResult<AssetCollection>>(std::move(found));
}

AssetFetchResultPtr FolderPhotoLibrary::fetchAssetsInCollection(const AssetCollection& collection) {
  AssetQuery query;
  query.visibility = visibility();
  if (query.visibility == Visibility::kNothing) return resultOf({});
  bool known = false;
  for (const SmartAlbum& album : kSmartAlbums) {
    if (collection.localIdentifier == album.localIdentifier) {
      query.scope = album.scope;
      known = true;
    }
  }
  if (!known) {
    const auto folder = catalog_->folder(collection.localIdentifier);
    if (!folder) return resultOf({});
    query.scope = AssetQuery::Scope::kFolder;
    query.folder = folder->row;
  }
  return resultOf(catalog_->assetRows(query));
}

std::optional<LocatedAsset> FolderPhotoLibrary::locateResource(
    const AssetResource& resource) const {
  const std::vector<StoredResource> stored =
      catalog_->resources(resource.assetLocalIdentifier, visibility());
  const StoredResource* chosen = nullptr;
  for (const StoredResource& candidate : stored) {
    if (candidate.type != resource.type) continue;
    if (candidate.fileName == resource.originalFilename) {
      chosen = &candidate;
      break;
    }
    if (chosen == nullptr) chosen = &candidate;
  }
  if (chosen == nullptr) return std::nullopt;
  LocatedAsset located{options_.root / chosen->relativePath,
                       mediaTypeOfResource(chosen->type, chosen->mediaType), chosen->facts};
  if (chosen->embedded) {
    located.offset = chosen->offset;
    located.length = chosen->length;
  }
  return located;
}

std::vector<AssetResource> FolderPhotoLibrary::assetResources(const Asset& asset) {
  std::vector<StoredResource> stored;
  const bool visited = visitedAsset.resource != nullptr &&
                       visitedAsset.asset->localIdentifier == asset.localIdentifier;
  if (visited && !visitedAsset.resource->companions) {
    stored.push_back(*visitedAsset.resource);
  } else if (visited) {
    stored = catalog_->resources(asset.localIdentifier, visibility());
  } else {
    // One lookup for the usual asset of one file; the whole list only for the others.
    std::optional<StoredResource> primary = catalog_->resource(asset.localIdentifier, visibility());
    if (!primary) return {};
    if (primary->companions) {
      stored = catalog_->resources(asset.localIdentifier, visibility());
    } else {
      stored.push_back(std::move(*primary));
    }
  }
  return assetResourcesOf(asset.localIdentifier, std::move(stored));
}

LibraryEntry FolderPhotoLibrary::entryOf(CatalogPageRow row, Visibility shown) const {
  LibraryEntry entry;
  entry.asset = std::move(row.asset);
  // The usual asset of one file has its resource on its row; others are read whole.
  std::vector<StoredResource> stored;
  if (row.resource.companions) stored = catalog_->resources(entry.asset.localIdentifier, shown);
  if (stored.empty()) stored.push_back(std::move(row.resource));
  entry.resources = assetResourcesOf(entry.asset.localIdentifier, std::move(stored));
  entry.group = groupOf(row.folder, row.capture);
  entry.position = row.position;
  return entry;
}

LibraryPage FolderPhotoLibrary::fetchPage(const PageQuery& query) {
  LibraryPage page;
  const Visibility shown = visibility();
  CatalogPageQuery rows;
  rows.visibility = shown;
  rows.order = query.order;
  rows.after = query.after;
  rows.mediaTypes = query.mediaTypes;
  rows.since = query.since;
  const std::size_t limit = std::max<std::size_t>(query.limit, 1);
  // One more than asked tells whether anything follows.
  rows.limit = limit + 1;
  if (query.leaveOut && shown != Visibility::kNothing) {
    // The groups are the folders shown and the root, each with its captures and the rest.
    std::vector<CatalogFolder> folders = catalog_->folders(shown);
    folders.push_back(CatalogFolder{});
    for (const bool capture : {false, true}) {
      for (const CatalogFolder& folder : folders) {
        if (query.leaveOut(groupOf(folder.relativePath, capture))) {
          rows.excludedFolders[capture ? 1 : 0].push_back(folder.row);
        }
      }
    }
  }
  std::vector<CatalogPageRow> found = catalog_->pageRows(rows, &page.mark);
  page.more = found.size() > limit;
  if (page.more) found.resize(limit);
  page.entries.reserve(found.size());
  for (CatalogPageRow& row : found) page.entries.push_back(entryOf(std::move(row), shown));
  return page;
}

std::vector<SourceCount> FolderPhotoLibrary::countSources(
    const std::optional<std::vector<std::string>>& localIdentifiers) {
  const Visibility shown = visibility();
  std::vector<CatalogGroupCount> groups;
  if (!localIdentifiers) {
    groups = catalog_->groupCounts(shown);
  } else if (shown != Visibility::kNothing) {
    std::vector<std::int64_t> rows;
    for (const std::optional<std::int64_t>& row : catalog_->rowsOf(*localIdentifiers, shown)) {
      if (row) rows.push_back(*row);
    }
    groups = catalog_->groupCounts(shown, rows);
  }
  std::vector<SourceCount> counts;
  for (const CatalogGroupCount& group : groups) {
    SourceGroup source = groupOf(group.folder, group.capture);
    auto count = std::find_if(counts.begin(), counts.end(),
                              [&](const SourceCount& c) { return c.group == source; });
    if (count == counts.end()) count = counts.insert(counts.end(), SourceCount{std::move(source)});
    (group.mediaType == media_type::kVideo ? count->videos : count->images) += group.count;
  }
  return counts;
}

std::vector<std::optional<LibraryEntry>> FolderPhotoLibrary::fetchEntries(
    const std::vector<std::string>& localIdentifiers) {
  std::vector<std::optional<LibraryEntry>> entries(localIdentifiers.size());
  const Visibility shown = visibility();
  if (shown == Visibility::kNothing || localIdentifiers.empty()) return entries;
  const std::vector<std::optional<std::int64_t>> rows = catalog_->rowsOf(localIdentifiers, shown);
  std::vector<std::int64_t> distinct;
  for (const auto& row : rows) {
    if (row) distinct.push_back(*row);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::optional<CatalogPageRow>> found = catalog_->pageRows(distinct);
  std::map<std::int64_t, LibraryEntry> byRow;
  for (std::optional<CatalogPageRow>& row : found) {
    if (!row || row->asset.mediaType == media_type::kAudio ||
        row->asset.mediaType == media_type::kUnknown) {
      continue;
    }
    const std::int64_t id = row->position.row;
    byRow.emplace(id, entryOf(std::move(*row), shown));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) continue;
    auto entry = byRow.find(*rows[i]);
    if (entry == byRow.end()) continue;
    entries[i] = entry->second;
    // An alias stays the name the caller knows the asset by.
    entries[i]->asset.localIdentifier = localIdentifiers[i];
    for (AssetResource& resource : entries[i]->resources) {
      resource.assetLocalIdentifier = localIdentifiers[i];
    }
  }
  return entries;
}

void FolderPhotoLibrary::performChanges(ChangeBody body, ChangeCompletion completion) {
  auto requests = std::make_shared<Requests>();
  body(*requests);
  queue_.post([this, requests, completion = std::move(completion)] {
    auto [success, error] = apply(requests->deletions, requests->favorites);
    completion(success, std::move(error));
  });
}

std::pair<bool, std::string> FolderPhotoLibrary::apply(
    const std::vector<std::string>& deletions,
    const std::vector<std::pair<std::string, bool>>& favorites) {
  base::MutexLock lock(updateMutex_);
  const Visibility shown = visibility();
  if (shown == Visibility::kNothing) return {false, "the photo library is not authorized"};
  std::vector<std::pair<std::int64_t, bool>> favoriteRows;
  for (const auto& [identifier, favorite] : favorites) {
    if (const auto row = catalog_->rowOf(identifier, shown))
      favoriteRows.emplace_back(*row, favorite);
  }
  // An identifier the library does not know names nothing left to delete.
  std::vector<std::int64_t> removed;
  std::vector<LibraryFile> files;
  std::set<std::int64_t> seen;
  // Every file is reached from this one descriptor, through real folders only, so that a
  // folder swapped for a link mid-batch cannot send files from outside the library away.
  std::shared_ptr<const base::unique_fd> root;
  for (const std::string& identifier : deletions) {
    const auto row = catalog_->rowOf(identifier, shown);
    if (!row || !seen.insert(*row).second) continue;
    const std::vector<StoredResource> stored = catalog_->resources(identifier, shown);
    if (stored.empty()) continue;
    if (!root) {
      root = std::make_shared<const base::unique_fd>(
          ::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!*root) {
        const int failure = errno;
        return {false,
                base::systemError("cannot open " + options_.root.string(), failure).message()};
      }
    }
    removed.push_back(*row);
    // Every file of the asset goes, each with its own .trashinfo; a clip inside a still goes
    // with the still.
    for (const StoredResource& file : stored) {
      if (file.embedded) continue;
      files.push_back(LibraryFile{root, options_.root, fs::path(file.relativePath),
                                  std::pair{file.facts.device, file.facts.inode}});
    }
  }
  std::vector<TrashedFile> trashed;
  const auto putBack = [this, &trashed](std::string& error) {
    for (auto it = trashed.rbegin(); it != trashed.rend(); ++it) {
      if (base::Status back = trash_.restore(*it); !back) error += "; " + back.error().message();
    }
  };
  for (const LibraryFile& file : files) {
    bool vanished = false;
    base::Result<TrashedFile> moved = trash_.moveToTrash(file, &vanished);
    // Deleted outside the app since the lookup: what was asked for is done already.
    if (!moved && vanished) continue;
    if (!moved) {
      std::string error = moved.error().message();
      putBack(error);
      return {false, error};
    }
    trashed.push_back(*std::move(moved));
  }
  if (!catalog_->applyChange(favoriteRows, removed)) {
    std::string error = "the catalog refused the change";
    putBack(error);
    return {false, error};
  }
  return {true, ""};
}

}  // namespace dd::platform::linux_desktop
