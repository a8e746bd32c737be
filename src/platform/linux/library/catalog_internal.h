// What the catalog's files share: the connection with the statements prepared once, and the
// pieces of SQL more than one of them builds on. Internal to catalog*.cc.
#pragma once

#include <sqlite3.h>

#include <cstddef>

#include "platform/linux/library/catalog.h"
#include "platform/linux/sqlite/sqlite_handles.h"
#include "platform/linux/sqlite/statement.h"

namespace dd::platform::linux_desktop {

// Rows looked up by one statement; fewer than kFewRows are looked up one by one, which costs
// less than the unused places of a batch.
constexpr std::size_t kRowsPerLookup = 64;
constexpr std::size_t kFewRows = 8;

// The columns readAsset() reads, in its order.
constexpr const char* kAssetColumns =
    "local_identifier, media_type, subtypes, creation_date, mtime_ns, duration, width, height, "
    "favorite";

// The columns of a primary resource readResource() reads, in its order.
constexpr const char* kResourceColumns =
    "uti, file_name, size, resource_type, companions, relative_path, device, inode, mtime_ns, "
    "embedded_offset, embedded_length";

// Matches an asset's identifier, or one of its aliases, with the first parameter.
constexpr const char* kIdentifierMatch =
    "local_identifier = coalesce((SELECT target FROM aliases WHERE aliases.local_identifier = "
    "?1), ?1)";

// The condition that limits a query on `assets` to what `visibility` shows.
const char* visibilityCondition(Visibility visibility);

using sqlite::Statement;
using sqlite::Transaction;

// The statements run once per asset of a scan are prepared once: preparing costs more than
// running them.
struct Catalog::Connection {
  SqliteDatabase db;
  // The assets of kRowsPerLookup rows at once: one statement for a batch rather than one per
  // row, which cost as much again as reading the row.
  Statement assetsByRows;
  Statement assetByRow;
  Statement accessStatus;
  // By Visibility.
  Statement resourceBy[3];
};

// The second connection, for single-file lookups.
struct Catalog::Lookups {
  SqliteDatabase db;
  // By Visibility.
  Statement locateBy[3];
};

// The asset from kAssetColumns at `first`.
Asset readAsset(sqlite3_stmt* statement, int first);

// The primary resource of an asset from kResourceColumns at `first`.
StoredResource readResource(sqlite3_stmt* statement, int first, int mediaType);

// The columns readLocated() reads.
constexpr const char* kLocatedColumns = "relative_path, media_type, device, inode, size, mtime_ns";

// The writer's page cache (see openCatalogFile), and the one it keeps while a first indexing
// takes in batch after batch: the identifier, date and size indexes take rows in random order,
// and a catalog of a million assets holds some 150 MB of them; with less, most rows read a
// page from the file again.
constexpr const char* kCacheSize = "PRAGMA cache_size=-65536";
constexpr const char* kTakingInCacheSize = "PRAGMA cache_size=-262144";

// The trigger of a version 4 catalog that counts each asset taken in into `group_counts`. A
// batch of thousands of arrivals counts them itself instead (see applyIndexChangesNow), the
// trigger put back before it commits.
constexpr const char* kArrivalsCountedTrigger = R"sql(
CREATE TRIGGER assets_counted AFTER INSERT ON assets BEGIN
  INSERT INTO group_counts(folder_id, capture, media_type, n)
    VALUES (coalesce(NEW.folder_id, 0), NEW.capture, NEW.media_type, 1)
    ON CONFLICT(folder_id, capture, media_type) DO UPDATE SET n = n + 1;
END;
)sql";

}  // namespace dd::platform::linux_desktop
