#include "platform/linux/library/catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/random.h"
#include "platform/linux/sqlite/sqlite_handles.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// user_version of the catalogs this code writes; a higher one comes from a newer program.
constexpr int kSchemaVersion = 2;
constexpr int kBusyTimeoutMilliseconds = 5000;
// Rows looked up by one statement; fewer than kFewRows are looked up one by one, which costs
// less than the unused places of a batch.
constexpr std::size_t kRowsPerLookup = 64;
constexpr std::size_t kFewRows = 8;

constexpr const char* kSchema = R"sql(
CREATE TABLE folders(
  id INTEGER PRIMARY KEY,
  local_identifier TEXT NOT NULL UNIQUE,
  relative_path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL);
CREATE TABLE assets(
  id INTEGER PRIMARY KEY,
  local_identifier TEXT NOT NULL UNIQUE,
  relative_path TEXT NOT NULL,
  folder_id INTEGER,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  media_type INTEGER NOT NULL,
  subtypes INTEGER NOT NULL,
  creation_date REAL,
  sort_date REAL NOT NULL,
  duration REAL NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  favorite INTEGER NOT NULL DEFAULT 0,
  screen_recording INTEGER NOT NULL DEFAULT 0,
  uti TEXT NOT NULL,
  file_name TEXT NOT NULL);
CREATE INDEX assets_by_date ON assets(sort_date, id);
CREATE INDEX assets_by_path ON assets(relative_path);
CREATE INDEX assets_by_folder ON assets(folder_id);
CREATE TABLE access(id INTEGER PRIMARY KEY CHECK (id = 1), status INTEGER NOT NULL);
INSERT INTO access(id, status) VALUES (1, 0);
CREATE TABLE limited_albums(title TEXT PRIMARY KEY);
)sql";

// Version 2: tombstones of vanished files, a few facts about the library itself, album titles
// that are paths relative to the root, and a fresh look at what version 1 could not know.
constexpr const char* kUpgradeTo2 = R"sql(
CREATE TABLE tombstones(
  local_identifier TEXT PRIMARY KEY,
  relative_path TEXT NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  favorite INTEGER NOT NULL,
  buried INTEGER NOT NULL);
CREATE INDEX tombstones_by_path ON tombstones(relative_path);
CREATE INDEX tombstones_by_inode ON tombstones(device, inode);
CREATE INDEX tombstones_by_age ON tombstones(buried);
CREATE TABLE library(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO limited_albums(title)
  SELECT relative_path FROM folders WHERE title IN (SELECT title FROM limited_albums);
UPDATE folders SET title = relative_path;
UPDATE assets SET mtime_ns = -1 WHERE creation_date IS NULL OR media_type = 2;
)sql";

// Tombstones kept at most; the oldest go first. A vanished file matters for as long as the web
// app may still hold its identifier, which is months of use, not a history of the disk.
constexpr int kMaxTombstones = 100000;

constexpr const char* kAssetColumns =
    "local_identifier, media_type, subtypes, creation_date, mtime_ns, duration, width, height, "
    "favorite";

using Database = SqliteDatabase;
using Statement = SqliteStatement;

std::string_view text(sqlite3_stmt* statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// A prepared statement with positional binding helpers; reset when it goes out of use.
class Query {
 public:
  Query(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) == SQLITE_OK) statement_.reset(raw);
  }
  bool valid() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_.get(); }

  Query& bind(std::int64_t value) {
    if (valid()) sqlite3_bind_int64(get(), ++index_, value);
    return *this;
  }
  Query& bind(std::string_view value) {
    if (valid()) {
      sqlite3_bind_text(get(), ++index_, value.data() != nullptr ? value.data() : "",
                        static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Query& bind(std::optional<double> value) {
    if (valid()) {
      if (value) {
        sqlite3_bind_double(get(), ++index_, *value);
      } else {
        sqlite3_bind_null(get(), ++index_);
      }
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return valid() ? sqlite3_step(get()) : SQLITE_MISUSE; }
  bool run() { return step() == SQLITE_DONE; }
  void reset() {
    if (!valid()) return;
    sqlite3_reset(get());
    sqlite3_clear_bindings(get());
    index_ = 0;
  }

 private:
  Statement statement_;
  int index_ = 0;
};

bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rolls back unless committed, so that an early return leaves the catalog as it was.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db), open_(execute(db, "BEGIN IMMEDIATE")) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) execute(db_, "ROLLBACK");
  }
  bool open() const { return open_; }
  bool commit() {
    if (!open_ || !execute(db_, "COMMIT")) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* const db_;
  bool open_;
};

std::string folderOf(const std::string& relativePath) {
  const auto slash = relativePath.rfind('/');
  return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

double sortDate(const CatalogEntry& entry) {
  return entry.facts.creationDate.value_or(static_cast<double>(entry.identity.mtimeNs) / 1e9);
}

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

Asset readAsset(sqlite3_stmt* statement, int first) {
  Asset asset;
  asset.localIdentifier = std::string(text(statement, first));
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

}  // namespace

// The statements run once per asset of a scan are prepared once: preparing costs more than
// running them.
struct Catalog::Connection {
  Database db;
  // The assets of kRowsPerLookup rows at once: one statement for a batch rather than one per
  // row, which cost as much again as reading the row.
  std::unique_ptr<Query> assetsByRows;
  std::unique_ptr<Query> assetByRow;
  std::unique_ptr<Query> accessStatus;
  // By Visibility.
  std::unique_ptr<Query> resourceBy[3];
};

fs::path normalizedRoot(const fs::path& root) {
  std::error_code error;
  fs::path absolute = fs::absolute(root, error);
  if (error) absolute = root;
  absolute = absolute.lexically_normal();
  // "/photos/" and "/photos" are one folder.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

std::string makeAssetIdentifier() { return base::randomUuid() + "/L0/001"; }

fs::path defaultCatalogPath(const fs::path& root, const std::optional<fs::path>& container) {
  if (container) return *container / "PhotoLibrary" / "catalog.sqlite3";
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    data = fs::path(home != nullptr ? home : "/") / ".local" / "share";
  }
  return data / "dedodurur" /
         ("catalog-" + base::sha256Hex(normalizedRoot(root).string()) + ".sqlite3");
}

std::shared_ptr<Catalog> Catalog::open(const fs::path& file, std::string& error) {
  if (file.has_parent_path()) base::createPrivateFolders(file.parent_path());
  base::createPrivateFile(file);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    error = "cannot open the catalog " + file.string() + ": " +
            (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds);
  execute(db.get(), "PRAGMA journal_mode=WAL");
  execute(db.get(), "PRAGMA synchronous=NORMAL");
  // A scan looks every asset up by its identifier, in date order, which is random order in
  // the identifier index: with SQLite's default 2 MB of cache a large catalog is read from
  // the file again for most assets. 64 MB holds the catalog of some 250,000 assets; the
  // pages are taken only as they are read.
  execute(db.get(), "PRAGMA cache_size=-65536");
  int version = -1;
  {
    Query query(db.get(), "PRAGMA user_version");
    if (query.step() == SQLITE_ROW) version = sqlite3_column_int(query.get(), 0);
  }
  if (version < 0) {
    error = "cannot read the catalog " + file.string() + ": " + sqlite3_errmsg(db.get());
    return nullptr;
  }
  if (version > kSchemaVersion) {
    error = "the catalog " + file.string() + " was written by a newer version";
    return nullptr;
  }
  if (version < kSchemaVersion) {
    Transaction transaction(db.get());
    if (!transaction.open() || (version < 1 && !execute(db.get(), kSchema)) ||
        !execute(db.get(), kUpgradeTo2) ||
        !execute(db.get(), ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) ||
        !transaction.commit()) {
      error = "cannot create the catalog " + file.string() + ": " + sqlite3_errmsg(db.get());
      return nullptr;
    }
  }
  auto connection = std::make_unique<Connection>();
  std::string inList = "?";
  for (std::size_t i = 1; i < kRowsPerLookup; ++i) inList += ", ?";
  connection->assetByRow =
      std::make_unique<Query>(db.get(), std::string("SELECT id, ") + kAssetColumns +
                                            ", uti, file_name, size FROM assets WHERE id = ?");
  connection->assetsByRows = std::make_unique<Query>(
      db.get(), std::string("SELECT id, ") + kAssetColumns +
                    ", uti, file_name, size FROM assets WHERE id IN (" + inList + ")");
  connection->accessStatus =
      std::make_unique<Query>(db.get(), "SELECT status FROM access WHERE id = 1");
  for (const Visibility visibility :
       {Visibility::kNothing, Visibility::kEverything, Visibility::kLimitedAlbums}) {
    connection->resourceBy[static_cast<int>(visibility)] = std::make_unique<Query>(
        db.get(), std::string("SELECT uti, file_name, size, media_type FROM assets "
                              "WHERE local_identifier = ? AND ") +
                      visibilityCondition(visibility));
  }
  connection->db = std::move(db);
  return std::shared_ptr<Catalog>(new Catalog(std::move(connection)));
}

Catalog::Catalog(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

Catalog::~Catalog() = default;

namespace {

constexpr const char* kIndexedColumns =
    "SELECT id, relative_path, device, inode, size, mtime_ns, uti FROM assets";

void readIndexed(Query& query, std::vector<IndexedFile>& into) {
  while (query.step() == SQLITE_ROW) {
    IndexedFile file;
    file.row = sqlite3_column_int64(query.get(), 0);
    file.identity.relativePath = std::string(text(query.get(), 1));
    file.identity.device = sqlite3_column_int64(query.get(), 2);
    file.identity.inode = sqlite3_column_int64(query.get(), 3);
    file.identity.size = sqlite3_column_int64(query.get(), 4);
    file.identity.mtimeNs = sqlite3_column_int64(query.get(), 5);
    file.uti = std::string(text(query.get(), 6));
    into.push_back(std::move(file));
  }
}

}  // namespace

std::vector<IndexedFile> Catalog::indexedFiles() const {
  base::MutexLock lock(mutex_);
  std::vector<IndexedFile> files;
  Query query(connection_->db.get(), kIndexedColumns);
  readIndexed(query, files);
  return files;
}

std::vector<IndexedFile> Catalog::indexedFiles(const std::vector<std::string>& folders) const {
  base::MutexLock lock(mutex_);
  std::vector<IndexedFile> files;
  Query atRoot(connection_->db.get(), std::string(kIndexedColumns) + " WHERE folder_id IS NULL");
  Query inFolder(connection_->db.get(),
                 std::string(kIndexedColumns) +
                     " WHERE folder_id = (SELECT id FROM folders WHERE relative_path = ?)");
  for (const std::string& folder : folders) {
    Query& query = folder.empty() ? atRoot : inFolder;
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
  Query atPath(connection_->db.get(), std::string(kColumns) + "relative_path = ?");
  Query atInode(connection_->db.get(), std::string(kColumns) + "device = ? AND inode = ?");
  const auto collect = [&](Query& query) {
    while (query.step() == SQLITE_ROW) {
      Tombstone tombstone;
      tombstone.localIdentifier = std::string(text(query.get(), 0));
      if (!seen.insert(tombstone.localIdentifier).second) continue;
      tombstone.identity.relativePath = std::string(text(query.get(), 1));
      tombstone.identity.device = sqlite3_column_int64(query.get(), 2);
      tombstone.identity.inode = sqlite3_column_int64(query.get(), 3);
      tombstone.identity.size = sqlite3_column_int64(query.get(), 4);
      tombstone.identity.mtimeNs = sqlite3_column_int64(query.get(), 5);
      tombstone.favorite = sqlite3_column_int(query.get(), 6) != 0;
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
  Query query(connection_->db.get(), "SELECT value FROM library WHERE key = ?");
  query.bind(key);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(query.get(), 0);
}

bool Catalog::setLibraryValue(const std::string& key, std::int64_t value) {
  base::MutexLock lock(mutex_);
  Query query(connection_->db.get(), "INSERT OR REPLACE INTO library(key, value) VALUES (?, ?)");
  return query.bind(key).bind(value).run();
}

namespace {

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
    find_.reset();
    find_.bind(folder);
    if (find_.step() == SQLITE_ROW) return sqlite3_column_int64(find_.get(), 0);
    insert_.reset();
    // The whole path: "WhatsApp/Media/WhatsApp Images/Sent" keeps the messenger's name.
    insert_.bind(base::randomUuid() + "/L0/040").bind(folder).bind(folder);
    if (!insert_.run()) return -1;
    return sqlite3_last_insert_rowid(db_);
  }

 private:
  Query find_;
  Query insert_;
  sqlite3* const db_;
};

bool bindFolder(Query& query, std::int64_t folder) {
  if (folder < 0) return false;
  if (folder == 0) {
    query.bind(std::optional<double>());
  } else {
    query.bind(folder);
  }
  return true;
}

}  // namespace

bool Catalog::applyIndexChanges(const IndexChanges& changes) {
  base::MutexLock lock(mutex_);
  sqlite3* db = connection_->db.get();
  Transaction transaction(db);
  if (!transaction.open()) return false;
  FolderRows folders(db);
  Query bury(db,
             "INSERT OR REPLACE INTO tombstones(local_identifier, relative_path, device, inode, "
             "size, mtime_ns, favorite, buried) SELECT local_identifier, relative_path, device, "
             "inode, size, mtime_ns, favorite, ? FROM assets WHERE id = ?");
  Query remove(db, "DELETE FROM assets WHERE id = ?");
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const std::int64_t row : changes.removed) {
    bury.reset();
    remove.reset();
    if (!bury.bind(now).bind(row).run() || !remove.bind(row).run()) return false;
  }
  if (!changes.removed.empty() &&
      !execute(db, ("DELETE FROM tombstones WHERE rowid IN (SELECT rowid FROM tombstones "
                    "ORDER BY buried LIMIT max(0, (SELECT count(*) FROM tombstones) - " +
                    std::to_string(kMaxTombstones) + "))")
                       .c_str())) {
    return false;
  }
  Query relocate(db,
                 "UPDATE assets SET relative_path = ?, folder_id = ?, device = ?, inode = ?, "
                 "size = ?, mtime_ns = ? WHERE id = ?");
  for (const auto& [row, identity] : changes.relocated) {
    relocate.reset();
    relocate.bind(identity.relativePath);
    if (!bindFolder(relocate, folders.rowFor(identity.relativePath))) return false;
    relocate.bind(identity.device).bind(identity.inode).bind(identity.size).bind(identity.mtimeNs);
    if (!relocate.bind(row).run()) return false;
  }
  Query reread(db,
               "UPDATE assets SET relative_path = ?, folder_id = ?, device = ?, inode = ?, "
               "size = ?, mtime_ns = ?, media_type = ?, subtypes = ?, creation_date = ?, "
               "sort_date = ?, duration = ?, width = ?, height = ?, screen_recording = ?, "
               "uti = ?, file_name = ? WHERE id = ?");
  Query insert(db,
               "INSERT INTO assets(relative_path, folder_id, device, inode, size, mtime_ns, "
               "media_type, subtypes, creation_date, sort_date, duration, width, height, "
               "screen_recording, uti, file_name, favorite, local_identifier) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Query unbury(db, "DELETE FROM tombstones WHERE local_identifier = ?");
  const auto bindEntry = [&folders](Query& query, const CatalogEntry& entry) {
    const FileIdentity& identity = entry.identity;
    query.bind(identity.relativePath);
    if (!bindFolder(query, folders.rowFor(identity.relativePath))) return false;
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
        .bind(entry.fileName);
    return true;
  };
  for (const auto& [row, entry] : changes.reread) {
    reread.reset();
    if (!bindEntry(reread, entry) || !reread.bind(row).run()) return false;
  }
  for (const CatalogEntry& entry : changes.added) {
    insert.reset();
    unbury.reset();
    if (!bindEntry(insert, entry) ||
        !insert.bind(static_cast<std::int64_t>(entry.favorite ? 1 : 0))
             .bind(entry.localIdentifier)
             .run() ||
        !unbury.bind(entry.localIdentifier).run()) {
      return false;
    }
  }
  if (!execute(db,
               "DELETE FROM folders WHERE id NOT IN "
               "(SELECT folder_id FROM assets WHERE folder_id IS NOT NULL)")) {
    return false;
  }
  return transaction.commit();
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
    Query statement(connection_->db.get(), text);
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
  const auto readRows = [&](Query& query) {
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
        resource.uti = std::string(text(statement, kResourceColumn));
        resource.fileName = std::string(text(statement, kResourceColumn + 1));
        resource.size = sqlite3_column_int64(statement, kResourceColumn + 2);
        resource.mediaType = asset->mediaType;
      }
    }
  };
  base::MutexLock lock(mutex_);
  // One read transaction for the whole chunk instead of one per row, and one snapshot.
  const bool reading = execute(connection_->db.get(), "BEGIN");
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerLookup) {
    const std::size_t size = std::min(kRowsPerLookup, rows.size() - start);
    Query& query = size < kFewRows ? *connection_->assetByRow : *connection_->assetsByRows;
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
    for (std::size_t i = size; i < kRowsPerLookup; ++i) query.bind(std::optional<double>());
    readRows(query);
  }
  connection_->assetByRow->reset();
  connection_->assetsByRows->reset();
  if (reading) execute(connection_->db.get(), "COMMIT");
  return found;
}

std::optional<std::int64_t> Catalog::rowOf(const std::string& localIdentifier,
                                           Visibility visibility) const {
  base::MutexLock lock(mutex_);
  Query query(connection_->db.get(),
              std::string("SELECT id FROM assets WHERE local_identifier = ? AND ") +
                  visibilityCondition(visibility));
  query.bind(localIdentifier);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(query.get(), 0);
}

std::optional<StoredResource> Catalog::resource(const std::string& localIdentifier,
                                                Visibility visibility) const {
  base::MutexLock lock(mutex_);
  Query& query = *connection_->resourceBy[static_cast<int>(visibility)];
  query.reset();
  query.bind(localIdentifier);
  std::optional<StoredResource> resource;
  if (query.step() == SQLITE_ROW) {
    resource.emplace();
    resource->uti = std::string(text(query.get(), 0));
    resource->fileName = std::string(text(query.get(), 1));
    resource->size = sqlite3_column_int64(query.get(), 2);
    resource->mediaType = sqlite3_column_int(query.get(), 3);
  }
  // Reset at once: a statement left stepping holds its read transaction open.
  query.reset();
  return resource;
}

std::optional<LocatedFile> Catalog::locate(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  Query query(connection_->db.get(),
              "SELECT relative_path, media_type, device, inode, size, mtime_ns FROM assets "
              "WHERE local_identifier = ?");
  query.bind(localIdentifier);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return LocatedFile{
      std::string(text(query.get(), 0)), sqlite3_column_int(query.get(), 1),
      FileFacts{sqlite3_column_int64(query.get(), 2), sqlite3_column_int64(query.get(), 3),
                sqlite3_column_int64(query.get(), 4), sqlite3_column_int64(query.get(), 5)}};
}

std::vector<CatalogFolder> Catalog::folders(Visibility visibility) const {
  std::string sql = "SELECT id, local_identifier, relative_path, title FROM folders";
  if (visibility == Visibility::kNothing) return {};
  if (visibility == Visibility::kLimitedAlbums) {
    sql += " WHERE title IN (SELECT title FROM limited_albums)";
  }
  sql += " ORDER BY relative_path";
  base::MutexLock lock(mutex_);
  Query query(connection_->db.get(), sql);
  std::vector<CatalogFolder> folders;
  while (query.step() == SQLITE_ROW) {
    folders.push_back({sqlite3_column_int64(query.get(), 0), std::string(text(query.get(), 1)),
                       std::string(text(query.get(), 2)), std::string(text(query.get(), 3))});
  }
  return folders;
}

std::optional<CatalogFolder> Catalog::folder(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  Query query(connection_->db.get(),
              "SELECT id, local_identifier, relative_path, title FROM folders "
              "WHERE local_identifier = ?");
  query.bind(localIdentifier);
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return CatalogFolder{sqlite3_column_int64(query.get(), 0), std::string(text(query.get(), 1)),
                       std::string(text(query.get(), 2)), std::string(text(query.get(), 3))};
}

AuthorizationStatus Catalog::status() const {
  base::MutexLock lock(mutex_);
  if (cachedStatus_) return *cachedStatus_;
  Query& query = *connection_->accessStatus;
  query.reset();
  const AuthorizationStatus status = query.step() == SQLITE_ROW ? sqlite3_column_int(query.get(), 0)
                                                                : authorization::kNotDetermined;
  query.reset();
  cachedStatus_ = status;
  return status;
}

bool Catalog::setStatus(AuthorizationStatus status) {
  base::MutexLock lock(mutex_);
  Query query(connection_->db.get(), "UPDATE access SET status = ? WHERE id = 1");
  const bool stored = query.bind(static_cast<std::int64_t>(status)).run();
  if (stored) cachedStatus_ = status;
  return stored;
}

std::vector<std::string> Catalog::limitedAlbums() const {
  base::MutexLock lock(mutex_);
  Query query(connection_->db.get(), "SELECT title FROM limited_albums ORDER BY title");
  std::vector<std::string> titles;
  while (query.step() == SQLITE_ROW) titles.emplace_back(text(query.get(), 0));
  return titles;
}

bool Catalog::setLimitedAlbums(const std::vector<std::string>& titles) {
  base::MutexLock lock(mutex_);
  sqlite3* db = connection_->db.get();
  Transaction transaction(db);
  if (!transaction.open() || !execute(db, "DELETE FROM limited_albums")) return false;
  Query insert(db, "INSERT OR IGNORE INTO limited_albums(title) VALUES (?)");
  for (const std::string& title : titles) {
    insert.reset();
    if (!insert.bind(title).run()) return false;
  }
  return transaction.commit();
}

bool Catalog::applyChange(const std::vector<std::pair<std::int64_t, bool>>& favorites,
                          const std::vector<std::int64_t>& removed) {
  base::MutexLock lock(mutex_);
  sqlite3* db = connection_->db.get();
  Transaction transaction(db);
  if (!transaction.open()) return false;
  Query favorite(db, "UPDATE assets SET favorite = ? WHERE id = ?");
  for (const auto& [row, value] : favorites) {
    favorite.reset();
    if (!favorite.bind(static_cast<std::int64_t>(value ? 1 : 0)).bind(row).run()) return false;
  }
  Query remove(db, "DELETE FROM assets WHERE id = ?");
  for (const std::int64_t row : removed) {
    remove.reset();
    if (!remove.bind(row).run()) return false;
  }
  if (!removed.empty() && !execute(db,
                                   "DELETE FROM folders WHERE id NOT IN "
                                   "(SELECT folder_id FROM assets WHERE folder_id IS NOT NULL)")) {
    return false;
  }
  return transaction.commit();
}

}  // namespace dd::platform::linux_desktop
