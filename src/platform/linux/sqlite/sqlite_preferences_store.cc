#include "platform/linux/sqlite/sqlite_preferences_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "platform/linux/sqlite/sqlite_handles.h"
#include "platform/linux/sqlite/statement.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// Stored in the kind column; the numbers are part of the file format.
enum class Kind : std::int64_t { kStringArray = 1, kBytes = 2, kInteger = 3, kDouble = 4 };

// user_version of the files this code writes. A file with a higher one comes from a newer
// version of the program, whose format this code cannot judge, so it is left alone.
constexpr int kSchemaVersion = 1;

// Long enough to wait out another instance's write (each is one small transaction), short
// enough that a stuck instance does not freeze this one for good.
constexpr int kBusyTimeoutMilliseconds = 5000;

// SQLite side files that belong to a database: renamed with it, because a -wal or -journal left
// behind would be replayed into the fresh file created at the original path.
constexpr const char* kSideFileSuffixes[] = {"-wal", "-shm", "-journal"};

using Database = SqliteDatabase;
using sqlite::execute;
using sqlite::Statement;
using sqlite::StatementUse;

bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// sqlite3_bind_* take a null pointer as SQL NULL, so empty values need a real address.
const char* nonNull(std::string_view bytes) { return bytes.data() != nullptr ? bytes.data() : ""; }

bool takeLength(std::string_view& bytes, std::uint64_t& value) {
  if (bytes.size() < 8) return false;
  value = 0;
  for (int i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  bytes.remove_prefix(8);
  return true;
}

// The count, then each string as its length and its bytes (lengths little-endian, 8 bytes):
// any byte may occur in a string, and an empty array differs from an array of one empty string.
// Written into a buffer sized once, a string at a time: a list of 100,000 keys is megabytes.
std::string encodeStringArray(const std::vector<std::string>& strings) {
  std::size_t size = 8;
  for (const std::string& string : strings) size += 8 + string.size();
  std::string out(size, '\0');
  char* at = out.data();
  auto putLength = [&at](std::uint64_t value) {
    for (int i = 0; i < 8; ++i) *at++ = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  putLength(strings.size());
  for (const std::string& string : strings) {
    putLength(string.size());
    std::memcpy(at, string.data(), string.size());
    at += string.size();
  }
  return out;
}

std::optional<std::vector<std::string>> decodeStringArray(std::string_view bytes) {
  std::uint64_t count = 0;
  if (!takeLength(bytes, count) || count > bytes.size() / 8) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t length = 0;
    if (!takeLength(bytes, length) || length > bytes.size()) return std::nullopt;
    strings.emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  if (!bytes.empty()) return std::nullopt;
  return strings;
}

std::string_view columnBytes(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (bytes == nullptr || size <= 0) return {};
  return {static_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += std::string(suffix);
  return result;
}

// Renames the damaged file and its side files; the new name of the file, or nothing with
// `problem` set. A side file that cannot be moved stops the fresh start.
std::optional<fs::path> moveAside(const fs::path& file, std::string& problem) {
  const fs::path base = withSuffix(file, ".damaged-" + dd::base::utcTimestampForFileName());
  fs::path moved;
  int error = EEXIST;
  for (int attempt = 1; error == EEXIST && attempt < 1000; ++attempt) {
    moved = attempt == 1 ? base : withSuffix(base, "-" + std::to_string(attempt));
    error = dd::base::renameWithoutReplacing(file, moved);
  }
  if (error != 0) {
    problem = "could not rename it: " + std::string(std::strerror(error));
    return std::nullopt;
  }
  for (const char* suffix : kSideFileSuffixes) {
    const fs::path side = withSuffix(file, suffix);
    std::error_code status;
    if (fs::symlink_status(side, status).type() == fs::file_type::not_found) continue;
    error = dd::base::renameWithoutReplacing(side, withSuffix(moved, suffix));
    if (error != 0) {
      problem = "moved it to \"" + moved.string() + "\" but could not move \"" + side.string() +
                "\": " + std::strerror(error);
      return std::nullopt;
    }
  }
  return moved;
}

// False only for a file that has bytes and does not start the way every SQLite file does:
// such a file is damage, found without letting SQLite open it and touch its side files.
bool mayBeSqlite(const fs::path& file) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) return true;  // absent, or for SQLite to report
  char header[sizeof kMagic] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, stream);
  std::fclose(stream);
  return got == 0 || (got == sizeof header && std::memcmp(header, kMagic, sizeof header) == 0);
}

// While a file is judged, SQLite must not checkpoint its WAL into it nor delete the WAL on
// close: a damaged file and its side files are to be moved aside as they were found.
void keepFilesAsFound(sqlite3* db, bool keep) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr);
  int persist = keep ? 1 : 0;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

}  // namespace

struct SqlitePreferencesStore::Connection {
  enum class Outcome { kOpen, kDamaged, kFailed };
  struct Attempt {
    std::unique_ptr<Connection> connection;
    Outcome outcome = Outcome::kFailed;
    std::string problem;
  };

  static Attempt tryOpen(const fs::path& file);
  // For a file that cannot be opened for writing: a connection that only reads, or nothing.
  static std::unique_ptr<Connection> tryOpenReadOnly(const fs::path& file);

  // Calls `use(kind, statement)` with the entry's row while the statement is on it.
  template <typename Use>
  void find(std::string_view key, Use&& use) {
    StatementUse statement(select);
    if (sqlite3_bind_text64(statement->get(), 1, nonNull(key), key.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
      return;
    }
    if (statement->step() != SQLITE_ROW) return;
    use(static_cast<Kind>(statement->int64(0)), statement->get());
  }

  // `bindValue(statement)` binds parameter 3. One autocommit statement: the write is its own
  // transaction, synced to disk before sqlite3_step returns.
  template <typename BindValue>
  bool write(std::string_view key, Kind kind, BindValue&& bindValue) {
    {
      StatementUse statement(upsert);
      if (sqlite3_bind_text64(statement->get(), 1, nonNull(key), key.size(), SQLITE_STATIC,
                              SQLITE_UTF8) != SQLITE_OK ||
          sqlite3_bind_int64(statement->get(), 2, static_cast<std::int64_t>(kind)) != SQLITE_OK ||
          bindValue(statement->get()) != SQLITE_OK) {
        return false;
      }
      if (statement->run()) return true;
    }
    // Some errors leave the statement's transaction open; roll it back so that the next write
    // does not commit a half of this one.
    if (sqlite3_get_autocommit(db.get()) == 0) execute(db.get(), "ROLLBACK");
    return false;
  }

  Database db;
  Statement select;
  Statement upsert;
  // Opened only to read: every write fails until the file opens for writing.
  bool readOnly = false;
};

SqlitePreferencesStore::Connection::Attempt SqlitePreferencesStore::Connection::tryOpen(
    const fs::path& file) {
  Attempt attempt;
  if (!mayBeSqlite(file)) {
    attempt.outcome = Outcome::kDamaged;
    attempt.problem = "not an SQLite file";
    return attempt;
  }
  auto connection = std::make_unique<Connection>();
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  connection->db.reset(raw);  // also after a failure, which leaves a handle to close
  sqlite3* db = connection->db.get();
  auto fail = [&](int code, std::string what) {
    attempt.outcome = isDamage(code) ? Outcome::kDamaged : Outcome::kFailed;
    attempt.problem = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    return std::move(attempt);
  };
  if (rc != SQLITE_OK) return fail(rc, "cannot open it");
  // Before the first read: the WAL index of a file opened in exclusive mode lives in the heap,
  // never in a mapped -shm file (see the header).
  if ((rc = execute(db, "PRAGMA locking_mode = EXCLUSIVE")) != SQLITE_OK) {
    return fail(rc, "cannot lock it");
  }
  keepFilesAsFound(db, true);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
  // Keeps even a crafted file from turning schema edits into corruption.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

  // The first read of the header and schema is where a file that is no database shows itself;
  // quick_check then walks every page, as a truncated or overwritten file can have a sound
  // first page.
  if ((rc = execute(db, "SELECT count(*) FROM sqlite_schema")) != SQLITE_OK) {
    return fail(rc, "cannot read it");
  }
  std::string verdict;
  if ((rc = execute(db, "PRAGMA quick_check", &verdict)) != SQLITE_OK) {
    return fail(rc, "cannot check it");
  }
  if (verdict != "ok") {
    attempt.outcome = Outcome::kDamaged;
    attempt.problem = "the check found: " + verdict;
    return attempt;
  }

  std::string version;
  if ((rc = execute(db, "PRAGMA user_version", &version)) != SQLITE_OK) {
    return fail(rc, "cannot read its version");
  }
  const long long schema = std::strtoll(version.c_str(), nullptr, 10);
  if (schema > kSchemaVersion) {
    attempt.problem = "it was written by a newer version (schema " + version + ")";
    return attempt;
  }
  auto prepareStatements = [&] {
    connection->select = Statement(db, "SELECT kind, value FROM entries WHERE key = ?1");
    if (connection->select.result() != SQLITE_OK) return connection->select.result();
    connection->upsert = Statement(db,
                                   "INSERT INTO entries (key, kind, value) VALUES (?1, ?2, ?3) "
                                   "ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, "
                                   "value = excluded.value");
    return connection->upsert.result();
  };
  // Before anything is written: our version number on a file without our table (or with
  // another shape of it) holds nothing this code can read, so it counts as damaged.
  if (schema == kSchemaVersion && (rc = prepareStatements()) != SQLITE_OK) {
    Attempt failed = fail(rc, "cannot use its table");
    if ((rc & 0xff) == SQLITE_ERROR) failed.outcome = Outcome::kDamaged;
    return failed;
  }

  if ((rc = execute(db, "PRAGMA journal_mode = WAL")) != SQLITE_OK) {
    return fail(rc, "cannot switch it to WAL");
  }
  if ((rc = execute(db, "PRAGMA synchronous = FULL")) != SQLITE_OK) {
    return fail(rc, "cannot make it sync fully");
  }
  // Room for the pages of the largest values (a list of 100,000 keys spans some 1,200 pages),
  // so that writing one again compares it with pages in memory instead of reading the file
  // two or three times over, and the next write finds them still there. The ceiling is in KiB
  // (a negative count) and fills only as pages are used; only speed depends on it.
  execute(db, "PRAGMA cache_size = -16384");
  if (schema < kSchemaVersion) {
    static_assert(kSchemaVersion == 1, "the set-up below writes this version");
    // Another instance may be creating it at the same moment: IF NOT EXISTS, in a write
    // transaction, makes the second one a no-op.
    {
      sqlite::Transaction setUp(db);
      if ((rc = setUp.result()) != SQLITE_OK) return fail(rc, "cannot set it up");
      // The reason is read before the guard rolls back, which would replace it.
      if ((rc = execute(db,
                        "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, "
                        "kind INTEGER NOT NULL, value BLOB) WITHOUT ROWID")) != SQLITE_OK ||
          (rc = execute(db, "PRAGMA user_version = 1")) != SQLITE_OK ||
          (rc = setUp.commit() ? SQLITE_OK : setUp.result()) != SQLITE_OK) {
        return fail(rc, "cannot set it up");
      }
    }
    if ((rc = prepareStatements()) != SQLITE_OK) return fail(rc, "cannot use its table");
  }
  keepFilesAsFound(db, false);

  attempt.outcome = Outcome::kOpen;
  attempt.connection = std::move(connection);
  return attempt;
}

std::unique_ptr<SqlitePreferencesStore::Connection>
SqlitePreferencesStore::Connection::tryOpenReadOnly(const fs::path& file) {
  std::error_code status;
  if (!mayBeSqlite(file) || !fs::is_regular_file(file, status)) return nullptr;
  // "mode=ro" reads through a WAL and its index when they exist; in a folder that cannot be
  // written and without them, only "immutable" reads a file in WAL mode, and it ignores any
  // WAL, so it is taken only when there is none to miss.
  const fs::path wal = withSuffix(file, "-wal");
  const bool walHoldsData = fs::exists(wal, status) && fs::file_size(wal, status) > 0;
  for (const char* parameters : {"mode=ro", "immutable=1"}) {
    if (walHoldsData && std::string_view(parameters) == "immutable=1") break;
    auto connection = std::make_unique<Connection>();
    sqlite3* raw = nullptr;
    const std::string uri = sqlite::fileUri(file, parameters);
    const int rc = sqlite3_open_v2(
        uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    connection->db.reset(raw);
    if (rc != SQLITE_OK) continue;
    sqlite3* db = connection->db.get();
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    std::string version;
    if (execute(db, "SELECT count(*) FROM sqlite_schema") != SQLITE_OK ||
        execute(db, "PRAGMA user_version", &version) != SQLITE_OK ||
        std::strtoll(version.c_str(), nullptr, 10) != kSchemaVersion) {
      continue;
    }
    connection->select = Statement(db, "SELECT kind, value FROM entries WHERE key = ?1");
    if (connection->select.result() != SQLITE_OK) continue;
    connection->readOnly = true;
    return connection;
  }
  return nullptr;
}

std::unique_ptr<SqlitePreferencesStore> SqlitePreferencesStore::open(const fs::path& file) {
  // A folder that cannot be made shows as a file that cannot be opened.
  base::createPrivateFolders(file.parent_path());
  base::createPrivateFile(file);

  Connection::Attempt attempt = Connection::tryOpen(file);
  if (attempt.outcome == Connection::Outcome::kDamaged) {
    // tryOpen has closed the file: SQLite holds nothing of it while it is renamed.
    const std::string damage = attempt.problem;
    std::string problem;
    std::optional<fs::path> moved = moveAside(file, problem);
    if (!moved) {
      std::fprintf(stderr,
                   "dedodurur: the preferences file \"%s\" is damaged (%s) and %s; preferences "
                   "will not be saved\n",
                   file.c_str(), oneLine(damage).c_str(), oneLine(problem).c_str());
      return std::unique_ptr<SqlitePreferencesStore>(new SqlitePreferencesStore(file, nullptr));
    }
    attempt = Connection::tryOpen(file);
    std::fprintf(stderr,
                 "dedodurur: the preferences file \"%s\" was damaged (%s); moved it to \"%s\" "
                 "and %s\n",
                 file.c_str(), oneLine(damage).c_str(), moved->c_str(),
                 attempt.outcome == Connection::Outcome::kOpen
                     ? "started a fresh one"
                     : ("could not start a fresh one: " + oneLine(attempt.problem)).c_str());
    return std::unique_ptr<SqlitePreferencesStore>(
        new SqlitePreferencesStore(file, std::move(attempt.connection)));
  }
  if (attempt.outcome == Connection::Outcome::kFailed) {
    // Reading what the file holds matters more than writing it: a value read as absent would
    // become the base of the next write (a total added to 0) and replace the stored one.
    attempt.connection = Connection::tryOpenReadOnly(file);
    std::fprintf(stderr,
                 "dedodurur: the preferences file \"%s\" is unavailable (%s); %s, and "
                 "writing is tried again with each change\n",
                 file.c_str(), oneLine(attempt.problem).c_str(),
                 attempt.connection ? "its values are read" : "it cannot be read either");
  }
  return std::unique_ptr<SqlitePreferencesStore>(
      new SqlitePreferencesStore(file, std::move(attempt.connection)));
}

SqlitePreferencesStore::SqlitePreferencesStore(fs::path file,
                                               std::unique_ptr<Connection> connection)
    : file_(std::move(file)), connection_(std::move(connection)) {}

bool SqlitePreferencesStore::available() const {
  base::MutexLock lock(mutex_);
  return connection_ != nullptr && !connection_->readOnly;
}

bool SqlitePreferencesStore::readable() const {
  base::MutexLock lock(mutex_);
  // Asked before a write is built on a read: a file that could not be read may be now.
  if (!connection_) connection_ = Connection::tryOpenReadOnly(file_);
  return connection_ != nullptr;
}

bool SqlitePreferencesStore::connected() {
  if (connection_ && !connection_->readOnly) return true;
  // A damaged file was dealt with at open; here only a file that now opens cleanly is taken,
  // so that a store that failed for a passing reason (a folder in the way, a full disk, a
  // lock) starts working once the reason is gone.
  dd::base::createPrivateFolders(file_.parent_path());
  dd::base::createPrivateFile(file_);
  // Closed first: a reading connection must not hold a lock the writing one needs.
  connection_.reset();
  Connection::Attempt attempt = Connection::tryOpen(file_);
  if (attempt.outcome == Connection::Outcome::kOpen) {
    connection_ = std::move(attempt.connection);
    return true;
  }
  connection_ = Connection::tryOpenReadOnly(file_);
  return false;
}

SqlitePreferencesStore::~SqlitePreferencesStore() = default;

std::optional<std::vector<std::string>> SqlitePreferencesStore::stringArray(
    std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (!connection_) return std::nullopt;
  std::optional<std::vector<std::string>> result;
  connection_->find(key, [&](Kind kind, sqlite3_stmt* row) {
    if (kind == Kind::kStringArray && sqlite3_column_type(row, 1) == SQLITE_BLOB) {
      result = decodeStringArray(columnBytes(row, 1));
    }
  });
  return result;
}

std::optional<std::string> SqlitePreferencesStore::data(std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (!connection_) return std::nullopt;
  std::optional<std::string> result;
  connection_->find(key, [&](Kind kind, sqlite3_stmt* row) {
    if (kind == Kind::kBytes && sqlite3_column_type(row, 1) == SQLITE_BLOB) {
      result = std::string(columnBytes(row, 1));
    }
  });
  return result;
}

std::int64_t SqlitePreferencesStore::integer(std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (!connection_) return 0;
  std::int64_t result = 0;
  connection_->find(key, [&](Kind kind, sqlite3_stmt* row) {
    const int type = sqlite3_column_type(row, 1);
    if (kind == Kind::kInteger && type == SQLITE_INTEGER) {
      result = sqlite3_column_int64(row, 1);
    } else if (kind == Kind::kDouble && type == SQLITE_FLOAT) {
      result = truncatedToInteger(sqlite3_column_double(row, 1));
    }
  });
  return result;
}

double SqlitePreferencesStore::doubleValue(std::string_view key) const {
  base::MutexLock lock(mutex_);
  if (!connection_) return 0.0;
  double result = 0.0;
  connection_->find(key, [&](Kind kind, sqlite3_stmt* row) {
    const int type = sqlite3_column_type(row, 1);
    if (kind == Kind::kDouble && type == SQLITE_FLOAT) {
      result = sqlite3_column_double(row, 1);
    } else if (kind == Kind::kDouble && type == SQLITE_NULL) {
      result = std::numeric_limits<double>::quiet_NaN();  // see setDouble
    } else if (kind == Kind::kInteger && type == SQLITE_INTEGER) {
      result = static_cast<double>(sqlite3_column_int64(row, 1));
    }
  });
  return result;
}

bool SqlitePreferencesStore::setStringArray(std::string_view key,
                                            const std::vector<std::string>& value) {
  const std::string encoded = encodeStringArray(value);
  base::MutexLock lock(mutex_);
  if (!connected()) return false;
  return connection_->write(key, Kind::kStringArray, [&](sqlite3_stmt* statement) {
    return sqlite3_bind_blob64(statement, 3, encoded.data(), encoded.size(), SQLITE_STATIC);
  });
}

bool SqlitePreferencesStore::setData(std::string_view key, std::string_view bytes) {
  base::MutexLock lock(mutex_);
  if (!connected()) return false;
  return connection_->write(key, Kind::kBytes, [&](sqlite3_stmt* statement) {
    return sqlite3_bind_blob64(statement, 3, nonNull(bytes), bytes.size(), SQLITE_STATIC);
  });
}

bool SqlitePreferencesStore::setInteger(std::string_view key, std::int64_t value) {
  base::MutexLock lock(mutex_);
  if (!connected()) return false;
  return connection_->write(key, Kind::kInteger, [&](sqlite3_stmt* statement) {
    return sqlite3_bind_int64(statement, 3, value);
  });
}

namespace {

int bindDouble(sqlite3_stmt* statement, double value) {
  // SQLite turns a NaN into NULL anyway; binding NULL says so, and reads map it back.
  if (std::isnan(value)) return sqlite3_bind_null(statement, 3);
  return sqlite3_bind_double(statement, 3, value);
}

}  // namespace

bool SqlitePreferencesStore::setDouble(std::string_view key, double value) {
  base::MutexLock lock(mutex_);
  if (!connected()) return false;
  return connection_->write(key, Kind::kDouble,
                            [&](sqlite3_stmt* statement) { return bindDouble(statement, value); });
}

bool SqlitePreferencesStore::setNumbers(const std::vector<NumberEntry>& entries) {
  base::MutexLock lock(mutex_);
  if (!connected()) return false;
  sqlite3* db = connection_->db.get();
  sqlite::Transaction transaction(db);
  if (!transaction.open()) return false;
  for (const NumberEntry& entry : entries) {
    const bool written =
        std::holds_alternative<std::int64_t>(entry.value)
            ? connection_->write(entry.key, Kind::kInteger,
                                 [&](sqlite3_stmt* statement) {
                                   return sqlite3_bind_int64(statement, 3,
                                                             std::get<std::int64_t>(entry.value));
                                 })
            : connection_->write(entry.key, Kind::kDouble, [&](sqlite3_stmt* statement) {
                return bindDouble(statement, std::get<double>(entry.value));
              });
    // A failed write may already have rolled the transaction back; if not, the guard does.
    if (!written) return false;
  }
  return transaction.commit();
}

}  // namespace dd::platform::linux_desktop
