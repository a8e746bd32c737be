// The catalog read in pages: assets in a page order after a keyset position, counts by
// group, and the rows of a list of assets. Each page order has an index that walks it from
// any position (the dates' (sort_date, id), the sizes' (bytes DESC, sort_date, id)), and the
// groups are counted as rows change (group_counts), so that a page and the counts cost the
// same at any size of the library.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <variant>

#include "platform/linux/library/catalog_internal.h"
#include "platform/screen_capture.h"

namespace dd::platform::linux_desktop {
namespace {

// The columns readPageRow() reads, in its order; the folder's path from its own table.
const std::string kPageColumns =
    std::string("id, ") + kAssetColumns + ", " + kResourceColumns +
    ", capture, bytes, sort_date, "
    "coalesce((SELECT relative_path FROM folders WHERE folders.id = assets.folder_id), '')";
constexpr int kAssetColumn = 1;
constexpr int kResourceColumn = kAssetColumn + 9;
constexpr int kCaptureColumn = kResourceColumn + 11;

CatalogPageRow readPageRow(Statement& query) {
  sqlite3_stmt* statement = query.get();
  CatalogPageRow row;
  row.asset = readAsset(statement, kAssetColumn);
  row.resource = readResource(statement, kResourceColumn, row.asset.mediaType);
  row.capture = query.integer(kCaptureColumn) != 0;
  row.position.bytes = query.int64(kCaptureColumn + 1);
  row.position.date = query.real(kCaptureColumn + 2);
  row.position.row = query.int64(0);
  row.folder = std::string(query.text(kCaptureColumn + 3));
  return row;
}

using Value = std::variant<std::int64_t, double, std::string>;

void bindAll(Statement& statement, const std::vector<Value>& values) {
  for (const Value& value : values) {
    std::visit(
        [&statement](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
            statement.bind(std::optional<double>(v));
          } else {
            statement.bind(v);
          }
        },
        value);
  }
}

// One stretch of a page order: rows matching `condition`, in `order`, through `index`. A
// keyset position splits an order into stretches that each start at the head of an index
// range, which SQLite seeks directly; a single condition with ORs would be read from the start
// of the index.
struct Stretch {
  std::string condition;
  std::string order;
  std::vector<Value> values;
};

std::vector<Stretch> stretchesOf(const CatalogPageQuery& query) {
  const std::optional<PagePosition>& after = query.after;
  switch (query.order) {
    case PageOrder::kNewest:
      if (!after) return {{"1", "sort_date DESC, id DESC", {}}};
      return {{"sort_date = ? AND id < ?", "id DESC", {after->date, after->row}},
              {"sort_date < ?", "sort_date DESC, id DESC", {after->date}}};
    case PageOrder::kLargest:
      if (!after) return {{"1", "bytes DESC, sort_date, id", {}}};
      return {
          {"bytes = ? AND sort_date = ? AND id > ?", "id", {after->bytes, after->date, after->row}},
          {"bytes = ? AND sort_date > ?", "sort_date, id", {after->bytes, after->date}},
          {"bytes < ?", "bytes DESC, sort_date, id", {after->bytes}}};
    case PageOrder::kOldest:
      break;
  }
  if (!after) return {{"1", "sort_date, id", {}}};
  return {{"sort_date = ? AND id > ?", "id", {after->date, after->row}},
          {"sort_date > ?", "sort_date, id", {after->date}}};
}

// The whole order after the position as one condition, for a page of arrivals: those are few
// and found by their rows, so the order is sorted rather than walked.
Stretch wholeOrderAfter(const CatalogPageQuery& query) {
  const std::optional<PagePosition>& after = query.after;
  switch (query.order) {
    case PageOrder::kNewest:
      if (!after) return {"1", "sort_date DESC, id DESC", {}};
      return {"(sort_date < ?1 OR (sort_date = ?1 AND id < ?2))",
              "sort_date DESC, id DESC",
              {after->date, after->row}};
    case PageOrder::kLargest:
      if (!after) return {"1", "bytes DESC, sort_date, id", {}};
      return {"(bytes < ?1 OR (bytes = ?1 AND (sort_date > ?2 OR (sort_date = ?2 AND id > ?3))))",
              "bytes DESC, sort_date, id",
              {after->bytes, after->date, after->row}};
    case PageOrder::kOldest:
      break;
  }
  if (!after) return {"1", "sort_date, id", {}};
  return {"(sort_date > ?1 OR (sort_date = ?1 AND id > ?2))",
          "sort_date, id",
          {after->date, after->row}};
}

std::string jsonList(const std::vector<std::int64_t>& numbers) {
  std::string list = "[";
  for (const std::int64_t number : numbers) {
    if (list.size() > 1) list += ",";
    list += std::to_string(number);
  }
  return list + "]";
}

}  // namespace

bool isScreenCapture(int mediaType, std::uint64_t subtypes, bool screenRecording,
                     std::string_view fileName) {
  return (subtypes & media_subtype::kPhotoScreenshot) != 0 ||
         (mediaType == media_type::kVideo && screenRecording) || namedAsScreenRecording(fileName);
}

constexpr const char* kLastRow =
    "SELECT max(coalesce((SELECT value FROM library WHERE key = 'last_row'), 0), "
    "coalesce((SELECT max(id) FROM assets), 0))";

std::vector<CatalogPageRow> Catalog::pageRows(const CatalogPageQuery& query,
                                              std::int64_t* lastRow) const {
  std::vector<CatalogPageRow> rows;
  if (query.visibility == Visibility::kNothing || query.mediaTypes.empty() || query.limit == 0) {
    if (lastRow) *lastRow = this->lastRow();
    return rows;
  }
  // The filters' text depends only on how many values they take; every value is bound.
  std::string filters = std::string(visibilityCondition(query.visibility)) + " AND media_type IN (";
  std::vector<Value> filterValues;
  for (std::size_t i = 0; i < query.mediaTypes.size(); ++i) {
    filters += i == 0 ? "?" : ", ?";
    filterValues.emplace_back(static_cast<std::int64_t>(query.mediaTypes[i]));
  }
  filters += ")";
  for (const int capture : {0, 1}) {
    if (query.excludedFolders[capture].empty()) continue;
    filters += " AND NOT (capture = " + std::to_string(capture) +
               " AND coalesce(folder_id, 0) IN (SELECT value FROM json_each(?)))";
    filterValues.emplace_back(jsonList(query.excludedFolders[capture]));
  }
  std::vector<Stretch> stretches;
  std::string from;
  if (query.since) {
    filters += " AND id > ?";
    filterValues.emplace_back(*query.since);
    // Found by their rows, whatever index the order has.
    from = " FROM assets NOT INDEXED WHERE ";
    stretches.push_back(wholeOrderAfter(query));
  } else {
    from = query.order == PageOrder::kLargest ? " FROM assets INDEXED BY assets_by_bytes WHERE "
                                              : " FROM assets INDEXED BY assets_by_date WHERE ";
    stretches = stretchesOf(query);
  }
  base::MutexLock lock(mutex_);
  sqlite3* db = connection_->db.get();
  // One snapshot for every stretch: a write between them could move a row across the split.
  const bool reading = sqlite::execute(db, "BEGIN") == SQLITE_OK;
  if (lastRow) {
    Statement last(db, kLastRow);
    *lastRow = last.step() == SQLITE_ROW ? last.int64(0) : 0;
  }
  for (const Stretch& stretch : stretches) {
    if (rows.size() >= query.limit) break;
    // The stretch's own numbered parameters come first, so that ?1 names its first value
    // wherever the filters' plain ones fall.
    Statement statement(db, "SELECT " + kPageColumns + from + stretch.condition + " AND " +
                                filters + " ORDER BY " + stretch.order + " LIMIT ?");
    bindAll(statement, stretch.values);
    bindAll(statement, filterValues);
    statement.bind(static_cast<std::int64_t>(query.limit - rows.size()));
    while (statement.step() == SQLITE_ROW) rows.push_back(readPageRow(statement));
  }
  if (reading) sqlite::execute(db, "COMMIT");
  return rows;
}

std::vector<std::optional<CatalogPageRow>> Catalog::pageRows(
    std::span<const std::int64_t> rows) const {
  std::vector<std::optional<CatalogPageRow>> found(rows.size());
  base::MutexLock lock(mutex_);
  sqlite3* db = connection_->db.get();
  const bool reading = sqlite::execute(db, "BEGIN") == SQLITE_OK;
  Statement statement(db, "SELECT " + kPageColumns + " FROM assets WHERE id = ?");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    statement.reset();
    statement.bind(rows[i]);
    if (statement.step() == SQLITE_ROW) found[i] = readPageRow(statement);
  }
  statement.reset();
  if (reading) sqlite::execute(db, "COMMIT");
  return found;
}

std::vector<std::optional<std::int64_t>> Catalog::rowsOf(
    std::span<const std::string> localIdentifiers, Visibility visibility) const {
  std::vector<std::optional<std::int64_t>> rows(localIdentifiers.size());
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), std::string("SELECT id FROM assets WHERE ") +
                                             kIdentifierMatch + " AND " +
                                             visibilityCondition(visibility));
  for (std::size_t i = 0; i < localIdentifiers.size(); ++i) {
    query.reset();
    query.bind(localIdentifiers[i]);
    if (query.step() == SQLITE_ROW) rows[i] = query.int64(0);
  }
  query.reset();
  return rows;
}

std::vector<CatalogGroupCount> Catalog::groupCounts(Visibility visibility) const {
  std::vector<CatalogGroupCount> counts;
  if (visibility == Visibility::kNothing) return counts;
  base::MutexLock lock(mutex_);
  // The root's assets are counted under folder 0, which no folder has: limited access, which
  // shows folders only, leaves them out as it does the assets.
  Statement query(connection_->db.get(),
                  std::string("SELECT coalesce((SELECT relative_path FROM folders WHERE "
                              "folders.id = group_counts.folder_id), ''), capture, media_type, n "
                              "FROM group_counts WHERE n > 0 AND media_type IN (1, 2) AND ") +
                      visibilityCondition(visibility));
  while (query.step() == SQLITE_ROW) {
    counts.push_back(
        {std::string(query.text(0)), query.integer(1) != 0, query.integer(2), query.int64(3)});
  }
  return counts;
}

std::vector<CatalogGroupCount> Catalog::groupCounts(Visibility visibility,
                                                    std::span<const std::int64_t> rows) const {
  std::vector<CatalogGroupCount> counts;
  if (visibility == Visibility::kNothing) return counts;
  std::vector<std::int64_t> distinct(rows.begin(), rows.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::map<std::tuple<std::string, bool, int>, std::int64_t> groups;
  {
    base::MutexLock lock(mutex_);
    sqlite3* db = connection_->db.get();
    const bool reading = sqlite::execute(db, "BEGIN") == SQLITE_OK;
    Statement query(db, std::string("SELECT coalesce((SELECT relative_path FROM folders WHERE "
                                    "folders.id = assets.folder_id), ''), capture, media_type FROM "
                                    "assets WHERE id = ? AND media_type IN (1, 2) AND ") +
                            visibilityCondition(visibility));
    for (const std::int64_t row : distinct) {
      query.reset();
      query.bind(row);
      if (query.step() == SQLITE_ROW) {
        ++groups[{std::string(query.text(0)), query.integer(1) != 0, query.integer(2)}];
      }
    }
    query.reset();
    if (reading) sqlite::execute(db, "COMMIT");
  }
  for (const auto& [group, count] : groups) {
    counts.push_back({std::get<0>(group), std::get<1>(group), std::get<2>(group), count});
  }
  return counts;
}

std::int64_t Catalog::lastRow() const {
  base::MutexLock lock(mutex_);
  Statement query(connection_->db.get(), kLastRow);
  return query.step() == SQLITE_ROW ? query.int64(0) : 0;
}

}  // namespace dd::platform::linux_desktop
