/*
 * Runs SQL through SQLite and builds its file URIs. Both run() and execute() pass their result
 * codes through noted(), which keeps failures per thread; a success leaves the stored code alone.
 */
#include "platform/linux/sqlite/statement.h"

namespace dd::platform::linux_desktop::sqlite {
namespace {
thread_local int failure = SQLITE_OK;

int noted(sqlite3* db, int result) {
  if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
    // Read at once, since a later call on the connection can replace its code. Without a
    // connection, only the plain result is left.
    failure = db != nullptr ? sqlite3_extended_errcode(db) : result;
  }
  return result;
}
}  // namespace

int lastFailure() { return failure; }
void resetLastFailure() { failure = SQLITE_OK; }

// A statement that yields a row gives false here, yet records no failure.
bool Statement::run() { return noted(sqlite3_db_handle(get()), step()) == SQLITE_DONE; }

int execute(sqlite3* db, const char* sql, std::string* firstValue) {
  if (firstValue == nullptr) return noted(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
  struct Reading {
    std::string* value;
    bool first = true;
  } reading{firstValue};
  return noted(db, sqlite3_exec(
                       db, sql,
                       [](void* data, int columns, char** values, char**) {
                         auto* reading = static_cast<Reading*>(data);
                         if (reading->first && columns > 0) {
                           *reading->value = values[0] != nullptr ? values[0] : "";
                         }
                         reading->first = false;
                         // Anything but 0 would make sqlite3_exec stop with SQLITE_ABORT, leaving
                         // later rows and statements unrun.
                         return 0;
                       },
                       &reading, nullptr));
}

// With "mode=ro", /a?b becomes file:/a%3Fb?mode=ro: '?' is 0x3F, so its halves pick '3' and 'F'.
std::string fileUri(const std::filesystem::path& file, std::string_view parameters) {
  std::string uri = "file:";
  for (const char c : std::filesystem::absolute(file).string()) {
    // The characters a URI path gives another meaning to.
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  uri += '?';
  uri += parameters;
  return uri;
}

}  // namespace dd::platform::linux_desktop::sqlite
