// Indexing a photo folder: the first indexing, which reads every header on every core, and
// the re-sync of an unchanged tree, which should cost about what listing the tree costs.
//
// The re-sync is timed against its floor in the same iteration: find(1) printing the size
// and modification time of every file of the same tree, which is the walk with stat and
// nothing else. The counter "x_floor" is the ratio of the two totals.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_support.h"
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

// A header read per file is the floor: the first indexing of a library (DEDODURUR_BENCH_LIBRARY,
// else a photoTree of the argument's size) against header_floor on the same tree in the same
// iteration: find(1) listing it with sizes and times, then the first 64 KiB of every file read
// on every core (see its header). "x_floor" is the ratio of the totals, "cores_used" the
// process's CPU time over the indexing's wall time; "first_s" is the time from open to the
// first fetch that answers an asset, while the rest is still read. "peak_MB" is the process's
// VmHWM over the indexing, "restart_peak_MB" the one over a reopening on the indexed catalog
// (the re-sync of an unchanged tree), "rss_MB" the resident size after it.
void BM_FirstIndexingAgainstFloor(benchmark::State& state) {
  const char* given = std::getenv("DEDODURUR_BENCH_LIBRARY");
  const fs::path root = given != nullptr
                            ? fs::path(given)
                            : dd::bench::photoTree(static_cast<std::size_t>(state.range(0)));
  const fs::path floorProgram = fs::read_symlink("/proc/self/exe").parent_path() / "header_floor";
  const dd::testing::TempFolder temp("dedodurur-bench");
  double wall = 0;
  double cpu = 0;
  double floor = 0;
  double first = 0;
  std::size_t peak = 0;
  std::size_t restartPeak = 0;
  std::size_t resident = 0;
  std::size_t assets = 0;
  std::size_t round = 0;
  dd::platform::FetchOptions fetchAll;
  for (auto _ : state) {
    floor += dd::bench::runProgramSeconds({floorProgram.string(), root.string()});
    const fs::path catalog = temp.path() / std::to_string(round++) / "catalog.sqlite3";
    dd::bench::resetPeakResident();
    const double cpuStart = dd::bench::processCpuSeconds();
    const auto start = Clock::now();
    namespace ld = dd::platform::linux_desktop;
    ld::FolderPhotoLibraryOptions options;
    options.root = root;
    options.catalog = catalog;
    options.access = dd::platform::authorization::kAuthorized;
    options.showProgress = false;
    auto opened = ld::FolderPhotoLibrary::open(options);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    std::unique_ptr<ld::FolderPhotoLibrary> library = *std::move(opened);
    // Asked as a page would ask while the indexing goes on.
    while (library->indexingProgress() && library->fetchAssets(fetchAll)->count() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first += secondsSince(start);
    library->waitForFirstIndexing();
    const double seconds = secondsSince(start);
    cpu += dd::bench::processCpuSeconds() - cpuStart;
    wall += seconds;
    peak = std::max(peak, dd::bench::peakResidentBytes());
    state.SetIterationTime(seconds);
    assets = library->fetchAssets(fetchAll)->count();
    library.reset();

    dd::bench::resetPeakResident();
    opened = ld::FolderPhotoLibrary::open(options);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    library = *std::move(opened);
    library->waitForFirstIndexing();
    if (library->fetchAssets(fetchAll)->count() != assets) {
      state.SkipWithError("the reopened library lost assets");
    }
    restartPeak = std::max(restartPeak, dd::bench::peakResidentBytes());
    resident = std::max(resident, dd::bench::residentBytes());
    library.reset();
    fs::remove_all(catalog.parent_path());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["x_floor"] = wall / floor;
  state.counters["floor_s"] = floor / iterations;
  state.counters["first_s"] = first / iterations;
  state.counters["cores_used"] = cpu / wall;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  state.counters["assets"] = static_cast<double>(assets);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["restart_peak_MB"] = static_cast<double>(restartPeak) / 1e6;
  state.counters["rss_MB"] = static_cast<double>(resident) / 1e6;
}
BENCHMARK(BM_FirstIndexingAgainstFloor)
    ->Arg(20000)
    ->Iterations(1)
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
