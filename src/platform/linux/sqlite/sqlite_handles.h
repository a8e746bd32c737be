// Owning handles for SQLite's C objects.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace dd::platform::linux_desktop {

struct SqliteDatabaseCloser {
  // close_v2 defers the close until the last statement is finalised, whatever the order of
  // destruction.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDatabase = std::unique_ptr<sqlite3, SqliteDatabaseCloser>;

struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

}  // namespace dd::platform::linux_desktop
