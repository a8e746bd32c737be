#include "platform/linux/sqlite/statement.h"

namespace dd::platform::linux_desktop::sqlite {

int execute(sqlite3* db, const char* sql, std::string* firstValue) {
  if (firstValue == nullptr) return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  struct Reading {
    std::string* value;
    bool first = true;
  } reading{firstValue};
  return sqlite3_exec(
      db, sql,
      [](void* data, int columns, char** values, char**) {
        auto* reading = static_cast<Reading*>(data);
        if (reading->first && columns > 0) {
          *reading->value = values[0] != nullptr ? values[0] : "";
        }
        reading->first = false;
        return 0;
      },
      &reading, nullptr);
}

}  // namespace dd::platform::linux_desktop::sqlite
