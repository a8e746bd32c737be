// The catalog's writes: the index changes of a scan, the changes the user makes, and the
// access settings. Each is one transaction, all or nothing.
#include <malloc.h>
#include <sqlite3.h>

#include <ctime>
#include <map>
#include <tuple>

#include "base/random.h"
#include "platform/linux/library/catalog_internal.h"

namespace dd::platform::linux_desktop {
namespace {

// Tombstones kept at most; the oldest go first. A vanished file matters for as long as the web
// app may still hold its identifier, which is months of use, not a history of the disk.
constexpr int kMaxTombstones = 100000;
// Arrivals from which a batch counts its groups itself rather than by the trigger: below it,
// dropping and making the trigger again (which reads the schema anew) costs more than it saves.
constexpr std::size_t kArrivalsCountedHere = 256;

std::string folderOf(const std::string& relativePath) {
  const auto slash = relativePath.rfind('/');
  return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

// The sum of the sizes of the entry's files, as Catalog::resources lists them: a clip inside a
// still counts its byte range.
std::int64_t bytesOf(const CatalogEntry& entry) {
  std::int64_t bytes = entry.identity.size;
  for (const CatalogResource& companion : entry.companions) {
    bytes += companion.embedded ? companion.facts.embeddedVideoLength : companion.identity.size;
  }
  return bytes;
}

double sortDate(const CatalogEntry& entry) {
  return entry.facts.creationDate.value_or(static_cast<double>(entry.identity.mtimeNs) / 1e9);
}

// Finds or makes the album of a folder; 0 for the root, which is no album; -1 on failure.
class FolderRows {
 public:
  explicit FolderRows(sqlite3* db)
      : find_(db, "SELECT id FROM folders WHERE relative_path = ?"),
        insert_(db, "INSERT INTO folders(local_identifier, relative_path, title) VALUES (?, ?, ?)"),
        db_(db) {}

  std::int64_t rowFor(const std::string& relativePath) {
    const std::string folder = folderOf(relativePath);
    if (folder.empty()) return 0;
    // A batch holds files of one folder after another: the last answer is usually the one.
    if (folder == lastFolder_ && lastRow_ > 0) return lastRow_;
    lastRow_ = lookUp(folder);
    lastFolder_ = folder;
    return lastRow_;
  }

 private:
  std::int64_t lookUp(const std::string& folder) {
    find_.reset();
    find_.bind(folder);
    if (find_.step() == SQLITE_ROW) return find_.int64(0);
    insert_.reset();
    // The whole path: "WhatsApp/Media/WhatsApp Images/Sent" keeps the messenger's name.
    insert_.bind(base::randomUuid() + "/L0/040").bind(folder).bind(folder);
    if (!insert_.run()) return -1;
    return sqlite3_last_insert_rowid(db_);
  }

  std::string lastFolder_;
  std::int64_t lastRow_ = 0;
  Statement find_;
  Statement insert_;
  sqlite3* const db_;
};

bool bindFolder(Statement& query, std::int64_t folder) {
  if (folder < 0) return false;
  if (folder == 0) {
    query.bindNull();
  } else {
    query.bind(folder);
  }
  return true;
}

}  // namespace

std::string makeAssetIdentifier() { return base::timeOrderedUuid() + "/L0/001"; }

bool Catalog::setLibraryValue(const std::string& key, std::int64_t value) {
  return write([&] {
    mutex_.AssertHeld();  // write() runs it under the lock
    return setLibraryValueNow(key, value);
  });
}

bool Catalog::setLibraryValueNow(const std::string& key, std::int64_t value) {
  Statement query(connection_->db.get(),
                  "INSERT OR REPLACE INTO library(key, value) VALUES (?, ?)");
  return query.bind(key).bind(value).run();
}

void Catalog::setTakingInMany(bool many) {
  base::MutexLock lock(mutex_);
  sqlite3* db = connection_->db.get();
  sqlite::execute(db, many ? kTakingInCacheSize : kCacheSize);
  // Each batch's commit touches pages all over the indexes; a checkpoint after every one
  // (SQLite's is at 1000 pages) copies and syncs the same pages batch after batch.
  sqlite::execute(db, many ? "PRAGMA wal_autocheckpoint=32768" : "PRAGMA wal_autocheckpoint=1000");
  // The pages the smaller cache let go are free in the heap, not given back: without this the
  // program keeps the resident size of the indexing for as long as it runs.
  if (!many) ::malloc_trim(0);
}

bool Catalog::applyIndexChanges(const IndexChanges& changes) {
  return write([&] {
    mutex_.AssertHeld();  // write() runs it under the lock
    return applyIndexChangesNow(changes);
  });
}

bool Catalog::applyIndexChangesNow(const IndexChanges& changes) {
  sqlite3* db = connection_->db.get();
  Transaction transaction(db);
  if (!transaction.open()) return false;
  FolderRows folders(db);
  Statement bury(
      db,
      "INSERT OR REPLACE INTO tombstones(local_identifier, relative_path, device, inode, "
      "size, mtime_ns, favorite, buried) SELECT local_identifier, relative_path, device, "
      "inode, size, mtime_ns, favorite, ? FROM assets WHERE id = ?");
  Statement remove(db, "DELETE FROM assets WHERE id = ?");
  Statement removeCompanions(db, "DELETE FROM resources WHERE asset_id = ?");
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const std::int64_t row : changes.removed) {
    bury.reset();
    remove.reset();
    removeCompanions.reset();
    if (!bury.bind(now).bind(row).run() || !remove.bind(row).run() ||
        !removeCompanions.bind(row).run()) {
      return false;
    }
  }
  if (!changes.removed.empty() &&
      sqlite::execute(db, ("DELETE FROM tombstones WHERE rowid IN (SELECT rowid FROM tombstones "
                           "ORDER BY buried LIMIT max(0, (SELECT count(*) FROM tombstones) - " +
                           std::to_string(kMaxTombstones) + "))")
                              .c_str()) != SQLITE_OK) {
    return false;
  }
  // The aliases of `from` follow it into `into`, and its own identifier joins them.
  Statement alias(db,
                  "INSERT OR REPLACE INTO aliases(local_identifier, target, device, inode) "
                  "SELECT a.local_identifier, b.local_identifier, a.device, a.inode "
                  "FROM assets a, assets b WHERE a.id = ? AND b.id = ?");
  Statement retarget(db,
                     "UPDATE aliases SET target = (SELECT local_identifier FROM assets WHERE id = "
                     "?) WHERE target = (SELECT local_identifier FROM assets WHERE id = ?)");
  Statement joinFavorite(db,
                         "UPDATE assets SET favorite = max(favorite, (SELECT favorite FROM assets "
                         "WHERE id = ?)) WHERE id = ?");
  for (const auto& [from, into] : changes.merged) {
    alias.reset();
    retarget.reset();
    joinFavorite.reset();
    remove.reset();
    removeCompanions.reset();
    if (!retarget.bind(into).bind(from).run() || !alias.bind(from).bind(into).run() ||
        !joinFavorite.bind(from).bind(into).run() || !remove.bind(from).run() ||
        !removeCompanions.bind(from).run()) {
      return false;
    }
  }
  Statement relocate(db,
                     "UPDATE assets SET relative_path = ?, folder_id = ?, device = ?, inode = ?, "
                     "size = ?, mtime_ns = ? WHERE id = ?");
  for (const auto& [row, identity] : changes.relocated) {
    relocate.reset();
    relocate.bind(identity.relativePath);
    if (!bindFolder(relocate, folders.rowFor(identity.relativePath))) return false;
    relocate.bind(identity.device).bind(identity.inode).bind(identity.size).bind(identity.mtimeNs);
    if (!relocate.bind(row).run()) return false;
  }
  Statement relocateCompanion(db,
                              "UPDATE resources SET relative_path = ?, device = ?, inode = ?, "
                              "size = ?, mtime_ns = ? WHERE id = ?");
  for (const auto& [row, identity] : changes.relocatedCompanions) {
    relocateCompanion.reset();
    relocateCompanion.bind(identity.relativePath)
        .bind(identity.device)
        .bind(identity.inode)
        .bind(identity.size)
        .bind(identity.mtimeNs);
    if (!relocateCompanion.bind(row).run()) return false;
  }
  Statement reread(db,
                   "UPDATE assets SET relative_path = ?, folder_id = ?, device = ?, inode = ?, "
                   "size = ?, mtime_ns = ?, media_type = ?, subtypes = ?, creation_date = ?, "
                   "sort_date = ?, duration = ?, width = ?, height = ?, screen_recording = ?, "
                   "uti = ?, file_name = ?, resource_type = ?, file_date = ?, "
                   "content_identifier = ?, embedded_offset = ?, embedded_length = ?, "
                   "companions = ?, capture = ?, bytes = ? WHERE id = ?");
  Statement insert(
      db,
      "INSERT INTO assets(id, relative_path, folder_id, device, inode, size, mtime_ns, "
      "media_type, subtypes, creation_date, sort_date, duration, width, height, "
      "screen_recording, uti, file_name, resource_type, file_date, "
      "content_identifier, embedded_offset, embedded_length, companions, capture, bytes, "
      "favorite, local_identifier) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement insertCompanion(
      db,
      "INSERT INTO resources(asset_id, type, embedded, relative_path, device, inode, size, "
      "mtime_ns, media_type, subtypes, creation_date, duration, width, height, "
      "screen_recording, uti, file_name, content_identifier, embedded_offset, embedded_length) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement unbury(db, "DELETE FROM tombstones WHERE local_identifier = ?");
  Statement unalias(db, "DELETE FROM aliases WHERE local_identifier = ?");
  // A first indexing adds thousands of assets per batch to a catalog that has neither.
  const auto anyIn = [db](const char* sql) {
    Statement any(db, sql);
    return any.step() == SQLITE_ROW;
  };
  const bool tombstones = !changes.added.empty() && anyIn("SELECT 1 FROM tombstones LIMIT 1");
  const bool aliases = !changes.added.empty() && anyIn("SELECT 1 FROM aliases LIMIT 1");
  // The group of `group_counts` an entry counts in: (folder row or 0, capture, media type).
  using Group = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  const auto bindEntry = [&folders](Statement& query, const CatalogEntry& entry,
                                    Group* group = nullptr) {
    const FileIdentity& identity = entry.identity;
    query.bind(identity.relativePath);
    const std::int64_t folder = folders.rowFor(identity.relativePath);
    if (!bindFolder(query, folder)) return false;
    const std::int64_t capture = isScreenCapture(entry.mediaType, entry.facts.mediaSubtypes,
                                                 entry.screenRecording, entry.fileName)
                                     ? 1
                                     : 0;
    if (group != nullptr) *group = {folder, capture, static_cast<std::int64_t>(entry.mediaType)};
    query.bind(identity.device).bind(identity.inode).bind(identity.size).bind(identity.mtimeNs);
    query.bind(static_cast<std::int64_t>(entry.mediaType))
        .bind(static_cast<std::int64_t>(entry.facts.mediaSubtypes))
        .bind(entry.facts.creationDate)
        .bind(std::optional<double>(sortDate(entry)))
        .bind(std::optional<double>(entry.facts.duration))
        .bind(entry.facts.pixelWidth)
        .bind(entry.facts.pixelHeight)
        .bind(static_cast<std::int64_t>(entry.screenRecording ? 1 : 0))
        .bind(entry.uti)
        .bind(entry.fileName)
        .bind(static_cast<std::int64_t>(entry.resourceType))
        .bind(entry.fileDate)
        .bind(entry.facts.contentIdentifier)
        .bind(entry.facts.embeddedVideoOffset)
        .bind(entry.facts.embeddedVideoLength)
        .bind(static_cast<std::int64_t>(entry.companions.size()))
        .bind(capture)
        .bind(bytesOf(entry));
    return true;
  };
  const auto addCompanions = [&](std::int64_t row, const CatalogEntry& entry) {
    for (const CatalogResource& companion : entry.companions) {
      const FileIdentity& identity = companion.identity;
      const MediaFacts& facts = companion.facts;
      insertCompanion.reset();
      insertCompanion.bind(row)
          .bind(static_cast<std::int64_t>(companion.type))
          .bind(static_cast<std::int64_t>(companion.embedded ? 1 : 0))
          .bind(identity.relativePath)
          .bind(identity.device)
          .bind(identity.inode)
          .bind(identity.size)
          .bind(identity.mtimeNs)
          .bind(static_cast<std::int64_t>(companion.mediaType))
          .bind(static_cast<std::int64_t>(facts.mediaSubtypes))
          .bind(facts.creationDate)
          .bind(std::optional<double>(facts.duration))
          .bind(facts.pixelWidth)
          .bind(facts.pixelHeight)
          .bind(static_cast<std::int64_t>(facts.screenRecording ? 1 : 0))
          .bind(companion.uti)
          .bind(companion.fileName)
          .bind(facts.contentIdentifier)
          .bind(facts.embeddedVideoOffset)
          .bind(facts.embeddedVideoLength);
      if (!insertCompanion.run()) return false;
    }
    return true;
  };
  for (const auto& [row, entry] : changes.reread) {
    reread.reset();
    removeCompanions.reset();
    if (!bindEntry(reread, entry) || !reread.bind(row).run() || !removeCompanions.bind(row).run() ||
        !addCompanions(row, entry)) {
      return false;
    }
  }
  // Rows are given once: after the highest ever given, not after the highest left, so that an
  // arrival is always above any mark a page was given before it.
  std::int64_t lastRow = 0;
  {
    Statement last(db,
                   "SELECT max(coalesce((SELECT value FROM library WHERE key = 'last_row'), 0), "
                   "coalesce((SELECT max(id) FROM assets), 0))");
    if (last.step() != SQLITE_ROW) return false;
    lastRow = last.int64(0);
  }
  // The trigger that counts arrivals costs a large part of what the row itself costs: a batch
  // of many counts its groups here (a first indexing fills a few folders at a time) and puts
  // the trigger back in the same transaction, so that every other write, and an older program
  // opening the catalog, finds it as before.
  const bool countHere = changes.added.size() >= kArrivalsCountedHere;
  std::map<Group, std::int64_t> arrivals;
  if (countHere) {
    if (sqlite::execute(db, "DROP TRIGGER assets_counted") != SQLITE_OK) return false;
  }
  for (const CatalogEntry& entry : changes.added) {
    insert.reset();
    unbury.reset();
    unalias.reset();
    insert.bind(++lastRow);
    Group group;
    if (!bindEntry(insert, entry, &group) ||
        !insert.bind(static_cast<std::int64_t>(entry.favorite ? 1 : 0))
             .bind(entry.localIdentifier)
             .run() ||
        !addCompanions(lastRow, entry) ||
        (tombstones && !unbury.bind(entry.localIdentifier).run()) ||
        (aliases && !unalias.bind(entry.localIdentifier).run())) {
      return false;
    }
    if (countHere) ++arrivals[group];
  }
  if (countHere) {
    Statement count(db,
                    "INSERT INTO group_counts(folder_id, capture, media_type, n) VALUES (?, ?, ?, "
                    "?) ON CONFLICT(folder_id, capture, media_type) DO UPDATE SET n = n + "
                    "excluded.n");
    for (const auto& [key, n] : arrivals) {
      const auto& [folder, capture, mediaType] = key;
      count.reset();
      if (!count.bind(folder).bind(capture).bind(mediaType).bind(n).run()) return false;
    }
    if (sqlite::execute(db, kArrivalsCountedTrigger) != SQLITE_OK) return false;
  }
  if (!changes.added.empty()) {
    Statement keep(db, "INSERT OR REPLACE INTO library(key, value) VALUES ('last_row', ?)");
    if (!keep.bind(lastRow).run()) return false;
  }
  // The sum of the files' sizes of every asset whose files moved or joined another (those read
  // again or added wrote theirs).
  constexpr const char* kSumOfFiles =
      "UPDATE assets SET bytes = size + coalesce((SELECT sum(CASE WHEN r.embedded != 0 THEN "
      "r.embedded_length ELSE r.size END) FROM resources r WHERE r.asset_id = assets.id), 0) ";
  Statement sumRow(db, std::string(kSumOfFiles) + "WHERE id = ?");
  Statement sumOfCompanion(
      db, std::string(kSumOfFiles) + "WHERE id = (SELECT asset_id FROM resources WHERE id = ?)");
  const auto sum = [](Statement& statement, std::int64_t row) {
    statement.reset();
    return statement.bind(row).run();
  };
  for (const auto& [row, identity] : changes.relocated) {
    if (!sum(sumRow, row)) return false;
  }
  for (const auto& [row, identity] : changes.relocatedCompanions) {
    if (!sum(sumOfCompanion, row)) return false;
  }
  for (const auto& [from, into] : changes.merged) {
    if (!sum(sumRow, into)) return false;
  }
  // Only assets that left or moved can leave a folder empty; the check reads every asset, which
  // a batch of a first indexing (only additions, thousands of them) must not.
  const bool foldersMayEmpty = !changes.removed.empty() || !changes.merged.empty() ||
                               !changes.relocated.empty() || !changes.reread.empty();
  if (foldersMayEmpty &&
      sqlite::execute(db,
                      "DELETE FROM folders WHERE id NOT IN "
                      "(SELECT folder_id FROM assets WHERE folder_id IS NOT NULL)") != SQLITE_OK) {
    return false;
  }
  return transaction.commit();
}

bool Catalog::setStatus(AuthorizationStatus status) {
  return write([&] {
    mutex_.AssertHeld();  // write() runs it under the lock
    return setStatusNow(status);
  });
}

bool Catalog::setStatusNow(AuthorizationStatus status) {
  Statement query(connection_->db.get(), "UPDATE access SET status = ? WHERE id = 1");
  const bool stored = query.bind(static_cast<std::int64_t>(status)).run();
  if (stored) cachedStatus_ = status;
  return stored;
}

bool Catalog::setLimitedAlbums(const std::vector<std::string>& titles) {
  return write([&] {
    mutex_.AssertHeld();  // write() runs it under the lock
    return setLimitedAlbumsNow(titles);
  });
}

bool Catalog::setLimitedAlbumsNow(const std::vector<std::string>& titles) {
  sqlite3* db = connection_->db.get();
  Transaction transaction(db);
  if (!transaction.open() || sqlite::execute(db, "DELETE FROM limited_albums") != SQLITE_OK)
    return false;
  Statement insert(db, "INSERT OR IGNORE INTO limited_albums(title) VALUES (?)");
  for (const std::string& title : titles) {
    insert.reset();
    if (!insert.bind(title).run()) return false;
  }
  return transaction.commit();
}

bool Catalog::applyChange(const std::vector<std::pair<std::int64_t, bool>>& favorites,
                          const std::vector<std::int64_t>& removed) {
  return write([&] {
    mutex_.AssertHeld();  // write() runs it under the lock
    return applyChangeNow(favorites, removed);
  });
}

bool Catalog::applyChangeNow(const std::vector<std::pair<std::int64_t, bool>>& favorites,
                             const std::vector<std::int64_t>& removed) {
  sqlite3* db = connection_->db.get();
  Transaction transaction(db);
  if (!transaction.open()) return false;
  Statement favorite(db, "UPDATE assets SET favorite = ? WHERE id = ?");
  for (const auto& [row, value] : favorites) {
    favorite.reset();
    if (!favorite.bind(static_cast<std::int64_t>(value ? 1 : 0)).bind(row).run()) return false;
  }
  Statement remove(db, "DELETE FROM assets WHERE id = ?");
  Statement removeCompanions(db, "DELETE FROM resources WHERE asset_id = ?");
  // The aliases of a removed asset name nothing any more.
  Statement removeAliases(db,
                          "DELETE FROM aliases WHERE target = (SELECT local_identifier FROM "
                          "assets WHERE id = ?)");
  for (const std::int64_t row : removed) {
    remove.reset();
    removeCompanions.reset();
    removeAliases.reset();
    if (!removeAliases.bind(row).run() || !remove.bind(row).run() ||
        !removeCompanions.bind(row).run()) {
      return false;
    }
  }
  if (!removed.empty() &&
      sqlite::execute(db,
                      "DELETE FROM folders WHERE id NOT IN "
                      "(SELECT folder_id FROM assets WHERE folder_id IS NOT NULL)") != SQLITE_OK) {
    return false;
  }
  return transaction.commit();
}

}  // namespace dd::platform::linux_desktop
