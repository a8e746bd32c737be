// The photo library of a Linux desktop: a folder of photos, videos and audio files indexed
// into a SQLite catalog. Folders below the root that hold files are its albums; favourites
// and the access granted live in the catalog; deletions go to the desktop trash.
//
// Callbacks (authorization, picker, change completions) run on the library's own worker
// thread, one at a time, never inside the call that asked for them.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/worker_pool.h"
#include "platform/linux/access_desk.h"
#include "platform/linux/catalog.h"
#include "platform/linux/indexer.h"
#include "platform/linux/located_asset.h"
#include "platform/linux/media_probe.h"
#include "platform/linux/terminal_prompt.h"
#include "platform/linux/trash.h"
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
};

class FolderPhotoLibrary final : public PhotoLibrary {
 public:
  // Opens (or creates) the catalog and brings it up to date with the folder. Null, with
  // `error` set, when the catalog cannot be opened.
  static std::unique_ptr<FolderPhotoLibrary> open(FolderPhotoLibraryOptions options,
                                                  std::string& error);
  // Runs the callbacks still queued first.
  ~FolderPhotoLibrary() override;

  // The file of an asset the current access shows; nothing for others. Any thread: the
  // image and resource managers' AssetLocator.
  std::optional<LocatedAsset> locate(const std::string& localIdentifier) const;
  // Brings the catalog up to date now. Any thread.
  IndexResult refresh();
  // Blocks until every queued callback has run. Tests only.
  void waitUntilIdleForTesting();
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

 private:
  class Requests;

  FolderPhotoLibrary(FolderPhotoLibraryOptions options, std::shared_ptr<Catalog> catalog);

  Visibility visibility() const;
  IndexResult refresh(const IndexProgress& progress);
  std::pair<bool, std::string> apply(const std::vector<std::string>& deletions,
                                     const std::vector<std::pair<std::string, bool>>& favorites);
  AssetFetchResultPtr resultOf(std::vector<std::int64_t> rows) const;

  const FolderPhotoLibraryOptions options_;
  const std::shared_ptr<Catalog> catalog_;
  const std::unique_ptr<TypeRegistry> types_;
  const std::unique_ptr<MediaProbe> probe_;
  const Indexer indexer_;
  const std::shared_ptr<TerminalPrompt> terminal_;
  DesktopTrash trash_;
  // Held by an indexing and by the application of a change: each reads the catalog, works
  // on files, then writes what it learned, and neither may see the other half done.
  std::mutex updateMutex_;
  // Before the queue: the queue's last callbacks may still reach it.
  AccessDesk desk_;
  // Last: destroyed first, so that queued callbacks still find the rest.
  dispatch::SerialQueue queue_;
};

}  // namespace dd::platform::linux_desktop
