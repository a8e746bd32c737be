// The statement and transaction helpers every SQLite store of the platform uses: a prepared
// statement that binds its parameters in order and reads its columns, a script runner, and a
// write transaction that rolls back unless it is committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/sqlite/sqlite_handles.h"

namespace dd::platform::linux_desktop::sqlite {

// Runs `sql` (one statement or several) to its end. The first column of the first row, if
// any, goes to `firstValue` ("" for NULL). SQLite's result code, SQLITE_OK on success. The
// calling thread, on a connection it holds.
// The extended result code of the last run() or execute() that failed on this thread, SQLITE_OK
// when none has since resetLastFailure(). A write that fails inside a transaction returns after
// its statements are finalised and the transaction rolled back, which clears the connection's
// own code, so callers that must tell a full disk from other failures read it here.
int lastFailure();
void resetLastFailure();

int execute(sqlite3* db, const char* sql, std::string* firstValue = nullptr);

// A URI naming `file` with `parameters` ("mode=ro", "immutable=1"), for the open options only
// URIs carry; open it with SQLITE_OPEN_URI.
std::string fileUri(const std::filesystem::path& file, std::string_view parameters);

// The text of `column` of the row `statement` is on; empty for NULL. Valid until the
// statement steps, resets or goes.
inline std::string_view columnText(sqlite3_stmt* statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// A prepared statement. Each bind() takes the next parameter, the first after reset(); text and
// blobs are copied, so the caller's buffers may go at once. Every call on an invalid statement
// does nothing (step() answers SQLITE_MISUSE). Kept on the hot path of a scan: all inline.
class Statement {
 public:
  Statement() = default;
  // Prepares `sql` on `db`; invalid when it does not prepare, with the reason in result().
  Statement(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    result_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    statement_.reset(raw);
  }
  Statement(Statement&&) = default;
  Statement& operator=(Statement&&) = default;

  bool valid() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_.get(); }
  // What preparing answered: SQLITE_OK for a valid statement.
  int result() const { return result_; }

  Statement& bind(std::int64_t value) {
    if (valid()) sqlite3_bind_int64(get(), ++index_, value);
    return *this;
  }
  Statement& bind(std::string_view text) {
    // A null pointer would bind SQL NULL, not the empty text.
    if (valid()) {
      sqlite3_bind_text(get(), ++index_, text.data() != nullptr ? text.data() : "",
                        static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  // NULL for nothing.
  Statement& bind(std::optional<double> value) {
    if (valid()) {
      if (value) {
        sqlite3_bind_double(get(), ++index_, *value);
      } else {
        sqlite3_bind_null(get(), ++index_);
      }
    }
    return *this;
  }
  Statement& bindNull() { return bind(std::optional<double>()); }
  Statement& bindBlob(std::string_view bytes) {
    if (valid()) {
      sqlite3_bind_blob(get(), ++index_, bytes.data() != nullptr ? bytes.data() : "",
                        static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return valid() ? sqlite3_step(get()) : SQLITE_MISUSE; }
  // Steps a statement that returns no rows; true when it ran to its end.
  bool run();
  // Back to unstepped and unbound: a statement left on a row holds its read transaction open.
  void reset() {
    if (!valid()) return;
    sqlite3_reset(get());
    sqlite3_clear_bindings(get());
    index_ = 0;
  }

  // The columns of the row the statement is on.
  bool isNull(int column) const { return sqlite3_column_type(get(), column) == SQLITE_NULL; }
  int integer(int column) const { return sqlite3_column_int(get(), column); }
  std::int64_t int64(int column) const { return sqlite3_column_int64(get(), column); }
  double real(int column) const { return sqlite3_column_double(get(), column); }
  std::string_view text(int column) const { return columnText(get(), column); }
  std::string_view blob(int column) const {
    const void* bytes = sqlite3_column_blob(get(), column);
    if (bytes == nullptr) return {};
    return {static_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(get(), column))};
  }

 private:
  SqliteStatement statement_;
  int result_ = SQLITE_MISUSE;
  int index_ = 0;
};

// One use of a statement kept for many: reset however the use ends, so that it holds no read
// transaction open and no pointer into the caller's buffers.
class StatementUse {
 public:
  explicit StatementUse(Statement& statement) : statement_(statement) { statement_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { statement_.reset(); }

  Statement& operator*() const { return statement_; }
  Statement* operator->() const { return &statement_; }

 private:
  Statement& statement_;
};

// A write transaction (BEGIN IMMEDIATE) that rolls back unless committed, so that an early
// return leaves the database as it was. A rollback SQLite already made after an error is not
// made twice.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db), result_(execute(db, "BEGIN IMMEDIATE")) {
    open_ = result_ == SQLITE_OK;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // Whether BEGIN succeeded and neither commit() nor rollback() has ended it.
  bool open() const { return open_; }
  // The result code of the last BEGIN or COMMIT.
  int result() const { return result_; }
  // True when committed; on failure the transaction stays open, for the destructor to roll
  // back.
  bool commit() {
    if (!open_) return false;
    result_ = execute(db_, "COMMIT");
    if (result_ != SQLITE_OK) return false;
    open_ = false;
    return true;
  }
  // Rolls back now, if SQLite has not already; failures are ignored.
  void rollback() {
    if (!open_) return;
    open_ = false;
    if (sqlite3_get_autocommit(db_) == 0) execute(db_, "ROLLBACK");
  }

 private:
  sqlite3* const db_;
  int result_;
  bool open_ = false;
};

}  // namespace dd::platform::linux_desktop::sqlite
