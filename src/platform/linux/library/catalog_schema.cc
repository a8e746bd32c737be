// Where a catalog lives, its schema and the upgrades of older ones, and opening it.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/result.h"
#include "platform/linux/library/catalog_internal.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// user_version of the catalogs this code writes; a higher one comes from a newer program.
constexpr int kSchemaVersion = 4;
constexpr int kBusyTimeoutMilliseconds = 5000;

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

// Version 3: an asset of several files. The row of `assets` keeps the asset and its primary
// file, so that a scan reads one row per asset as before; its other files are `resources`.
// Identifiers of assets that joined another live on as aliases. Stills and videos are read
// again for what version 2 did not keep (content identifiers, clips inside stills), which
// groups the files of one picture; the identifiers and favourites stay.
constexpr const char* kUpgradeTo3 = R"sql(
ALTER TABLE assets ADD COLUMN resource_type INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN file_date REAL;
ALTER TABLE assets ADD COLUMN content_identifier TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN embedded_offset INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN embedded_length INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN companions INTEGER NOT NULL DEFAULT 0;
UPDATE assets SET file_date = creation_date;
CREATE TABLE resources(
  id INTEGER PRIMARY KEY,
  asset_id INTEGER NOT NULL,
  type INTEGER NOT NULL,
  embedded INTEGER NOT NULL DEFAULT 0,
  relative_path TEXT NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  media_type INTEGER NOT NULL,
  subtypes INTEGER NOT NULL,
  creation_date REAL,
  duration REAL NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  screen_recording INTEGER NOT NULL DEFAULT 0,
  uti TEXT NOT NULL,
  file_name TEXT NOT NULL,
  content_identifier TEXT NOT NULL DEFAULT '',
  embedded_offset INTEGER NOT NULL DEFAULT 0,
  embedded_length INTEGER NOT NULL DEFAULT 0);
CREATE INDEX resources_by_asset ON resources(asset_id);
CREATE TABLE aliases(
  local_identifier TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL);
CREATE INDEX aliases_by_target ON aliases(target);
CREATE INDEX aliases_by_inode ON aliases(device, inode);
UPDATE assets SET mtime_ns = -1 WHERE media_type IN (1, 2);
)sql";

// Version 4: what the paged reads need to walk and count a large library without reading it
// all. The sum of the sizes of an asset's files (`bytes`, what Library.resources lists) and
// whether it is a screen capture (`capture`, the scan's rule: screenshot flag, screen
// recording, or a name that says so) live on its row, with an index per page order. The
// groups a source label follows from (folder, capture, media type) are counted as rows come,
// go and change, by triggers, since even a covering index takes a tenth of a second to count
// a million rows (the trigger of arrivals is kArrivalsCountedTrigger). The highest row ever given
// is kept, so that a row freed at the end is not given again and an arrival always has a row above
// any earlier mark.
constexpr const char* kUpgradeTo4 = R"sql(
ALTER TABLE assets ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN capture INTEGER NOT NULL DEFAULT 0;
UPDATE assets SET
  bytes = size + coalesce((SELECT sum(CASE WHEN r.embedded != 0 THEN r.embedded_length
                                      ELSE r.size END)
                           FROM resources r WHERE r.asset_id = assets.id), 0),
  capture = dd_screen_capture(media_type, subtypes, screen_recording, file_name);
CREATE INDEX assets_by_bytes ON assets(bytes DESC, sort_date, id);
INSERT OR REPLACE INTO library(key, value) SELECT 'last_row', coalesce(max(id), 0) FROM assets;
CREATE TABLE group_counts(
  folder_id INTEGER NOT NULL,
  capture INTEGER NOT NULL,
  media_type INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(folder_id, capture, media_type)) WITHOUT ROWID;
INSERT INTO group_counts(folder_id, capture, media_type, n)
  SELECT coalesce(folder_id, 0), capture, media_type, count(*) FROM assets GROUP BY 1, 2, 3;
CREATE TRIGGER assets_uncounted AFTER DELETE ON assets BEGIN
  UPDATE group_counts SET n = n - 1 WHERE folder_id = coalesce(OLD.folder_id, 0)
    AND capture = OLD.capture AND media_type = OLD.media_type;
  DELETE FROM group_counts WHERE folder_id = coalesce(OLD.folder_id, 0)
    AND capture = OLD.capture AND media_type = OLD.media_type AND n <= 0;
END;
CREATE TRIGGER assets_recounted AFTER UPDATE OF folder_id, capture, media_type ON assets
WHEN coalesce(OLD.folder_id, 0) != coalesce(NEW.folder_id, 0) OR OLD.capture != NEW.capture
  OR OLD.media_type != NEW.media_type BEGIN
  UPDATE group_counts SET n = n - 1 WHERE folder_id = coalesce(OLD.folder_id, 0)
    AND capture = OLD.capture AND media_type = OLD.media_type;
  DELETE FROM group_counts WHERE folder_id = coalesce(OLD.folder_id, 0)
    AND capture = OLD.capture AND media_type = OLD.media_type AND n <= 0;
  INSERT INTO group_counts(folder_id, capture, media_type, n)
    VALUES (coalesce(NEW.folder_id, 0), NEW.capture, NEW.media_type, 1)
    ON CONFLICT(folder_id, capture, media_type) DO UPDATE SET n = n + 1;
END;
)sql";

// dd_screen_capture(media_type, subtypes, screen_recording, file_name): isScreenCapture, for
// the upgrade to version 4, which fills in the rows it finds.
void screenCaptureFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(values[3]));
  const int bytes = sqlite3_value_bytes(values[3]);
  sqlite3_result_int(
      context,
      isScreenCapture(
          sqlite3_value_int(values[0]), static_cast<std::uint64_t>(sqlite3_value_int64(values[1])),
          sqlite3_value_int(values[2]) != 0,
          name ? std::string_view(name, static_cast<std::size_t>(bytes)) : std::string_view())
          ? 1
          : 0);
}

// Brings a catalog of `version` (0: a new file) up to kSchemaVersion, inside the caller's
// transaction. False when a statement fails.
bool upgradeSchema(sqlite3* db, int version) {
  return (version >= 1 || sqlite::execute(db, kSchema) == SQLITE_OK) &&
         (version >= 2 || sqlite::execute(db, kUpgradeTo2) == SQLITE_OK) &&
         (version >= 3 || sqlite::execute(db, kUpgradeTo3) == SQLITE_OK) &&
         (version >= 4 ||
          (sqlite3_create_function_v2(
               db, "dd_screen_capture", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
               nullptr, screenCaptureFunction, nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite::execute(db, kUpgradeTo4) == SQLITE_OK &&
           sqlite::execute(db, kArrivalsCountedTrigger) == SQLITE_OK)) &&
         sqlite::execute(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) ==
             SQLITE_OK;
}

}  // namespace

fs::path normalizedRoot(const fs::path& root) {
  std::error_code error;
  fs::path absolute = fs::absolute(root, error);
  if (error) absolute = root;
  absolute = absolute.lexically_normal();
  // "/photos/" and "/photos" are one folder.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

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

// Read-only: only the first connection writes.
std::unique_ptr<Catalog::Lookups> Catalog::openLookups(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDatabase db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds);
  auto lookups = std::make_unique<Catalog::Lookups>();
  for (const Visibility visibility :
       {Visibility::kNothing, Visibility::kEverything, Visibility::kLimitedAlbums}) {
    Statement& statement = lookups->locateBy[static_cast<int>(visibility)];
    statement =
        Statement(db.get(), std::string("SELECT ") + kLocatedColumns + " FROM assets WHERE " +
                                kIdentifierMatch + " AND " + visibilityCondition(visibility));
    if (!statement.valid()) return nullptr;
  }
  lookups->db = std::move(db);
  return lookups;
}

namespace {

struct OpenedCatalog {
  SqliteDatabase db;
  int version = -1;  // -1 when it could not be read
  int result = SQLITE_OK;
  std::string problem;  // set when it could not be opened or read
};

// Opens the catalog and reads its version. In exclusive locking mode the WAL index lives in
// the heap instead of a -shm file, which a full disk cannot grow; the connection then holds
// the file for itself.
OpenedCatalog openCatalogFile(const fs::path& file, bool exclusive) {
  OpenedCatalog opened;
  sqlite3* raw = nullptr;
  opened.result =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDatabase& db = opened.db;
  db.reset(raw);
  if (opened.result != SQLITE_OK) {
    opened.problem = "cannot open the catalog " + file.string() + ": " +
                     (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened.result));
    db.reset();
    return opened;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds);
  // Before the first read, which is what maps the WAL index.
  if (exclusive) sqlite::execute(db.get(), "PRAGMA locking_mode=EXCLUSIVE");
  sqlite::execute(db.get(), "PRAGMA journal_mode=WAL");
  sqlite::execute(db.get(), "PRAGMA synchronous=NORMAL");
  // Statement journals in memory: every write to `assets` runs the triggers that keep the
  // group counts, which makes SQLite journal each statement, and a temporary file per
  // statement doubled what taking in a row costs.
  sqlite::execute(db.get(), "PRAGMA temp_store=MEMORY");
  // A scan looks every asset up by its identifier, in date order, which is random order in
  // the identifier index: with SQLite's default 2 MB of cache a large catalog is read from
  // the file again for most assets. 64 MB holds the catalog of some 250,000 assets; the
  // pages are taken only as they are read.
  sqlite::execute(db.get(), kCacheSize);
  Statement query(db.get(), "PRAGMA user_version");
  if (query.step() == SQLITE_ROW) {
    opened.version = query.integer(0);
  } else {
    opened.result = sqlite3_errcode(db.get());
    opened.problem = "cannot read the catalog " + file.string() + ": " + sqlite3_errmsg(db.get());
  }
  return opened;
}

}  // namespace

base::Result<std::shared_ptr<Catalog>> Catalog::open(const fs::path& file) {
  if (file.has_parent_path()) base::createPrivateFolders(file.parent_path());
  base::createPrivateFile(file);
  OpenedCatalog opened = openCatalogFile(file, false);
  // A full disk refuses the WAL index its pages: the catalog is then held by this one
  // connection, and lookups share it.
  bool shared = true;
  if (opened.db && opened.version < 0 && (opened.result & 0xff) == SQLITE_IOERR) {
    const std::string reason = opened.problem;
    opened.db.reset();  // closed first: it would hold the lock the next one takes for good
    opened = openCatalogFile(file, true);
    if (opened.version >= 0) {
      shared = false;
      std::fprintf(stderr,
                   "dedodurur: %s; opened again with its WAL index in memory, held by this "
                   "program alone\n",
                   reason.c_str());
    }
  }
  if (opened.version < 0) return base::Error(opened.problem);
  SqliteDatabase db = std::move(opened.db);
  const int version = opened.version;
  if (version > kSchemaVersion) {
    return base::Error("the catalog " + file.string() + " was written by a newer version");
  }
  if (version < kSchemaVersion) {
    Transaction transaction(db.get());
    if (!transaction.open() || !upgradeSchema(db.get(), version) || !transaction.commit()) {
      return base::Error("cannot create the catalog " + file.string() + ": " +
                         sqlite3_errmsg(db.get()));
    }
  }
  auto connection = std::make_unique<Connection>();
  connection->db = std::move(db);
  prepare(*connection);
  return std::shared_ptr<Catalog>(
      new Catalog(std::move(connection), shared ? openLookups(file) : nullptr));
}

bool Catalog::prepare(Connection& connection) {
  sqlite3* db = connection.db.get();
  std::string inList = "?";
  for (std::size_t i = 1; i < kRowsPerLookup; ++i) inList += ", ?";
  connection.assetByRow = Statement(db, std::string("SELECT id, ") + kAssetColumns + ", " +
                                            kResourceColumns + " FROM assets WHERE id = ?");
  connection.assetsByRows =
      Statement(db, std::string("SELECT id, ") + kAssetColumns + ", " + kResourceColumns +
                        " FROM assets WHERE id IN (" + inList + ")");
  connection.accessStatus = Statement(db, "SELECT status FROM access WHERE id = 1");
  bool prepared = connection.assetByRow.valid() && connection.assetsByRows.valid() &&
                  connection.accessStatus.valid();
  for (const Visibility visibility :
       {Visibility::kNothing, Visibility::kEverything, Visibility::kLimitedAlbums}) {
    Statement& statement = connection.resourceBy[static_cast<int>(visibility)];
    statement = Statement(db, std::string("SELECT ") + kResourceColumns +
                                  ", media_type FROM assets WHERE " + kIdentifierMatch + " AND " +
                                  visibilityCondition(visibility));
    prepared = prepared && statement.valid();
  }
  return prepared;
}

Catalog::Catalog(std::unique_ptr<Connection> connection, std::unique_ptr<Lookups> lookups)
    : connection_(std::move(connection)), lookups_(std::move(lookups)) {}

}  // namespace dd::platform::linux_desktop
