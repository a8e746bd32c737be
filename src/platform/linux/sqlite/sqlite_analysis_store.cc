#include "platform/linux/sqlite/sqlite_analysis_store.h"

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
    " miniature BLOB) WITHOUT ROWID";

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
  if (sqlite::execute(db.get(), "PRAGMA journal_mode=WAL") != SQLITE_OK ||
      sqlite::execute(db.get(), kCreateTable) != SQLITE_OK) {
    return nullptr;
  }
  return std::unique_ptr<SqliteAnalysisStore>(new SqliteAnalysisStore(std::move(db)));
}

std::vector<AnalysisRecord> SqliteAnalysisStore::loadAll() {
  base::MutexLock lock(mutex_);
  std::vector<AnalysisRecord> records;
  sqlite::Statement query(
      db_.get(),
      "SELECT file_key, size, hash, sharpness, digest, miniature FROM similarity_analysis");
  if (!query.valid()) return records;
  while (query.step() == SQLITE_ROW) {
    AnalysisRecord record;
    record.key = query.text(0);
    record.size = query.int64(1);
    if (!query.isNull(2)) record.hash = static_cast<std::uint64_t>(query.int64(2));
    record.sharpness = query.real(3);
    if (!query.isNull(4)) record.digest = std::string(query.text(4));
    record.miniature = query.blob(5);
    records.push_back(std::move(record));
  }
  return records;
}

bool SqliteAnalysisStore::save(const std::vector<AnalysisRecord>& records) {
  base::MutexLock lock(mutex_);
  sqlite::Transaction transaction(db_.get());
  if (!transaction.open()) return false;
  sqlite::Statement insert(db_.get(),
                           "INSERT OR REPLACE INTO similarity_analysis"
                           " (file_key, size, hash, sharpness, digest, miniature)"
                           " VALUES (?, ?, ?, ?, ?, ?)");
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
    if (!insert.bindBlob(record.miniature).run()) return false;
  }
  // Finalised before the commit, which a statement still running would hold up.
  insert = sqlite::Statement();
  return transaction.commit();
}

}  // namespace dd::platform::linux_desktop
