// The paged reads of the folder library's catalog at a million assets: a page of 100 in each
// order, from the start and from the middle, with and without the largest group left out; the
// arrivals after a mark; the counts by group, of the whole library and of 10,000 assets. The
// catalog is written row by row through the catalog itself (syntheticCatalog), so no files need
// indexing.
//
// Each benchmark times the floor in the same run: the bare SQLite statement that reads the
// same stretch of the same index with every column of the rows (a page), SQLite's own count of the
// table (the counts), one lookup per identifier (the counts of URIs). "x_floor" is the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"
#include "library_trees.h"
#include "platform/linux/library/catalog.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ld = dd::platform::linux_desktop;
using dd::platform::PageOrder;

constexpr std::size_t kAssets = 1'000'000;
constexpr std::size_t kPage = 100;
constexpr std::size_t kUris = 10'000;

struct Fixture {
  std::shared_ptr<ld::Catalog> catalog;
  sqlite3* raw = nullptr;  // the floor's own connection
  // The assets of the folders of the largest top folder, left out by one benchmark.
  std::vector<std::int64_t> cameraFolders;
  std::vector<std::string> someIdentifiers;
  std::int64_t middleRow = 0;
};

Fixture& fixture() {
  static Fixture* made = [] {
    auto* f = new Fixture;
    const std::filesystem::path file = dd::bench::syntheticCatalog(kAssets);
    auto opened = ld::Catalog::open(file);
    if (!opened) std::abort();
    f->catalog = *opened;
    if (sqlite3_open_v2(file.c_str(), &f->raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      std::abort();
    for (const ld::CatalogFolder& folder : f->catalog->folders(ld::Visibility::kEverything)) {
      if (folder.relativePath.starts_with("DCIM/Camera")) f->cameraFolders.push_back(folder.row);
    }
    sqlite3_stmt* some = nullptr;
    sqlite3_prepare_v2(f->raw, "SELECT local_identifier FROM assets ORDER BY random() LIMIT ?", -1,
                       &some, nullptr);
    sqlite3_bind_int64(some, 1, kUris);
    while (sqlite3_step(some) == SQLITE_ROW) {
      f->someIdentifiers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(some, 0)));
    }
    sqlite3_finalize(some);
    f->middleRow = static_cast<std::int64_t>(kAssets / 2);
    return f;
  }();
  return *made;
}

// Seconds of one run of `sql` with `bind` to its end.
template <typename Bind>
double floorSeconds(sqlite3* db, const char* sql, Bind bind) {
  const auto start = Clock::now();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  bind(statement);
  std::int64_t sum = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    sum += sqlite3_column_int64(statement, sqlite3_column_count(statement) - 1);
  }
  sqlite3_finalize(statement);
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Arguments: order (0 oldest, 1 newest, 2 largest), from the middle (0/1), the camera's
// folders left out (0/1).
void BM_Page(benchmark::State& state) {
  Fixture& f = fixture();
  ld::CatalogPageQuery query;
  query.order = static_cast<PageOrder>(state.range(0));
  query.mediaTypes = {1, 2};
  query.limit = kPage + 1;
  if (state.range(1) != 0) {
    const std::int64_t rows[] = {f.middleRow};
    query.after = f.catalog->pageRows(rows).front()->position;
  }
  if (state.range(2) != 0) query.excludedFolders[0] = f.cameraFolders;
  const char* floorSql = nullptr;
  switch (query.order) {
    case PageOrder::kOldest:
      floorSql =
          "SELECT *, id FROM assets INDEXED BY assets_by_date WHERE sort_date >= ? "
          "ORDER BY sort_date, id LIMIT 101";
      break;
    case PageOrder::kNewest:
      floorSql =
          "SELECT *, id FROM assets INDEXED BY assets_by_date WHERE sort_date <= ? "
          "ORDER BY sort_date DESC, id DESC LIMIT 101";
      break;
    case PageOrder::kLargest:
      floorSql =
          "SELECT *, id FROM assets INDEXED BY assets_by_bytes WHERE bytes <= ? "
          "ORDER BY bytes DESC, sort_date, id LIMIT 101";
      break;
  }
  const dd::platform::PagePosition from =
      query.after ? *query.after
                  : dd::platform::PagePosition{query.order == PageOrder::kNewest ? 1e12 : -1e12,
                                               INT64_MAX, 0};
  double ours = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::vector<ld::CatalogPageRow> rows = f.catalog->pageRows(query);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rows.size() != kPage + 1) state.SkipWithError("a short page");
    state.SetIterationTime(seconds);
    ours += seconds;
    floor += floorSeconds(f.raw, floorSql, [&](sqlite3_stmt* statement) {
      if (query.order == PageOrder::kLargest) {
        sqlite3_bind_int64(statement, 1, from.bytes);
      } else {
        sqlite3_bind_double(statement, 1, from.date);
      }
    });
  }
  state.counters["x_floor"] = ours / floor;
}
BENCHMARK(BM_Page)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->ArgNames({"order", "middle", "excluded"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The arrivals after a mark, as a page asks after every change: the last 50 rows, sorted in
// the order, against reading those rows by their ids alone.
void BM_PageSince(benchmark::State& state) {
  Fixture& f = fixture();
  ld::CatalogPageQuery query;
  query.order = static_cast<PageOrder>(state.range(0));
  query.mediaTypes = {1, 2};
  query.limit = kPage + 1;
  query.since = f.catalog->lastRow() - 50;
  double ours = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::vector<ld::CatalogPageRow> rows = f.catalog->pageRows(query);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rows.size() != 50) state.SkipWithError("arrivals missed");
    state.SetIterationTime(seconds);
    ours += seconds;
    floor += floorSeconds(f.raw, "SELECT *, id FROM assets WHERE id > ?",
                          [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, *query.since); });
  }
  state.counters["x_floor"] = ours / floor;
}
BENCHMARK(BM_PageSince)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("order")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Counts(benchmark::State& state) {
  Fixture& f = fixture();
  double ours = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::vector<ld::CatalogGroupCount> counts =
        f.catalog->groupCounts(ld::Visibility::kEverything);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::int64_t total = 0;
    for (const auto& group : counts) total += group.count;
    if (total != static_cast<std::int64_t>(kAssets)) state.SkipWithError("counts missed assets");
    state.SetIterationTime(seconds);
    ours += seconds;
    floor += floorSeconds(f.raw, "SELECT count(*) FROM assets", [](sqlite3_stmt*) {});
  }
  state.counters["x_floor"] = ours / floor;
}
BENCHMARK(BM_Counts)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CountsOfUris(benchmark::State& state) {
  Fixture& f = fixture();
  double ours = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::int64_t> rows;
    for (const auto& row : f.catalog->rowsOf(f.someIdentifiers, ld::Visibility::kEverything)) {
      if (row) rows.push_back(*row);
    }
    const auto counts = f.catalog->groupCounts(ld::Visibility::kEverything, rows);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(counts);
    if (rows.size() != kUris) state.SkipWithError("identifiers not found");
    state.SetIterationTime(seconds);
    ours += seconds;
    const auto floorStart = Clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(f.raw, "SELECT id FROM assets WHERE local_identifier = ?", -1, &statement,
                       nullptr);
    for (const std::string& identifier : f.someIdentifiers) {
      sqlite3_reset(statement);
      sqlite3_bind_text(statement, 1, identifier.c_str(), -1, SQLITE_STATIC);
      benchmark::DoNotOptimize(sqlite3_step(statement));
    }
    sqlite3_finalize(statement);
    floor += std::chrono::duration<double>(Clock::now() - floorStart).count();
  }
  state.counters["x_floor"] = ours / floor;
}
BENCHMARK(BM_CountsOfUris)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the catalog pays on every write for the pages: 20,000 rows taken in by a new catalog as
// it is, against the same with the counting triggers and the size index dropped first
// (variant 0). The sums of the files' sizes are written either way.
void BM_TakeIn(benchmark::State& state) {
  const bool keep = state.range(0) != 0;
  for (auto _ : state) {
    const dd::testing::TempFolder temp("dedodurur-bench-take-in");
    const std::filesystem::path file = temp.path() / "catalog.sqlite3";
    auto opened = ld::Catalog::open(file);
    if (!opened) std::abort();
    if (!keep) {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      sqlite3_exec(db,
                   "DROP TRIGGER assets_counted; DROP TRIGGER assets_uncounted; DROP TRIGGER "
                   "assets_recounted; DROP INDEX assets_by_bytes;",
                   nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    const auto start = Clock::now();
    dd::bench::writeSyntheticRows(**opened, 20000);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_TakeIn)->Arg(1)->Arg(0)->Iterations(5)->ArgName("paged")->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
