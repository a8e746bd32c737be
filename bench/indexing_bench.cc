// Indexing a photo folder: the first indexing, which reads every header on every core, and
// the re-sync of an unchanged tree, which should cost about what listing the tree costs.
//
// The re-sync is timed against its floor in the same iteration: find(1) printing the size
// and modification time of every file of the same tree, which is the walk with stat and
// nothing else. The counter "x_floor" is the ratio of the two totals.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "fakes/temp_folder.h"
#include "library_trees.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first indexing of small photos with EXIF dates, each iteration into a new catalog.
// "cores_used" is the process's CPU time over the wall time of the indexing.
void BM_FirstIndexing(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = dd::bench::photoTree(count);
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& work = temp.path();
  double wall = 0;
  double cpu = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    const fs::path catalog = work / std::to_string(round++) / "catalog.sqlite3";
    const double cpuStart = dd::bench::processCpuSeconds();
    const auto start = Clock::now();
    auto library = dd::bench::openLibrary(root, catalog);
    const double seconds = secondsSince(start);
    cpu += dd::bench::processCpuSeconds() - cpuStart;
    wall += seconds;
    state.SetIterationTime(seconds);

    const auto again = library->refresh();
    if (again.unchanged != count) state.SkipWithError("the indexing missed files");
    library.reset();
    fs::remove_all(catalog.parent_path());
  }
  state.counters["files_per_s"] = static_cast<double>(count * state.iterations()) / wall;
  state.counters["cores_used"] = cpu / wall;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_FirstIndexing)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first indexing of stills with their Live Photo clips against the same files under names
// that pair with nothing, each iteration both into new catalogs. The probe reads the same
// files either way, so "x_unpaired" (the ratio of the two totals) is what grouping the files
// of one picture costs.
void BM_FirstIndexingOfPairs(benchmark::State& state) {
  const auto pictures = static_cast<std::size_t>(state.range(0));
  const fs::path pairs = dd::bench::stillAndClipTree(pictures, true);
  const fs::path unpaired = dd::bench::stillAndClipTree(pictures, false);
  const dd::testing::TempFolder temp("dedodurur-bench");
  double paired = 0;
  double alone = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    const auto index = [&](const fs::path& root, std::size_t assets) {
      const fs::path catalog = temp.path() / std::to_string(round++) / "catalog.sqlite3";
      const auto start = Clock::now();
      auto library = dd::bench::openLibrary(root, catalog);
      const double seconds = secondsSince(start);
      if (library->refresh().unchanged != assets) state.SkipWithError("the indexing missed files");
      library.reset();
      fs::remove_all(catalog.parent_path());
      return seconds;
    };
    const double seconds = index(pairs, pictures);
    paired += seconds;
    alone += index(unpaired, 2 * pictures);
    state.SetIterationTime(seconds);
  }
  state.counters["x_unpaired"] = paired / alone;
  state.counters["files"] = static_cast<double>(2 * pictures);
}
BENCHMARK(BM_FirstIndexingOfPairs)
    ->Arg(10000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Brings the catalog up to date with a tree in which nothing changed.
void BM_ResyncUnchanged(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = dd::bench::tinyFileTree(count);
  auto library = dd::bench::openLibrary(root, dd::bench::tinyFileCatalog(count));
  const std::vector<std::string> floorCommand = {"find", root.string(), "-type",
                                                 "f",    "-printf",     "%s %T@\n"};
  double operation = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = library->refresh();
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    operation += seconds;
    if (result.unchanged != count ||
        result.added + result.reread + result.relocated + result.removed != 0) {
      state.SkipWithError("the tree changed under the benchmark");
    }
    floor += dd::bench::runProgramSeconds(floorCommand);
  }
  state.counters["x_floor"] = operation / floor;
  state.counters["files"] = static_cast<double>(count);
}
BENCHMARK(BM_ResyncUnchanged)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
