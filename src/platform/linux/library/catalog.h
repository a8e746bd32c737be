// The folder library's catalog: one SQLite file that remembers every asset found below the
// root (its identity on disk, the facts read from its headers, its favourite flag), the
// folders that hold assets, and the access the user granted. All methods are thread-safe:
// one connection, used under a lock for one short statement or transaction at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/linux/files/asset_file.h"
#include "platform/linux/media/media_facts.h"
#include "platform/photo_library.h"
#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

// A new local identifier: an upper-case random UUID and the "/L0/001" of a library asset.
std::string makeAssetIdentifier();

// The absolute, lexically normal form of a root folder, without a trailing separator.
std::filesystem::path normalizedRoot(const std::filesystem::path& root);

// Where the app keeps the catalog of `root`: inside the container when there is one, else in
// $XDG_DATA_HOME/dedodurur, named after a SHA-256 of the root's absolute path.
std::filesystem::path defaultCatalogPath(const std::filesystem::path& root,
                                         const std::optional<std::filesystem::path>& container);

// Where a file is on disk and what it looked like when it was last read.
struct FileIdentity {
  std::string relativePath;  // generic form, relative to the root
  std::int64_t device = 0;
  std::int64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
};

// A file of an asset besides the one its catalog row holds (the primary): a Live Photo's clip,
// an original beside its edited render, a RAW beside its JPEG, a sidecar.
struct CatalogResource {
  FileIdentity identity;
  int type = 0;  // resource_type
  // The byte range facts.embeddedVideoOffset/Length of the file, not the whole file (a motion
  // photo's clip); such a resource is no file of its own to the indexer.
  bool embedded = false;
  int mediaType = media_type::kUnknown;
  MediaFacts facts;  // the file's own
  std::string uti;
  std::string fileName;
};

struct IndexedFile {
  std::int64_t row = 0;       // the asset's
  std::int64_t resource = 0;  // 0: the asset's primary file, else its CatalogResource's row
  FileIdentity identity;
  std::string uti;
  int type = 0;  // resource_type; 0 for a primary written before assets had several files
  int mediaType = media_type::kUnknown;
  MediaFacts facts;  // the file's own, as it was read
};

// Everything the catalog stores about an asset but its favourite flag.
struct CatalogEntry {
  std::string localIdentifier;
  FileIdentity identity;
  int mediaType = media_type::kUnknown;
  MediaFacts facts;
  std::string uti;
  std::string fileName;
  bool screenRecording = false;
  // Carried over from the tombstone of a file that came back.
  bool favorite = false;
  // The primary file's resource type, and its own creation date (`facts` hold the asset's).
  int resourceType = 0;
  std::optional<Timestamp> fileDate;
  // The asset's other files; a reread replaces those the catalog held.
  std::vector<CatalogResource> companions;
};

// An identifier given to an asset that has since joined another: it names that one now. The
// device and inode are those of the file it was given to, which takes it back on leaving.
struct Alias {
  std::string localIdentifier;
  std::int64_t device = 0;
  std::int64_t inode = 0;
};

// What the catalog remembers of an asset whose file vanished, so that the same file coming
// back gets its identifier (and favourite flag) again.
struct Tombstone {
  std::string localIdentifier;
  FileIdentity identity;
  bool favorite = false;
};

struct IndexChanges {
  // Their rows become tombstones.
  std::vector<std::int64_t> removed;
  // Same file, same contents, another place or inode: the facts stay.
  std::vector<std::pair<std::int64_t, FileIdentity>> relocated;
  // The same for other files of an asset, by their CatalogResource rows.
  std::vector<std::pair<std::int64_t, FileIdentity>> relocatedCompanions;
  // Assets whose files joined another (from, into): the first's identifier becomes an alias
  // of the second, which is favourite when either was. Applied before `reread`.
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  // Same asset whose files changed: everything is read again, identifier and favourite stay.
  std::vector<std::pair<std::int64_t, CatalogEntry>> reread;
  // A local identifier taken from a tombstone or an alias drops that one.
  std::vector<CatalogEntry> added;
};

// Which assets a query may return under the current authorization.
enum class Visibility { kNothing, kEverything, kLimitedAlbums };

struct AssetQuery {
  enum class Scope { kAll, kFolder, kVideos, kFavorites, kScreenshots, kScreenRecordings };
  Scope scope = Scope::kAll;
  std::int64_t folder = 0;  // with kFolder
  Visibility visibility = Visibility::kEverything;
  std::optional<std::vector<int>> mediaTypes;
  // Creation date (modification date when there is none), ties in catalog order; else
  // catalog order alone.
  bool byDate = true;
  bool ascending = true;
};

struct CatalogFolder {
  std::int64_t row = 0;
  std::string localIdentifier;
  std::string relativePath;
  std::string title;
};

struct LocatedFile {
  std::string relativePath;
  int mediaType = media_type::kUnknown;
  FileFacts facts;  // as the file was when it was last indexed
};

struct StoredResource {
  std::string uti;
  std::string fileName;
  std::int64_t size = 0;
  int mediaType = media_type::kUnknown;  // the asset's
  int type = 0;                          // resource_type; 0: the one the media type gives
  // Whether the asset has other resources than this one (read them with resources()).
  bool companions = false;
  // Where it is, for resources().
  std::string relativePath;
  FileFacts facts;
  bool embedded = false;  // the byte range below of the file, not all of it
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// One page of assets in a page order, for FolderPhotoLibrary::fetchPage.
struct CatalogPageQuery {
  Visibility visibility = Visibility::kEverything;
  PageOrder order = PageOrder::kOldest;
  std::optional<PagePosition> after;
  std::vector<int> mediaTypes;
  // Groups left out, by folder row (0: the root), for assets that are not [0] and are [1]
  // screen captures.
  std::vector<std::int64_t> excludedFolders[2];
  std::optional<std::int64_t> since;  // only rows above it
  std::size_t limit = 100;
};

// An asset as a page lists it, read from its catalog row.
struct CatalogPageRow {
  Asset asset;
  StoredResource resource;  // the primary
  std::string folder;       // the folder's path relative to the root, "" for the root
  bool capture = false;
  PagePosition position;
};

// How many assets of one media type one group holds.
struct CatalogGroupCount {
  std::string folder;  // as CatalogPageRow's
  bool capture = false;
  int mediaType = media_type::kUnknown;
  std::int64_t count = 0;
};

// Whether an asset counts as a screen capture, for the catalog's column and the scan alike: a
// screenshot, a screen recording, or a file named as one.
bool isScreenCapture(int mediaType, std::uint64_t subtypes, bool screenRecording,
                     std::string_view fileName);

class Catalog {
 public:
  // Creates the file and its folder when missing. An error saying why when the file cannot be
  // opened or was written by a newer version; never a null catalog.
  static base::Result<std::shared_ptr<Catalog>> open(const std::filesystem::path& file);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  std::vector<IndexedFile> indexedFiles() const;
  // The files directly in these folders (relative paths, "" for the root), not below them.
  std::vector<IndexedFile> indexedFiles(const std::vector<std::string>& folders) const;
  // The tombstones at these files' paths or of their device and inode.
  std::vector<Tombstone> tombstonesFor(std::span<const FileIdentity> files) const;
  // The aliases given to files of these devices and inodes.
  std::vector<Alias> aliasesFor(std::span<const FileIdentity> files) const;
  // One transaction; folders that come to hold assets get an album, those left empty lose it.
  bool applyIndexChanges(const IndexChanges& changes);
  // While many batches are taken in one after another (a first indexing), the writer keeps a
  // page cache large enough for the random keys of a catalog of a million assets; after, the
  // usual one again, which frees the rest.
  void setTakingInMany(bool many) EXCLUDES(mutex_);

  // Small facts about the library kept beside its assets (the root's device); nothing when
  // unset or unreadable.
  std::optional<std::int64_t> libraryValue(const std::string& key) const;
  bool setLibraryValue(const std::string& key, std::int64_t value);

  std::vector<std::int64_t> assetRows(const AssetQuery& query) const;
  // The assets of `rows`, in that order; absent for rows no longer in the catalog. With
  // `resources`, each asset's resource comes along from the same row.
  std::vector<std::optional<Asset>> assets(
      std::span<const std::int64_t> rows,
      std::vector<std::optional<StoredResource>>* resources = nullptr) const;
  std::optional<std::int64_t> rowOf(const std::string& localIdentifier,
                                    Visibility visibility) const;
  std::optional<StoredResource> resource(const std::string& localIdentifier,
                                         Visibility visibility) const;
  // Every resource of the asset `visibility` shows, in library order (by resource type, then
  // name), the primary's type filled in; empty for an asset it does not show.
  std::vector<StoredResource> resources(const std::string& localIdentifier,
                                        Visibility visibility) const;
  std::optional<LocatedFile> locate(const std::string& localIdentifier) const;
  // The file of an asset `visibility` shows. On a connection of its own, so that the lookups
  // a background pass makes for every file never wait for a scan's long read, nor hold the
  // lock a scan waits for while the pass's low-priority thread is off the CPU. Any thread.
  std::optional<LocatedFile> locate(const std::string& localIdentifier,
                                    Visibility visibility) const;

  // Up to query.limit rows in query.order, read in one snapshot; `lastRow`, when given, gets
  // lastRow() of the same snapshot.
  std::vector<CatalogPageRow> pageRows(const CatalogPageQuery& query,
                                       std::int64_t* lastRow = nullptr) const;
  // The rows of these assets, in that order; absent for rows not in the catalog.
  std::vector<std::optional<CatalogPageRow>> pageRows(std::span<const std::int64_t> rows) const;
  // The row of each identifier (or alias) `visibility` shows, in order; absent for others.
  std::vector<std::optional<std::int64_t>> rowsOf(std::span<const std::string> localIdentifiers,
                                                  Visibility visibility) const;
  // The images and videos `visibility` shows by group, from the counts the catalog keeps;
  // with `rows`, of those rows only (each once).
  std::vector<CatalogGroupCount> groupCounts(Visibility visibility) const;
  std::vector<CatalogGroupCount> groupCounts(Visibility visibility,
                                             std::span<const std::int64_t> rows) const;
  // The highest row the catalog has given an asset: rows are never given twice, so assets
  // taken in later have higher ones.
  std::int64_t lastRow() const;

  std::vector<CatalogFolder> folders(Visibility visibility) const;
  std::optional<CatalogFolder> folder(const std::string& localIdentifier) const;

  AuthorizationStatus status() const;
  bool setStatus(AuthorizationStatus status);
  std::vector<std::string> limitedAlbums() const;
  bool setLimitedAlbums(const std::vector<std::string>& titles);

  // One transaction: the favourites set, the rows removed, empty folders' albums gone.
  bool applyChange(const std::vector<std::pair<std::int64_t, bool>>& favorites,
                   const std::vector<std::int64_t>& removed);

  // True while the catalog lives in memory because its file could not take a write (a full
  // disk): every read and write of this run sees the changes, which go to the file at a later
  // write once it takes them again, or when the catalog closes. Any thread.
  bool unsaved() const { return inMemory_.load(); }

 private:
  struct Connection;
  struct Lookups;
  Catalog(std::unique_ptr<Connection> connection, std::unique_ptr<Lookups> lookups);
  // Prepares the statements kept for the connection's database; false when one cannot be.
  static bool prepare(Connection& connection);

  // Runs `change` under the lock. When it fails because the disk is full, the catalog moves
  // into memory and `change` runs again there; while in memory, the file is offered the
  // changes first, at most every kSaveInterval.
  bool write(const std::function<bool()>& change) EXCLUDES(mutex_);
  // A copy of the file in memory becomes the connection; false when it cannot be made.
  bool moveToMemory() REQUIRES(mutex_);
  // Writes the copy in memory to the file and returns to it; false when it cannot yet.
  bool saveFromMemory() REQUIRES(mutex_);

  bool setLibraryValueNow(const std::string& key, std::int64_t value) REQUIRES(mutex_);
  bool applyIndexChangesNow(const IndexChanges& changes) REQUIRES(mutex_);
  bool setStatusNow(AuthorizationStatus status) REQUIRES(mutex_);
  bool setLimitedAlbumsNow(const std::vector<std::string>& titles) REQUIRES(mutex_);
  bool applyChangeNow(const std::vector<std::pair<std::int64_t, bool>>& favorites,
                      const std::vector<std::int64_t>& removed) REQUIRES(mutex_);
  // The lookups' read-only connection to `file`; null when it cannot be opened.
  static std::unique_ptr<Lookups> openLookups(const std::filesystem::path& file);

  mutable base::Mutex mutex_;
  // The access status, read on every fetch and call: only setStatus changes it, so it is read
  // from the file once.
  mutable std::optional<AuthorizationStatus> cachedStatus_ GUARDED_BY(mutex_);
  const std::unique_ptr<Connection> connection_ PT_GUARDED_BY(mutex_);
  // The file's own connection while connection_ is the copy in memory; null otherwise.
  std::unique_ptr<Connection> onDisk_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point nextSave_ GUARDED_BY(mutex_);
  // Set and cleared under mutex_; read without it by unsaved() and the lookups.
  std::atomic<bool> inMemory_{false};
  // Null when the second connection could not be opened: lookups then share the first.
  mutable base::Mutex lookupMutex_;
  const std::unique_ptr<Lookups> lookups_ PT_GUARDED_BY(lookupMutex_);
};

}  // namespace dd::platform::linux_desktop
