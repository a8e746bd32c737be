// Brings the catalog up to date with the folder: a walk with stat, headers read only for new
// or changed files (in parallel on every core), vanished files buried as tombstones, moved
// files keeping their identifier, files that come back at the same place with the same size
// and modification time getting their old one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/linux/library/catalog.h"
#include "platform/linux/media/media_probe.h"
#include "platform/type_registry.h"

namespace dd::platform::linux_desktop {

struct IndexResult {
  bool saved = false;  // false when the catalog refused the changes
  // The root is unreadable, empty while the catalog holds assets, or on another device with
  // none of the catalog's files: nothing was changed, and nothing should be shown.
  bool offline = false;
  // New or changed files were found but left unread (IndexRequest::readHeaders false, or more
  // than IndexRequest::maxReads).
  bool deferred = false;
  std::size_t added = 0;
  std::size_t reread = 0;
  std::size_t relocated = 0;
  std::size_t removed = 0;
  std::size_t unchanged = 0;
};

// Called from the reading threads as files are read, with the count read and the count to
// read; calls never overlap.
using IndexProgress = std::function<void(std::size_t done, std::size_t total)>;

struct IndexRequest {
  // Nothing: the whole tree. Otherwise only the files directly in these folders (relative to
  // the root, "" for the root itself); a folder that no longer exists has lost its files.
  std::optional<std::vector<std::string>> folders;
  // False: only what needs no header read is applied (vanished files dropped, moved ones
  // followed), so that it can run on a thread that must not wait for file contents.
  bool readHeaders = true;
  // When more files than this need reading, only this many are read (0: all); the rest are
  // left for a later pass, so that one pass never holds the catalog for long.
  std::size_t maxReads = 0;
  // Called with each folder's relative path before its entries are read: a watch set up here
  // sees every change made after the folder was listed.
  std::function<void(const std::string& relativeFolder)> onFolder;
  IndexProgress progress;
  // Called on the calling thread with the count of files the walk has seen so far, every few
  // thousand files and once at its end.
  std::function<void(std::size_t seen)> onSeen;
  // Runs each step that reads or writes the catalog: first the walk and its comparison with
  // the catalog, then, when the whole tree is read (folders unset, headers read, no
  // maxReads), each batch of the files of folders the catalog knew nothing of. The header
  // reads of those run outside it, so that a caller holding its lock in it lets others in
  // between batches. Empty: the steps run as they are.
  std::function<void(const std::function<void()>& step)> guard;
  // Called inside the guard after each batch is committed, with what it took in.
  std::function<void(const IndexResult& batch)> onBatch;
  // Checked between folders and batches: true ends the update early, with what was
  // committed kept (`saved` true, `deferred` true).
  std::function<bool()> cancelled;
};

class Indexer {
 public:
  // `skip` is a folder below the root left out of the walk (the catalog's own).
  Indexer(std::filesystem::path root, std::optional<std::filesystem::path> skip,
          const TypeRegistry& types, const MediaProbe& probe);
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Brings the catalog up to date with the whole tree, every header read. Any thread; the
  // caller serialises updates of one catalog.
  IndexResult update(Catalog& catalog, const IndexProgress& progress = {}) const;
  // The same for what `request` names. On a refused catalog write, `saved` is false and the
  // catalog is as it was before the write refused (batches committed before it stay, each
  // whole assets); the result's `offline` and `deferred` say what was left undone.
  IndexResult update(Catalog& catalog, const IndexRequest& request) const;

  // The media type a file name's extension gives, with its UTI; nothing for other files.
  std::optional<std::pair<int, std::string>> classify(const std::filesystem::path& file) const;

 private:
  struct FreshFolders;
  // The walk, its comparison with the catalog and the changes to what it knew, committed;
  // with `newFolders`, the files of folders it knew nothing of are left there instead.
  IndexResult updateKnown(Catalog& catalog, const IndexRequest& request,
                          FreshFolders* newFolders) const;
  // Those files read on every core and committed in batches as they are read; adds to
  // `result`.
  void readFresh(Catalog& catalog, const IndexRequest& request, FreshFolders& fresh,
                 IndexResult& result) const;

  const std::filesystem::path root_;
  const std::optional<std::filesystem::path> skip_;
  const TypeRegistry& types_;
  const MediaProbe& probe_;
};

// A progress bar on standard error for a first indexing of many files; nothing when standard
// error is no terminal or the work is small.
IndexProgress terminalProgress(std::size_t threshold = 500);

}  // namespace dd::platform::linux_desktop
