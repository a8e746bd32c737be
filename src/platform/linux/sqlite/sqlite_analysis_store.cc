#include "platform/linux/sqlite/sqlite_analysis_store.h"

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/sqlite/statement.h"

namespace dd::platform::linux_desktop {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS similarity_analysis ("
    " file_key TEXT PRIMARY KEY NOT NULL,"
    " size INTEGER NOT NULL,"
    " hash INTEGER,"
    " sharpness REAL NOT NULL,"
    " digest TEXT,"
    " miniature BLOB,"
    " frame_hashes BLOB,"
    " duration REAL) WITHOUT ROWID";

// Columns added after the table was first made, with their types: a catalog analysed by an
// older build gets them, its rows with nothing in them (a video is then analysed again).
constexpr std::pair<const char*, const char*> kLaterColumns[] = {{"frame_hashes", "BLOB"},
                                                                 {"duration", "REAL"}};

bool addMissingColumns(sqlite3* db) {
  std::set<std::string, std::less<>> present;
  {
    sqlite::Statement columns(db, "PRAGMA table_info(similarity_analysis)");
    if (!columns.valid()) return false;
    while (columns.step() == SQLITE_ROW) present.emplace(columns.text(1));
  }
  for (const auto& [name, type] : kLaterColumns) {
    if (present.contains(std::string_view(name))) continue;
    const std::string sql =
        std::string("ALTER TABLE similarity_analysis ADD COLUMN ") + name + " " + type;
    if (sqlite::execute(db, sql.c_str()) != SQLITE_OK) return false;
  }
  return true;
}

// Frame hashes as 8 bytes each, least significant first, whatever the machine's order.
std::string packHashes(const std::vector<std::uint64_t>& hashes) {
  std::string bytes;
  bytes.reserve(hashes.size() * 8);
  for (std::uint64_t hash : hashes) {
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((hash >> (8 * b)) & 0xff));
  }
  return bytes;
}

std::vector<std::uint64_t> unpackHashes(std::string_view bytes) {
  std::vector<std::uint64_t> hashes(bytes.size() / 8);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      hashes[i] |= std::uint64_t{static_cast<unsigned char>(bytes[i * 8 + b])} << (8 * b);
    }
  }
  return hashes;
}

constexpr std::string_view kSelectRecord =
    "SELECT file_key, size, hash, sharpness, digest, miniature, frame_hashes, duration"
    " FROM similarity_analysis";

// The record of the row `query` (on kSelectRecord's columns) is on.
AnalysisRecord recordAt(const sqlite::Statement& query) {
  AnalysisRecord record;
  record.key = query.text(0);
  record.size = query.int64(1);
  if (!query.isNull(2)) record.hash = static_cast<std::uint64_t>(query.int64(2));
  record.sharpness = query.real(3);
  if (!query.isNull(4)) record.digest = std::string(query.text(4));
  record.miniature = query.blob(5);
  record.frameHashes = unpackHashes(query.blob(6));
  if (!query.isNull(7)) record.durationSeconds = query.real(7);
  return record;
}

}  // namespace

std::unique_ptr<SqliteAnalysisStore> SqliteAnalysisStore::open(
    const std::filesystem::path& catalogFile) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(
      catalogFile.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  SqliteDatabase db(raw);
  if (opened != SQLITE_OK) return nullptr;
  // The first read with only a short wait: a catalog held by its own connection alone (on a
  // disk too full for the WAL index) stays busy, and waiting longer would not change that;
  // a busy that passes (another connection recovering the WAL) must not leave the store
  // read-only for the whole run.
  sqlite3_busy_timeout(db.get(), 250);
  const int first = sqlite::execute(db.get(), "SELECT count(*) FROM sqlite_schema");
  if ((first & 0xff) == SQLITE_BUSY || (first & 0xff) == SQLITE_IOERR) {
    db.reset();
    return openToRead(catalogFile);
  }
  // The catalog's own connection writes to the same file; a short wait for its lock beats
  // losing a batch of results.
  sqlite3_busy_timeout(db.get(), 5000);
  if (first != SQLITE_OK || sqlite::execute(db.get(), "PRAGMA journal_mode=WAL") != SQLITE_OK ||
      sqlite::execute(db.get(), kCreateTable) != SQLITE_OK || !addMissingColumns(db.get())) {
    return nullptr;
  }
  return std::unique_ptr<SqliteAnalysisStore>(new SqliteAnalysisStore(std::move(db)));
}

std::unique_ptr<SqliteAnalysisStore> SqliteAnalysisStore::openToRead(
    const std::filesystem::path& catalogFile) {
  // "immutable" takes no lock and needs no index file; it reads the file as it is on disk.
  const std::string uri = sqlite::fileUri(catalogFile, "immutable=1");
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  SqliteDatabase db(raw);
  if (opened != SQLITE_OK) return nullptr;
  std::fprintf(stderr,
               "dedodurur: the analysis results in %s can be read but not saved; new results are "
               "not kept after this run\n",
               catalogFile.c_str());
  return std::unique_ptr<SqliteAnalysisStore>(new SqliteAnalysisStore(std::move(db)));
}

std::vector<AnalysisRecord> SqliteAnalysisStore::loadAll() {
  base::MutexLock lock(mutex_);
  std::vector<AnalysisRecord> records;
  sqlite::Statement query(db_.get(), std::string(kSelectRecord).c_str());
  if (!query.valid()) return records;
  while (query.step() == SQLITE_ROW) records.push_back(recordAt(query));
  return records;
}

std::vector<AnalysisRecord> SqliteAnalysisStore::load(const std::vector<std::string>& keys) {
  base::MutexLock lock(mutex_);
  std::vector<AnalysisRecord> records;
  if (keys.empty()) return records;
  // One read transaction for the batch, so its records are of one moment, and one statement
  // stepped per key: each is a lookup in the primary key.
  if (sqlite::execute(db_.get(), "BEGIN") != SQLITE_OK) return records;
  {
    sqlite::Statement query(db_.get(),
                            (std::string(kSelectRecord) + " WHERE file_key = ?").c_str());
    std::set<std::string_view> seen;
    for (const std::string& key : keys) {
      if (!query.valid()) break;
      if (!seen.insert(key).second) continue;
      const sqlite::StatementUse use(query);
      use->bind(key);
      if (use->step() == SQLITE_ROW) records.push_back(recordAt(*use));
    }
  }
  sqlite::execute(db_.get(), "COMMIT");
  return records;
}

bool SqliteAnalysisStore::save(const std::vector<AnalysisRecord>& records) {
  base::MutexLock lock(mutex_);
  sqlite::Transaction transaction(db_.get());
  if (!transaction.open()) return false;
  sqlite::Statement insert(db_.get(),
                           "INSERT OR REPLACE INTO similarity_analysis"
                           " (file_key, size, hash, sharpness, digest, miniature, frame_hashes,"
                           " duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.valid()) return false;
  for (const AnalysisRecord& record : records) {
    insert.reset();
    insert.bind(record.key).bind(record.size);
    if (record.hash) {
      insert.bind(static_cast<std::int64_t>(*record.hash));
    } else {
      insert.bindNull();
    }
    insert.bind(std::optional<double>(record.sharpness));
    if (record.digest) {
      insert.bind(*record.digest);
    } else {
      insert.bindNull();
    }
    insert.bindBlob(record.miniature);
    if (record.frameHashes.empty()) {
      insert.bindNull();
    } else {
      insert.bindBlob(packHashes(record.frameHashes));
    }
    if (!insert.bind(record.durationSeconds).run()) return false;
  }
  // Finalised before the commit, which a statement still running would hold up.
  insert = sqlite::Statement();
  return transaction.commit();
}

}  // namespace dd::platform::linux_desktop
