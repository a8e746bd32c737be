// The photo library of a Linux desktop: a folder of photos, videos and audio files indexed
// into a SQLite catalog. Folders below the root that hold files are its albums; favourites
// and the access granted live in the catalog; deletions go to the desktop trash.
//
// The catalog follows the folder: inotify watches every folder, and a worker thread of the
// library applies what changed (reading the headers of new and changed files) shortly after.
// A fetch of all assets, a scan's synchronize() and every lookup by identifier first apply
// the events already queued, so answers follow the folder as it is when they are asked.
// Where events cannot be had (a network or FUSE file system, the inotify watch limit) the
// folder is walked again before each of those instead, as said once on standard error.
//
// A root that turns empty or unreadable, or another disk mounted in its place, makes the
// library offline: everything is hidden and nothing forgotten until the files are back.
//
// Callbacks (authorization, picker, change completions, change observers) run on the
// library's own worker thread, one at a time, never inside the call that asked for them. The
// observers hear of what the catalog took in from the folder (whoever applied it: the
// watcher's worker, a fetch, a lookup) once the worker has caught up, or a second after the
// first change of a burst that goes on longer, and of every change of access.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "dispatch/thread.h"
#include "dispatch/worker_pool.h"
#include "platform/linux/files/located_asset.h"
#include "platform/linux/library/access_desk.h"
#include "platform/linux/library/catalog.h"
#include "platform/linux/library/folder_watcher.h"
#include "platform/linux/library/indexer.h"
#include "platform/linux/library/terminal_prompt.h"
#include "platform/linux/library/trash.h"
#include "platform/linux/media/media_probe.h"
#include "platform/photo_library.h"

namespace dd::platform::linux_desktop {

struct FolderPhotoLibraryOptions {
  std::filesystem::path root;
  // Usually defaultCatalogPath(root, container).
  std::filesystem::path catalog;
  // Replaces the status kept in the catalog at open (authorization::kNotDetermined makes
  // the first request ask again).
  std::optional<AuthorizationStatus> access;
  // Replaces, at open, the albums (folder titles) that limited access shows; the person
  // changes them later on the consent page or the terminal.
  std::optional<std::vector<std::string>> limitedAlbums;
  // Null: standard input and standard error. Asked besides the consent page when interactive.
  std::shared_ptr<TerminalPrompt> terminal;
  // Called on the library's worker thread when a question about access opens, to show the
  // consent page. Null: only the terminal (and AccessDesk::answer) can answer.
  std::function<void(AccessQuestion)> onQuestion;
  // Empty: $XDG_DATA_HOME/Trash.
  std::filesystem::path homeTrash;
  // Empty: rename(2). Tests make moves fail with it.
  DesktopTrash::Rename rename;
  // The progress bar of a first indexing, when standard error is a terminal.
  bool showProgress = true;
  // False: no inotify, the walk before every full fetch and lookup, as on a network disk.
  bool watch = true;
  // Null: makeMediaProbe(). Tests give one that tells what the real one cannot yet.
  std::shared_ptr<const MediaProbe> probe;
};

class FolderPhotoLibrary final : public PhotoLibrary {
 public:
  // Opens (or creates) the catalog and starts bringing it up to date with the folder, on the
  // library's worker: fetches answer what it holds so far (a first indexing commits batches
  // as it reads them), indexingProgress() says how far it is, and the observers hear of new
  // assets about once a second. An error saying why when the catalog cannot be opened or
  // cannot record the access options; never null.
  static base::Result<std::unique_ptr<FolderPhotoLibrary>> open(FolderPhotoLibraryOptions options);
  // Stops watching, then runs the callbacks still queued.
  ~FolderPhotoLibrary() override;

  // The file of an asset the current access shows; nothing for others. Any thread: the
  // image and resource managers' AssetLocator.
  std::optional<LocatedAsset> locate(const std::string& localIdentifier) const;
  // The file of one resource of such an asset (found by its type and file name; by its type
  // alone when the name matches none), with the byte range of a clip inside a still; nothing
  // for others. Any thread: the resource manager's ResourceLocator.
  std::optional<LocatedAsset> locateResource(const AssetResource& resource) const;
  // Asks for the asset's file to be read again, for a reader that found it is not what the
  // catalog says (changed, replaced by a link, gone). Returns at once; the catalog catches up
  // on the library's queue. Any thread.
  void rereadAsset(const std::string& localIdentifier);
  // Walks the whole folder now and brings the catalog up to date, after the indexing begun at
  // open. Any thread but the library's own.
  IndexResult refresh();
  // Blocks until the indexing begun at open has ended. Any thread but the library's own.
  void waitForFirstIndexing();
  // Whether inotify follows the folder (false: the walk before each fetch and lookup).
  bool watching() const { return watching_; }
  // Whether the root is empty, unreadable or another disk while the catalog holds assets.
  bool offline() const { return offline_; }
  // True while the catalog keeps this run's changes in memory, its file refusing them (a full
  // disk). Any thread.
  bool unsaved() const { return catalog_->unsaved(); }
  // Blocks until every queued callback has run. Tests only.
  void waitUntilIdleForTesting();
  // Blocks until the watcher's worker has applied every event queued so far, without any
  // lookup doing it. Tests only.
  void waitForWatcherForTesting();
  // The questions about access, for the consent page. Lives as long as the library.
  AccessDesk& accessDesk() { return desk_; }

  AuthorizationStatus authorizationStatus(AccessLevel level) override;
  void requestAuthorization(AccessLevel level, AuthorizationHandler handler) override;
  void presentLimitedLibraryPicker(ViewController& from, PickerHandler handler) override;
  AssetFetchResultPtr fetchAssets(const FetchOptions& options) override;
  AssetFetchResultPtr fetchAssetsWithLocalIdentifiers(
      const std::vector<std::string>& localIdentifiers) override;
  CollectionFetchResultPtr fetchAssetCollections(int type, std::int64_t subtype) override;
  AssetFetchResultPtr fetchAssetsInCollection(const AssetCollection& collection) override;
  std::vector<AssetResource> assetResources(const Asset& asset) override;
  void performChanges(ChangeBody body, ChangeCompletion completion) override;
  // Applies every queued change of the folder, headers read, before it returns. Any thread but
  // the library's own.
  void synchronize() override;
  // Any thread; the observer runs on the library's queue.
  void registerChangeObserver(ChangeObserver observer) override;
  // From the catalog's indexes, as it is: no catch-up with the folder first, so that they
  // answer at once even while an indexing holds the catalog's writer.
  LibraryPage fetchPage(const PageQuery& query) override;
  std::vector<SourceCount> countSources(
      const std::optional<std::vector<std::string>>& localIdentifiers) override;
  std::vector<std::optional<LibraryEntry>> fetchEntries(
      const std::vector<std::string>& localIdentifiers) override;
  // While the indexing begun at open runs: the files its walk has seen so far, and the assets
  // it has taken in (counting those the catalog already held as they were). Any thread.
  std::optional<IndexingProgress> indexingProgress() const override;

 private:
  class Requests;

  FolderPhotoLibrary(FolderPhotoLibraryOptions options, std::shared_ptr<Catalog> catalog);

  // What the access granted shows; nothing while offline.
  Visibility visibility() const;
  Visibility grantedVisibility() const;
  void startWatching();
  // The indexing begun at open, on the worker before it starts watching: the catalog's lock is
  // held for the walk and each batch's commit only.
  void indexAtStart();
  // Records a batch of the indexing at open, telling the observers at most once a second.
  void noteBatch(const IndexResult& batch) REQUIRES(updateMutex_);
  // Applies what the watcher has seen (or walks, without a watcher). Without `readHeaders`
  // only what needs no file contents: for lookups on threads that must not wait for them.
  // `maxReads` as IndexRequest's: the worker reads in batches, so that lookups on other
  // threads wait for one batch at most.
  void catchUp(bool readHeaders, std::size_t maxReads = 0);
  IndexResult catchUpLocked(bool readHeaders, const IndexProgress& progress,
                            std::size_t maxReads = 0) REQUIRES(updateMutex_);
  IndexResult walkLocked(bool readHeaders, const IndexProgress& progress, std::size_t maxReads = 0)
      REQUIRES(updateMutex_);
  void noteWalk(const IndexResult& result) REQUIRES(updateMutex_);
  // Records that the catalog took in what `result` says, for the observers.
  void noteChanges(const IndexResult& result) REQUIRES(updateMutex_);
  // Tells the observers of the changes noted, once the worker has caught up or the burst has
  // gone on for a while; how long the worker may wait for more before it must tell, if it owes
  // a notice. The worker's own: it runs right after a pass, under the same lock.
  std::optional<std::chrono::milliseconds> noticeIfDueLocked() REQUIRES(updateMutex_);
  void oweNotice() REQUIRES(updateMutex_);
  void notifyObservers();
  void stopWatching(WatchTrouble trouble);
  void wakeWorker();
  void watchLoop();
  std::pair<bool, std::string> apply(const std::vector<std::string>& deletions,
                                     const std::vector<std::pair<std::string, bool>>& favorites);
  AssetFetchResultPtr resultOf(std::vector<std::int64_t> rows) const;
  LibraryEntry entryOf(CatalogPageRow row, Visibility shown) const;

  const FolderPhotoLibraryOptions options_;
  const std::shared_ptr<Catalog> catalog_;
  const std::unique_ptr<TypeRegistry> types_;
  const std::shared_ptr<const MediaProbe> probe_;
  const Indexer indexer_;
  const std::shared_ptr<TerminalPrompt> terminal_;
  DesktopTrash trash_;
  // Held by an indexing and by the application of a change: each reads the catalog, works
  // on files, then writes what it learned, and neither may see the other half done. It also
  // guards the watcher and what it has seen.
  base::Mutex updateMutex_;
  // Not guarded: made by startWatching before the worker starts and never replaced; its wake
  // descriptor is for any thread.
  std::unique_ptr<FolderWatcher> watcher_;
  PendingChanges pending_ GUARDED_BY(updateMutex_);
  // Device and inode.
  std::pair<std::int64_t, std::int64_t> watchedRoot_ GUARDED_BY(updateMutex_){-1, -1};
  bool toldOverflow_ GUARDED_BY(updateMutex_) = false;
  // Changes taken in since the observers were last told, and when the first of them was.
  bool unnoticed_ GUARDED_BY(updateMutex_) = false;
  std::chrono::steady_clock::time_point firstUnnoticed_ GUARDED_BY(updateMutex_);
  // When the observers last heard of a batch of the indexing at open.
  std::optional<std::chrono::steady_clock::time_point> lastBatchNotice_ GUARDED_BY(updateMutex_);
  std::atomic<bool> watching_{false};
  std::atomic<bool> offline_{false};
  // The watcher's worker: polls the watcher's two descriptors, applies what it reads.
  std::atomic<bool> stopping_{false};
  base::Mutex idleMutex_;
  base::CondVar idle_;
  dispatch::Thread watchThread_;
  std::atomic<bool> rereadQueued_{false};
  // Set at open until its indexing has ended; what it has come to.
  std::atomic<bool> indexing_{false};
  std::atomic<std::int64_t> indexSeen_{0};
  std::atomic<std::int64_t> indexDone_{0};
  base::Mutex indexedMutex_;
  base::CondVar indexed_;
  // A reader asked for a file to be read again while the indexing at open ran.
  bool rereadAfterIndexing_ GUARDED_BY(indexedMutex_) = false;
  // Touched on the queue only.
  std::vector<ChangeObserver> observers_;
  // Before the queue: the queue's last callbacks may still reach it.
  AccessDesk desk_;
  // Last: destroyed first, so that queued callbacks still find the rest.
  dispatch::SerialQueue queue_;
};

}  // namespace dd::platform::linux_desktop
