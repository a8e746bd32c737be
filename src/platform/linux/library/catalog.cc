/*
 * Reads the catalog out of SQLite: indexed files, assets and their resources, folders, and the
 * access settings. Most methods take mutex_, step a statement and copy its columns into plain
 * structs, so nothing returned points into SQLite's memory. Listing and loading are separate
 * steps: assetRows() gives ordered row ids, and assets() turns such ids into records. What a
 * caller may see is expressed as an SQL condition from visibilityCondition(), which the lookups
 * add to their own terms. Locating a file under a visibility has its own statements behind
 * lookupMutex_, and goes through mutex_ only when those cannot be used.
 */
#include "platform/linux/library/catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "platform/linux/library/catalog_internal.h"

namespace dd::platform::linux_desktop {

// The condition that limits a query on `assets` to what `visibility` shows.
const char* visibilityCondition(Visibility visibility) {
  // Each result is a complete term, so callers can put it right after WHERE and add more with AND,
  // as in "WHERE 1 AND folder_id = ?".
  switch (visibility) {
    case Visibility::kNothing:
      return "0";
    case Visibility::kEverything:
      return "1";
    case Visibility::kLimitedAlbums:
      // Albums are matched by title, so every folder with a chosen title is shown. An asset at the
      // library's root has a NULL folder_id, which no IN list matches, so limited access leaves it
      // out.
      return "folder_id IN (SELECT id FROM folders WHERE title IN "
             "(SELECT title FROM limited_albums))";
  }
  return "0";
}

// The resource type an asset of one file has when the catalog did not record one.
int defaultResourceType(int mediaType) {
  // Every media type other than video and audio falls through to photo.
  return mediaType == media_type::kVideo   ? resource_type::kVideo
         : mediaType == media_type::kAudio ? resource_type::kAudio
                                           : resource_type::kPhoto;
}

// Expects nine columns from `first` on, in this order: type identifier, file name, size, resource
// type, companions, path, then the three numbers that make up the facts together with the size. A
// query that feeds it must keep that order, since columns are found by position alone.
StoredResource readResource(sqlite3_stmt* statement, int first, int mediaType) {
  StoredResource resource;
  resource.uti = std::string(sqlite::columnText(statement, first));
  resource.fileName = std::string(sqlite::columnText(statement, first + 1));
  resource.size = sqlite3_column_int64(statement, first + 2);
  resource.mediaType = mediaType;
  resource.type = sqlite3_column_int(statement, first + 3);
  // Zero stands for a type that was not recorded.
  if (resource.type == 0) resource.type = defaultResourceType(mediaType);
  resource.companions = sqlite3_column_int64(statement, first + 4) != 0;
  resource.relativePath = std::string(sqlite::columnText(statement, first + 5));
  resource.facts = {sqlite3_column_int64(statement, first + 6),
                    sqlite3_column_int64(statement, first + 7), resource.size,
                    sqlite3_column_int64(statement, first + 8)};
  return resource;
}

// Reads nine consecutive columns starting at `first`. assets() relies on that number to find where
// the resource's columns begin, so a column added here moves those as well.
Asset readAsset(sqlite3_stmt* statement, int first) {
  Asset asset;
  asset.localIdentifier = std::string(sqlite::columnText(statement, first));
  asset.mediaType = sqlite3_column_int(statement, first + 1);
  asset.mediaSubtypes = static_cast<std::uint64_t>(sqlite3_column_int64(statement, first + 2));
  // A NULL date has to be tested for, because SQLite would hand it back as 0.0, which looks like a
  // real date. The field is left unset instead.
  if (sqlite3_column_type(statement, first + 3) != SQLITE_NULL) {
    asset.creationDate = sqlite3_column_double(statement, first + 3);
  }
  // Stored in nanoseconds and returned in seconds: 1500000000 becomes 1.5.
  asset.modificationDate = static_cast<double>(sqlite3_column_int64(statement, first + 4)) / 1e9;
  asset.duration = sqlite3_column_double(statement, first + 5);
  asset.pixelWidth = sqlite3_column_int64(statement, first + 6);
  asset.pixelHeight = sqlite3_column_int64(statement, first + 7);
  asset.isFavorite = sqlite3_column_int(statement, first + 8) != 0;
  return asset;
}

namespace {

// The primary files from `assets`, then the other files from `resources`; a condition on the
// asset follows each ("assets" names the row of either).
constexpr const char* kIndexedPrimaries =
    "SELECT id, 0, relative_path, device, inode, size, mtime_ns, uti, resource_type, media_type, "
    "subtypes, file_date, duration, width, height, screen_recording, content_identifier, "
    "embedded_offset, embedded_length FROM assets";
// The columns line up one for one with those of kIndexedPrimaries, because readIndexed() reads
// both by position. This text already has a WHERE, so a further condition is added with AND, while
// the primaries need a WHERE of their own.
constexpr const char* kIndexedCompanions =
    "SELECT asset_id, id, relative_path, device, inode, size, mtime_ns, uti, type, media_type, "
    "subtypes, creation_date, duration, width, height, screen_recording, content_identifier, "
    "embedded_offset, embedded_length FROM resources WHERE embedded = 0";

void readIndexed(Statement& query, std::vector<IndexedFile>& into) {
  while (query.step() == SQLITE_ROW) {
    IndexedFile file;
    file.row = query.int64(0);
    // Zero for a primary file, whose query selects a constant there; a companion has the id of its
    // row in `resources`.
    file.resource = query.int64(1);
    file.identity.relativePath = std::string(query.text(2));
    file.identity.device = query.int64(3);
    file.identity.inode = query.int64(4);
    file.identity.size = query.int64(5);
    file.identity.mtimeNs = query.int64(6);
    file.uti = std::string(query.text(7));
    file.type = query.integer(8);
    file.mediaType = query.integer(9);
    MediaFacts& facts = file.facts;
    // The Live Photo flag is the grouping's, not the file's.
    facts.mediaSubtypes = static_cast<std::uint64_t>(query.int64(10)) & ~media_subtype::kPhotoLive;
    // Left unset when NULL, so that a missing date is not mistaken for zero.
    if (sqlite3_column_type(query.get(), 11) != SQLITE_NULL) facts.creationDate = query.real(11);
    facts.duration = query.real(12);
    facts.pixelWidth = query.int64(13);
    facts.pixelHeight = query.int64(14);
    facts.screenRecording = query.integer(15) != 0;
    facts.contentIdentifier = std::string(query.text(16));
    facts.embeddedVideoOffset = query.int64(17);
    facts.embeddedVideoLength = query.int64(18);
    into.push_back(std::move(file));
  }
}

}  // namespace

// Both queries run under one lock, so no other user of mutex_ can change the catalog between the
// primaries and their companions.
std::vector<IndexedFile> Catalog::indexedFiles() const {
  base::MutexLock lock(mutex_);
  std::vector<IndexedFile> files;
  Statement primaries(connection_->db.get(), kIndexedPrimaries);
  readIndexed(primaries, files);
  Statement companions(connection_->db.get(), kIndexedCompanions);
  readIndexed(companions, files);
  return files;
}

std::vector<IndexedFile> Catalog::indexedFiles(const std::vector<std::string>& folders) const {
  base::MutexLock lock(mutex_);
  std::vector<IndexedFile> files;
  // The root needs a query of its own, because in SQL a comparison with NULL by "=" is never true.
  constexpr const char* kAtRoot = "folder_id IS NULL";
  constexpr const char* kInFolder = "folder_id = (SELECT id FROM folders WHERE relative_path = ?)";
  const std::string companionsOf = " AND asset_id IN (SELECT id FROM assets WHERE ";
  // The first index picks primaries or companions, the second the root or a named folder.
  // Preparing the four once lets the loops below reuse them for any number of folders.
  Statement queries[2][2] = {
      {Statement(connection_->db.get(), std::string(kIndexedPrimaries) + " WHERE " + kAtRoot),
       Statement(connection_->db.get(), std::string(kIndexedPrimaries) + " WHERE " + kInFolder)},
      {Statement(connection_->db.get(), kIndexedCompanions + companionsOf + kAtRoot + ")"),
       Statement(connection_->db.get(), kIndexedCompanions + companionsOf + kInFolder + ")")}};
  // The kind is the outer loop, so the primaries of all the folders come before the first
  // companion. A folder listed twice is read twice.
  for (auto& kind : queries) {
    for (const std::string& folder : folders) {
      // An empty name means the library's root, whose query has no parameter to bind.
      Statement& query = kind[folder.empty() ? 0 : 1];
      // SQLite refuses to bind to a statement that has been stepped and not reset, so each turn
      // starts from a reset one.
      query.reset();
      if (!folder.empty()) query.bind(folder);
      readIndexed(query, files);
      query.reset();
    }
  }
  return files;
}

std::vector<Tombstone> Catalog::tombstonesFor(std::span<const FileIdentity> files) const {
  base::MutexLock lock(mutex_);
  std::vector<Tombstone> found;
  // One tombstone can match a file by path and again by inode, or match several files. It is
  // returned once, at the first match.
  std::set<std::string> seen;
  constexpr const char* kColumns =
      "SELECT local_identifier, relative_path, device, inode, size, mtime_ns, favorite "
      "FROM tombstones WHERE ";
  // Most libraries have none, and a first indexing asks for every file.
  if (Statement any(connection_->db.get(), "SELECT 1 FROM tombstones LIMIT 1");
      any.step() != SQLITE_ROW) {
    return found;
  }
  // Two separate lookups for two kinds of change: a file replaced in place keeps its path, and a
  // file renamed on the same device keeps its inode. The stored identity is returned whole, so the
  // caller can compare size and time as well.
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
    // Leaves the statement ready for the next file's bind.
    query.reset();
  };
  // For each file the matches by path are collected before those by inode, so they also come first
  // in the result.
  for (const FileIdentity& file : files) {
    atPath.bind(file.relativePath);
    collect(atPath);
    atInode.bind(file.device).bind(file.inode);
    collect(atInode);
  }
  return found;
}

std::vector<Alias> Catalog::aliasesFor(std::span<const FileIdentity> files) const {
  base::MutexLock lock(mutex_);
  std::vector<Alias> found;
  // Two of the given files may share a device and inode, as hard links do; their alias is still
  // returned once.
  std::set<std::string> seen;
  if (Statement any(connection_->db.get(), "SELECT 1 FROM aliases LIMIT 1");
      any.step() != SQLITE_ROW) {
    return found;
  }
  Statement query(connection_->db.get(),
                  "SELECT local_identifier, device, inode FROM aliases WHERE device = ? AND "
                  "inode = ?");
  for (const FileIdentity& file : files) {
    // Needed on every turn, because the loop below has stepped the statement to its end for the
    // previous file.
    query.reset();
    query.bind(file.device).bind(file.inode);
    while (query.step() == SQLITE_ROW) {
      Alias alias{std::string(query.text(0)), query.int64(1), query.int64(2)};
      if (seen.insert(alias.localIdentifier).second) found.push_back(std::move(alias));
    }
  }
  query.reset();
  return found;
}

// A missing key gives nothing, which the caller can tell from a stored 0.
std::optional<std::int64_t> Catalog::libraryValue(const std::string& key) const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), "SELECT value FROM library WHERE key = ?");
  query.bind(key);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return query.int64(0);
}

std::vector<std::int64_t> Catalog::assetRows(const AssetQuery& query) const {
  // sort_date is selected only for the sort done in memory; the other path reads the id alone.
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
    // Starting the list with NULL lets each type add ", ?" without a special case for the first,
    // so two types give "IN (NULL, ?, ?)". NULL matches no row, so an empty list is valid SQL that
    // finds nothing, whereas absent mediaTypes do not filter at all.
    sql += " AND media_type IN (NULL";
    for (std::size_t i = 0; i < query.mediaTypes->size(); ++i) sql += ", ?";
    sql += ")";
  }
  // The id breaks ties in both directions, which keeps the order of assets with equal dates the
  // same from call to call.
  const std::string orderBy = !query.byDate     ? " ORDER BY id"
                              : query.ascending ? " ORDER BY sort_date ASC, id ASC"
                                                : " ORDER BY sort_date DESC, id ASC";
  // Runs one form of the query and hands every row to `take`, which can stop it by returning
  // false. The result says whether all rows were taken. It expects mutex_ to be held, so the lock
  // below comes before the first call.
  auto run = [&](const std::string& text, auto&& take) REQUIRES(mutex_) {
    Statement statement(connection_->db.get(), text);
    // Values are bound in the order their placeholders were added above: the folder first, then
    // the media types.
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
    // If a row's sort date was not a number, the rows gathered so far are dropped and the query
    // runs again with ORDER BY, leaving the whole sort to SQLite.
    if (numeric) {
      // Ties in catalog order either way, as the ORDER BY says.
      if (query.ascending) {
        // Pairs compare by date and then by row, which is just what the ascending ORDER BY asks
        // for.
        std::sort(dated.begin(), dated.end());
      } else {
        // Reversing the default comparison would reverse the ids too. With dates 5, 5 and 3 on
        // rows 9, 2 and 1, this gives 2, 9, 1.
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

// The result has one entry for each requested row, at the same position, and an entry stays empty
// when the catalog has no such row. `resources`, when given, is refilled to match it place by
// place.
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
      // Only the ids are compared, so the range covers each place that asked for this row. For
      // rows 7, 4, 7 the sorted places are (4,1), (7,0), (7,2), and row 7 is written to positions
      // 0 and 2.
      auto [first, last] =
          std::equal_range(places.begin(), places.end(), std::pair(row, std::size_t{0}),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto place = first; place != last; ++place) {
        std::optional<Asset>& asset = found[place->second];
        asset = readAsset(statement, kAssetColumn);
        if (!resources) continue;
        (*resources)[place->second] = readResource(statement, kResourceColumn, asset->mediaType);
      }
    }
  };
  base::MutexLock lock(mutex_);
  // One read transaction for the whole chunk instead of one per row, and one snapshot.
  const bool reading = sqlite::execute(connection_->db.get(), "BEGIN") == SQLITE_OK;
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerLookup) {
    const std::size_t size = std::min(kRowsPerLookup, rows.size() - start);
    // A small batch runs the single-row statement once per row, sparing it a long list made up
    // mostly of NULLs. The choice is made for each batch, so the short remainder of a long request
    // can take this way too.
    Statement& query = size < kFewRows ? connection_->assetByRow : connection_->assetsByRows;
    places.clear();
    for (std::size_t i = 0; i < size; ++i) places.emplace_back(rows[start + i], start + i);
    // equal_range needs the places ordered by id.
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
  // Reset before the commit, because a statement still in the middle of its rows would keep the
  // read snapshot open after it.
  connection_->assetByRow.reset();
  connection_->assetsByRows.reset();
  // Only a transaction begun here is ended here. If BEGIN failed, the lookups above ran all the
  // same, without the shared snapshot.
  if (reading) sqlite::execute(connection_->db.get(), "COMMIT");
  return found;
}

// An asset that exists but is hidden at this visibility gives the same empty result as an unknown
// identifier.
std::optional<std::int64_t> Catalog::rowOf(const std::string& localIdentifier,
                                           Visibility visibility) const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), std::string("SELECT id FROM assets WHERE ") +
                                             kIdentifierMatch + " AND " +
                                             visibilityCondition(visibility));
  query.bind(localIdentifier);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return query.int64(0);
}

std::optional<StoredResource> Catalog::resource(const std::string& localIdentifier,
                                                Visibility visibility) const {
  base::MutexLock lock(mutex_);
  // There is one prepared statement for each visibility, chosen by the enum's numeric value, so
  // the array must keep the enum's order.
  Statement& query = connection_->resourceBy[static_cast<int>(visibility)];
  query.reset();
  query.bind(localIdentifier);
  std::optional<StoredResource> resource;
  // Column 11 is the asset's media type, which readResource() falls back on when no resource type
  // was recorded.
  if (query.step() == SQLITE_ROW) resource = readResource(query.get(), 0, query.integer(11));
  // Reset at once: a statement left stepping holds its read transaction open.
  query.reset();
  return resource;
}

// Returns the primary file together with its companions and embedded parts, or an empty list when
// the asset is unknown or hidden.
std::vector<StoredResource> Catalog::resources(const std::string& localIdentifier,
                                               Visibility visibility) const {
  base::MutexLock lock(mutex_);
  sqlite3* db = connection_->db.get();
  Statement primary(db, std::string("SELECT ") + kResourceColumns +
                            ", media_type, id FROM assets " + "WHERE " + kIdentifierMatch +
                            " AND " + visibilityCondition(visibility));
  primary.bind(localIdentifier);
  std::vector<StoredResource> found;
  if (primary.step() != SQLITE_ROW) return found;
  // The media type and the row id follow the resource's columns, at 11 and 12.
  found.push_back(readResource(primary.get(), 0, primary.integer(11)));
  const int mediaType = found.front().mediaType;
  const std::int64_t row = primary.int64(12);
  primary.reset();
  // No visibility condition here: the row id comes from the query above, which has already applied
  // it.
  Statement others(db,
                   "SELECT uti, file_name, size, type, embedded, relative_path, device, inode, "
                   "mtime_ns, embedded_offset, embedded_length FROM resources WHERE asset_id = ?");
  others.bind(row);
  while (others.step() == SQLITE_ROW) {
    StoredResource resource;
    resource.uti = std::string(others.text(0));
    resource.fileName = std::string(others.text(1));
    resource.size = others.int64(2);
    resource.mediaType = mediaType;
    resource.type = others.integer(3);
    resource.embedded = others.integer(4) != 0;
    resource.relativePath = std::string(others.text(5));
    // Filled before the size is replaced below, so the facts keep the recorded size even for an
    // embedded part.
    resource.facts = {others.int64(6), others.int64(7), resource.size, others.int64(8)};
    resource.offset = others.int64(9);
    resource.length = others.int64(10);
    // An embedded part reports its own length. With a recorded size of 5000 and a length of 2000,
    // size becomes 2000 while facts still hold 5000.
    if (resource.embedded) resource.size = resource.length;
    found.push_back(std::move(resource));
  }
  // Sorted by type and then by file name, so the primary is not necessarily first. Where both are
  // equal, the stable sort keeps the primary ahead, since it was added first.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.type != b.type ? a.type < b.type : a.fileName < b.fileName;
  });
  return found;
}

// Applies no visibility. Callers that act for a limited view need the overload that takes one.
std::optional<LocatedFile> Catalog::locate(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(),
                  std::string("SELECT relative_path, media_type, device, inode, size, mtime_ns "
                              "FROM assets WHERE ") +
                      kIdentifierMatch);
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
    // Released first, because the two calls below take mutex_ and the lookup lock has nothing left
    // to protect. They lock separately, so an asset removed between them simply gives an empty
    // result.
    lock.unlock();
    if (!rowOf(localIdentifier, visibility)) return std::nullopt;
    return locate(localIdentifier);
  }
  // Picked by the enum's value, as in resource().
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
  // Answered without touching the database or its lock.
  if (visibility == Visibility::kNothing) return {};
  if (visibility == Visibility::kLimitedAlbums) {
    sql += " WHERE title IN (SELECT title FROM limited_albums)";
  }
  // Parents come before their subfolders, and AccessDesk::current() lists its albums in this
  // order.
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
  // The stored value is read once and then served from memory, so code that writes the status must
  // also update or clear cachedStatus_.
  if (cachedStatus_) return *cachedStatus_;
  Statement& query = connection_->accessStatus;
  query.reset();
  const AuthorizationStatus status =
      query.step() == SQLITE_ROW ? query.integer(0) : authorization::kNotDetermined;
  query.reset();
  cachedStatus_ = status;
  return status;
}

// Sorted by title, so that two results can be compared directly: AccessDesk::apply() does this to
// see whether the selection changed, and the same albums given in another order do not count as a
// change.
std::vector<std::string> Catalog::limitedAlbums() const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), "SELECT title FROM limited_albums ORDER BY title");
  std::vector<std::string> titles;
  while (query.step() == SQLITE_ROW) titles.emplace_back(query.text(0));
  return titles;
}

}  // namespace dd::platform::linux_desktop
