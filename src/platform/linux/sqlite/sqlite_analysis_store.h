// Analysis records in a table of their own inside the library's catalog file, keyed by the
// file's identity, so that they live and go with the catalog of the folder they describe.
// The table is created when missing; the catalog's own schema and version stay untouched.
#pragma once

#include <filesystem>
#include <memory>

#include "base/mutex.h"
#include "platform/analysis.h"
#include "platform/linux/sqlite/sqlite_handles.h"

namespace dd::platform::linux_desktop {

class SqliteAnalysisStore final : public AnalysisStore {
 public:
  // Null when the file cannot be opened or the table cannot be made. A catalog that another
  // connection holds alone, or whose WAL index a full disk cannot take, is opened only to
  // read (one line on standard error says so): loadAll() gives what the file holds and
  // save() fails.
  static std::unique_ptr<SqliteAnalysisStore> open(const std::filesystem::path& catalogFile);

  std::vector<AnalysisRecord> loadAll() override;
  std::vector<AnalysisRecord> load(const std::vector<std::string>& keys) override;
  bool save(const std::vector<AnalysisRecord>& records) override;

 private:
  // The file as it is on disk, without locks or index file; null when it cannot be opened.
  static std::unique_ptr<SqliteAnalysisStore> openToRead(const std::filesystem::path& catalogFile);

  explicit SqliteAnalysisStore(SqliteDatabase db) : db_(std::move(db)) {}

  base::Mutex mutex_;
  const SqliteDatabase db_ GUARDED_BY(mutex_);
};

}  // namespace dd::platform::linux_desktop
