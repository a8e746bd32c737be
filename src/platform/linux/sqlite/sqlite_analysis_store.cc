#include "platform/linux/sqlite/sqlite_analysis_store.h"

namespace dd::platform::linux_desktop {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS similarity_analysis ("
    " file_key TEXT PRIMARY KEY NOT NULL,"
    " size INTEGER NOT NULL,"
    " hash INTEGER,"
    " sharpness REAL NOT NULL,"
    " digest TEXT,"
    " miniature BLOB) WITHOUT ROWID";

bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteStatement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  return SqliteStatement(statement);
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
  // The catalog's own connection writes to the same file; a short wait for its lock beats
  // losing a batch of results.
  sqlite3_busy_timeout(db.get(), 5000);
  if (!execute(db.get(), "PRAGMA journal_mode=WAL") || !execute(db.get(), kCreateTable)) {
    return nullptr;
  }
  return std::unique_ptr<SqliteAnalysisStore>(new SqliteAnalysisStore(std::move(db)));
}

std::vector<AnalysisRecord> SqliteAnalysisStore::loadAll() {
  base::MutexLock lock(mutex_);
  std::vector<AnalysisRecord> records;
  SqliteStatement query =
      prepare(db_.get(),
              "SELECT file_key, size, hash, sharpness, digest, miniature FROM similarity_analysis");
  if (!query) return records;
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    AnalysisRecord record;
    record.key = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
    record.size = sqlite3_column_int64(query.get(), 1);
    if (sqlite3_column_type(query.get(), 2) != SQLITE_NULL) {
      record.hash = static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 2));
    }
    record.sharpness = sqlite3_column_double(query.get(), 3);
    if (sqlite3_column_type(query.get(), 4) != SQLITE_NULL) {
      record.digest = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 4));
    }
    if (const void* blob = sqlite3_column_blob(query.get(), 5)) {
      record.miniature.assign(static_cast<const char*>(blob),
                              static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 5)));
    }
    records.push_back(std::move(record));
  }
  return records;
}

bool SqliteAnalysisStore::save(const std::vector<AnalysisRecord>& records) {
  base::MutexLock lock(mutex_);
  if (!execute(db_.get(), "BEGIN IMMEDIATE")) return false;
  SqliteStatement insert = prepare(db_.get(),
                                   "INSERT OR REPLACE INTO similarity_analysis"
                                   " (file_key, size, hash, sharpness, digest, miniature)"
                                   " VALUES (?, ?, ?, ?, ?, ?)");
  bool ok = insert != nullptr;
  for (const AnalysisRecord& record : records) {
    if (!ok) break;
    sqlite3_stmt* s = insert.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, record.key.c_str(), static_cast<int>(record.key.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, record.size);
    if (record.hash) {
      sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(*record.hash));
    } else {
      sqlite3_bind_null(s, 3);
    }
    sqlite3_bind_double(s, 4, record.sharpness);
    if (record.digest) {
      sqlite3_bind_text(s, 5, record.digest->c_str(), static_cast<int>(record.digest->size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(s, 5);
    }
    sqlite3_bind_blob(s, 6, record.miniature.data(), static_cast<int>(record.miniature.size()),
                      SQLITE_TRANSIENT);
    ok = sqlite3_step(s) == SQLITE_DONE;
  }
  insert.reset();
  if (!ok) {
    execute(db_.get(), "ROLLBACK");
    return false;
  }
  return execute(db_.get(), "COMMIT");
}

}  // namespace dd::platform::linux_desktop
