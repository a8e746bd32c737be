#include "platform/linux/library/catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "platform/linux/library/catalog_internal.h"

namespace dd::platform::linux_desktop {

// The condition that limits a query on `assets` to what `visibility` shows.
const char* visibilityCondition(Visibility visibility) {
  switch (visibility) {
    case Visibility::kNothing:
      return "0";
    case Visibility::kEverything:
      return "1";
    case Visibility::kLimitedAlbums:
      return "folder_id IN (SELECT id FROM folders WHERE title IN "
             "(SELECT title FROM limited_albums))";
  }
  return "0";
}

namespace {

Asset readAsset(sqlite3_stmt* statement, int first) {
  Asset asset;
  asset.localIdentifier = std::string(sqlite::columnText(statement, first));
  asset.mediaType = sqlite3_column_int(statement, first + 1);
  asset.mediaSubtypes = static_cast<std::uint64_t>(sqlite3_column_int64(statement, first + 2));
  if (sqlite3_column_type(statement, first + 3) != SQLITE_NULL) {
    asset.creationDate = sqlite3_column_double(statement, first + 3);
  }
  asset.modificationDate = static_cast<double>(sqlite3_column_int64(statement, first + 4)) / 1e9;
  asset.duration = sqlite3_column_double(statement, first + 5);
  asset.pixelWidth = sqlite3_column_int64(statement, first + 6);
  asset.pixelHeight = sqlite3_column_int64(statement, first + 7);
  asset.isFavorite = sqlite3_column_int(statement, first + 8) != 0;
  return asset;
}

constexpr const char* kIndexedColumns =
    "SELECT id, relative_path, device, inode, size, mtime_ns, uti FROM assets";

void readIndexed(Statement& query, std::vector<IndexedFile>& into) {
  while (query.step() == SQLITE_ROW) {
    IndexedFile file;
    file.row = query.int64(0);
    file.identity.relativePath = std::string(query.text(1));
    file.identity.device = query.int64(2);
    file.identity.inode = query.int64(3);
    file.identity.size = query.int64(4);
    file.identity.mtimeNs = query.int64(5);
    file.uti = std::string(query.text(6));
    into.push_back(std::move(file));
  }
}

}  // namespace

std::vector<IndexedFile> Catalog::indexedFiles() const {
  base::MutexLock lock(mutex_);
  std::vector<IndexedFile> files;
  Statement query(connection_->db.get(), kIndexedColumns);
  readIndexed(query, files);
  return files;
}

std::vector<IndexedFile> Catalog::indexedFiles(const std::vector<std::string>& folders) const {
  base::MutexLock lock(mutex_);
  std::vector<IndexedFile> files;
  Statement atRoot(connection_->db.get(),
                   std::string(kIndexedColumns) + " WHERE folder_id IS NULL");
  Statement inFolder(connection_->db.get(),
                     std::string(kIndexedColumns) +
                         " WHERE folder_id = (SELECT id FROM folders WHERE relative_path = ?)");
  for (const std::string& folder : folders) {
    Statement& query = folder.empty() ? atRoot : inFolder;
    query.reset();
    if (!folder.empty()) query.bind(folder);
    readIndexed(query, files);
    query.reset();
  }
  return files;
}

std::vector<Tombstone> Catalog::tombstonesFor(std::span<const FileIdentity> files) const {
  base::MutexLock lock(mutex_);
  std::vector<Tombstone> found;
  std::set<std::string> seen;
  constexpr const char* kColumns =
      "SELECT local_identifier, relative_path, device, inode, size, mtime_ns, favorite "
      "FROM tombstones WHERE ";
  Statement atPath(connection_->db.get(), std::string(kColumns) + "relative_path = ?");
  Statement atInode(connection_->db.get(), std::string(kColumns) + "device = ? AND inode = ?");
  const auto collect = [&](Statement& query) {
    while (query.step() == SQLITE_ROW) {
      Tombstone tombstone;
      tombstone.localIdentifier = std::string(query.text(0));
      if (!seen.insert(tombstone.localIdentifier).second) continue;
      tombstone.identity.relativePath = std::string(query.text(1));
      tombstone.identity.device = query.int64(2);
      tombstone.identity.inode = query.int64(3);
      tombstone.identity.size = query.int64(4);
      tombstone.identity.mtimeNs = query.int64(5);
      tombstone.favorite = query.integer(6) != 0;
      found.push_back(std::move(tombstone));
    }
    query.reset();
  };
  for (const FileIdentity& file : files) {
    atPath.bind(file.relativePath);
    collect(atPath);
    atInode.bind(file.device).bind(file.inode);
    collect(atInode);
  }
  return found;
}

std::optional<std::int64_t> Catalog::libraryValue(const std::string& key) const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), "SELECT value FROM library WHERE key = ?");
  query.bind(key);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return query.int64(0);
}

std::vector<std::int64_t> Catalog::assetRows(const AssetQuery& query) const {
  std::string sql = "SELECT id, sort_date FROM assets WHERE ";
  sql += visibilityCondition(query.visibility);
  switch (query.scope) {
    case AssetQuery::Scope::kAll:
      break;
    case AssetQuery::Scope::kFolder:
      sql += " AND folder_id = ?";
      break;
    case AssetQuery::Scope::kVideos:
      sql += " AND media_type = 2";
      break;
    case AssetQuery::Scope::kFavorites:
      sql += " AND favorite = 1";
      break;
    case AssetQuery::Scope::kScreenshots:
      sql += " AND media_type = 1 AND (subtypes & 4) != 0";
      break;
    case AssetQuery::Scope::kScreenRecordings:
      sql += " AND media_type = 2 AND screen_recording = 1";
      break;
  }
  if (query.mediaTypes) {
    sql += " AND media_type IN (NULL";
    for (std::size_t i = 0; i < query.mediaTypes->size(); ++i) sql += ", ?";
    sql += ")";
  }
  const std::string orderBy = !query.byDate     ? " ORDER BY id"
                              : query.ascending ? " ORDER BY sort_date ASC, id ASC"
                                                : " ORDER BY sort_date DESC, id ASC";
  auto run = [&](const std::string& text, auto&& take) REQUIRES(mutex_) {
    Statement statement(connection_->db.get(), text);
    if (query.scope == AssetQuery::Scope::kFolder) statement.bind(query.folder);
    if (query.mediaTypes) {
      for (const int type : *query.mediaTypes) statement.bind(static_cast<std::int64_t>(type));
    }
    while (statement.step() == SQLITE_ROW) {
      if (!take(statement.get())) return false;
    }
    return true;
  };
  std::vector<std::int64_t> rows;
  base::MutexLock lock(mutex_);
  // In date order SQLite walks the date index and looks every row up in the table to test the
  // other terms: a random read per asset, which outgrows the CPU caches with the library. The
  // table read in its own order, then sorted here, costs a fraction of that. A folder has an
  // index of its own that finds its few rows directly, so SQLite keeps its plan there.
  if (query.byDate && query.scope != AssetQuery::Scope::kFolder) {
    std::vector<std::pair<double, std::int64_t>> dated;
    const bool numeric = run(sql, [&dated](sqlite3_stmt* statement) {
      const int type = sqlite3_column_type(statement, 1);
      // SQLite orders text and blobs after numbers; only our own doubles are sorted here.
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return false;
      dated.emplace_back(sqlite3_column_double(statement, 1), sqlite3_column_int64(statement, 0));
      return true;
    });
    if (numeric) {
      // Ties in catalog order either way, as the ORDER BY says.
      if (query.ascending) {
        std::sort(dated.begin(), dated.end());
      } else {
        std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
          return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
      }
      rows.reserve(dated.size());
      for (const auto& [date, row] : dated) rows.push_back(row);
      return rows;
    }
  }
  run(sql + orderBy, [&rows](sqlite3_stmt* statement) {
    rows.push_back(sqlite3_column_int64(statement, 0));
    return true;
  });
  return rows;
}

std::vector<std::optional<Asset>> Catalog::assets(
    std::span<const std::int64_t> rows,
    std::vector<std::optional<StoredResource>>* resources) const {
  std::vector<std::optional<Asset>> found(rows.size());
  if (resources) resources->assign(rows.size(), std::nullopt);
  constexpr int kAssetColumn = 1;                    // after the row's id
  constexpr int kResourceColumn = kAssetColumn + 9;  // after the asset's own columns
  // Each batch's rows by id, so that an answer finds its places (a row may be asked twice).
  std::vector<std::pair<std::int64_t, std::size_t>> places;
  // Each row answered goes to every place that asked for it.
  const auto readRows = [&](Statement& query) {
    while (query.step() == SQLITE_ROW) {
      sqlite3_stmt* statement = query.get();
      const std::int64_t row = sqlite3_column_int64(statement, 0);
      auto [first, last] =
          std::equal_range(places.begin(), places.end(), std::pair(row, std::size_t{0}),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto place = first; place != last; ++place) {
        std::optional<Asset>& asset = found[place->second];
        asset = readAsset(statement, kAssetColumn);
        if (!resources) continue;
        StoredResource& resource = (*resources)[place->second].emplace();
        resource.uti = std::string(sqlite::columnText(statement, kResourceColumn));
        resource.fileName = std::string(sqlite::columnText(statement, kResourceColumn + 1));
        resource.size = sqlite3_column_int64(statement, kResourceColumn + 2);
        resource.mediaType = asset->mediaType;
      }
    }
  };
  base::MutexLock lock(mutex_);
  // One read transaction for the whole chunk instead of one per row, and one snapshot.
  const bool reading = sqlite::execute(connection_->db.get(), "BEGIN") == SQLITE_OK;
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerLookup) {
    const std::size_t size = std::min(kRowsPerLookup, rows.size() - start);
    Statement& query = size < kFewRows ? connection_->assetByRow : connection_->assetsByRows;
    places.clear();
    for (std::size_t i = 0; i < size; ++i) places.emplace_back(rows[start + i], start + i);
    std::sort(places.begin(), places.end());
    query.reset();
    if (size < kFewRows) {
      for (std::size_t i = 0; i < size; ++i) {
        query.reset();
        query.bind(rows[start + i]);
        readRows(query);
      }
      continue;
    }
    for (std::size_t i = 0; i < size; ++i) query.bind(rows[start + i]);
    // NULL is in no IN list: the rest of a short batch's places match nothing.
    for (std::size_t i = size; i < kRowsPerLookup; ++i) query.bindNull();
    readRows(query);
  }
  connection_->assetByRow.reset();
  connection_->assetsByRows.reset();
  if (reading) sqlite::execute(connection_->db.get(), "COMMIT");
  return found;
}

std::optional<std::int64_t> Catalog::rowOf(const std::string& localIdentifier,
                                           Visibility visibility) const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(),
                  std::string("SELECT id FROM assets WHERE local_identifier = ? AND ") +
                      visibilityCondition(visibility));
  query.bind(localIdentifier);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return query.int64(0);
}

std::optional<StoredResource> Catalog::resource(const std::string& localIdentifier,
                                                Visibility visibility) const {
  base::MutexLock lock(mutex_);
  Statement& query = connection_->resourceBy[static_cast<int>(visibility)];
  query.reset();
  query.bind(localIdentifier);
  std::optional<StoredResource> resource;
  if (query.step() == SQLITE_ROW) {
    resource.emplace();
    resource->uti = std::string(query.text(0));
    resource->fileName = std::string(query.text(1));
    resource->size = query.int64(2);
    resource->mediaType = query.integer(3);
  }
  // Reset at once: a statement left stepping holds its read transaction open.
  query.reset();
  return resource;
}

std::optional<LocatedFile> Catalog::locate(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(),
                  "SELECT relative_path, media_type, device, inode, size, mtime_ns FROM assets "
                  "WHERE local_identifier = ?");
  query.bind(localIdentifier);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return LocatedFile{std::string(query.text(0)), query.integer(1),
                     FileFacts{query.int64(2), query.int64(3), query.int64(4), query.int64(5)}};
}

std::optional<LocatedFile> Catalog::locate(const std::string& localIdentifier,
                                           Visibility visibility) const {
  base::MutexLock lock(lookupMutex_);
  // The file's copy would not know what this run changed in memory.
  if (!lookups_ || inMemory_.load()) {
    lock.unlock();
    if (!rowOf(localIdentifier, visibility)) return std::nullopt;
    return locate(localIdentifier);
  }
  Statement& query = lookups_->locateBy[static_cast<int>(visibility)];
  query.reset();
  query.bind(localIdentifier);
  std::optional<LocatedFile> found;
  if (query.step() == SQLITE_ROW) {
    found = LocatedFile{std::string(query.text(0)), query.integer(1),
                        FileFacts{query.int64(2), query.int64(3), query.int64(4), query.int64(5)}};
  }
  // Reset at once: a statement left stepping holds its read transaction open.
  query.reset();
  return found;
}

std::vector<CatalogFolder> Catalog::folders(Visibility visibility) const {
  std::string sql = "SELECT id, local_identifier, relative_path, title FROM folders";
  if (visibility == Visibility::kNothing) return {};
  if (visibility == Visibility::kLimitedAlbums) {
    sql += " WHERE title IN (SELECT title FROM limited_albums)";
  }
  sql += " ORDER BY relative_path";
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), sql);
  std::vector<CatalogFolder> folders;
  while (query.step() == SQLITE_ROW) {
    folders.push_back({query.int64(0), std::string(query.text(1)), std::string(query.text(2)),
                       std::string(query.text(3))});
  }
  return folders;
}

std::optional<CatalogFolder> Catalog::folder(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(),
                  "SELECT id, local_identifier, relative_path, title FROM folders "
                  "WHERE local_identifier = ?");
  query.bind(localIdentifier);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return CatalogFolder{query.int64(0), std::string(query.text(1)), std::string(query.text(2)),
                       std::string(query.text(3))};
}

AuthorizationStatus Catalog::status() const {
  base::MutexLock lock(mutex_);
  if (cachedStatus_) return *cachedStatus_;
  Statement& query = connection_->accessStatus;
  query.reset();
  const AuthorizationStatus status =
      query.step() == SQLITE_ROW ? query.integer(0) : authorization::kNotDetermined;
  query.reset();
  cachedStatus_ = status;
  return status;
}

std::vector<std::string> Catalog::limitedAlbums() const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), "SELECT title FROM limited_albums ORDER BY title");
  std::vector<std::string> titles;
  while (query.step() == SQLITE_ROW) titles.emplace_back(query.text(0));
  return titles;
}

}  // namespace dd::platform::linux_desktop
