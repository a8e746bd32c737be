// The live library over HTTP, as the page sees it: a scan of an unchanged library of 20,000
// assets while the watcher follows the folder, against find(1) printing the size and time of
// every file of the same tree (what a walk before the scan would cost at the least); and
// 1,000 files copied in, then deleted, while the program runs: the next scan must list all of
// them with their labels, and countExisting must count none once they are gone.
//
// "x_floor" is the ratio of the totals of the operation and of its floor in the same
// iterations. "listed" and "alive" are the checks (1,000 and 0), not speeds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fakes/temp_folder.h"
#include "library_trees.h"
#include "running_app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = dd::bridge::Json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "live_library_bench: %s\n", what.c_str());
  std::abort();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using dd::bench::RunningApp;

std::vector<std::string> findCommand(const fs::path& root) {
  return {"find", root.string(), "-type", "f", "-printf", "%s %T@\n"};
}

void BM_ScanUnchangedOverHttp(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = dd::bench::tinyFileTree(count);
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& work = temp.path();
  // A private copy of the kept catalog: opening it writes to it.
  fs::create_directories(work / "container" / "PhotoLibrary");
  fs::copy_file(dd::bench::tinyFileCatalog(count),
                work / "container" / "PhotoLibrary" / "catalog.sqlite3");
  {
    RunningApp app(root, work / "container");
    if (app.call("scan")["items"].size() != count) fail("the scan missed assets");
    double operation = 0;
    double floor = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      const std::string answer = app.raw("scan");
      const double seconds = secondsSince(start);
      benchmark::DoNotOptimize(answer);
      state.SetIterationTime(seconds);
      operation += seconds;
      floor += dd::bench::runProgramSeconds(findCommand(root));
    }
    state.counters["x_floor"] = operation / floor;
    state.counters["assets"] = static_cast<double>(count);
  }
}
BENCHMARK(BM_ScanUnchangedOverHttp)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The library's own share of a scan: catching up with the folder (nothing changed) and the
// full fetch read through, without the scan's answer or HTTP; watching (second argument 1)
// or walking before each fetch (0, as where events cannot be had).
void BM_FullFetchUnchanged(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = dd::bench::tinyFileTree(count);
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& work = temp.path();
  fs::copy_file(dd::bench::tinyFileCatalog(count), work / "catalog.sqlite3");
  {
    dd::platform::linux_desktop::FolderPhotoLibraryOptions libraryOptions;
    libraryOptions.root = root;
    libraryOptions.catalog = work / "catalog.sqlite3";
    libraryOptions.access = dd::platform::authorization::kAuthorized;
    libraryOptions.showProgress = false;
    libraryOptions.watch = state.range(1) != 0;
    auto opened = dd::platform::linux_desktop::FolderPhotoLibrary::open(std::move(libraryOptions));
    if (!opened) fail(opened.error().message());
    std::unique_ptr<dd::platform::linux_desktop::FolderPhotoLibrary> library = *std::move(opened);
    dd::platform::FetchOptions options;
    options.sortDescriptors = {dd::platform::SortDescriptor{}};
    double operation = 0;
    double floor = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      std::size_t seen = 0;
      library->synchronize();
      library->fetchAssets(options)->enumerateObjects(
          [&](const dd::platform::Asset& asset, std::size_t) {
            seen += library->assetResources(asset).size();
          });
      const double seconds = secondsSince(start);
      if (seen != count) fail("the fetch missed assets");
      state.SetIterationTime(seconds);
      operation += seconds;
      floor += dd::bench::runProgramSeconds(findCommand(root));
    }
    state.counters["x_floor"] = operation / floor;
  }
}
BENCHMARK(BM_FullFetchUnchanged)
    ->Args({20000, 1})
    ->Args({20000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Copies `count` small files into the library the way a file manager does (one file after
// the other, each written and closed), as a phone's messenger folder.
std::vector<fs::path> copyIn(const fs::path& folder, std::size_t count, std::size_t round) {
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "IMG-20230510-WA%04zu-%zu.jpg", i, round);
    files.push_back(folder / name);
    std::ofstream out(files.back(), std::ios::binary);
    out << "x";
  }
  return files;
}

void BM_CopyInScanDeleteCount(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& work = temp.path();
  const fs::path root = work / "Photos";
  fs::create_directories(root / "Camera");
  copyIn(root / "Camera", count, 0);
  const fs::path incoming = root / "WhatsApp" / "Media" / "WhatsApp Images";
  double scanAfterCopy = 0;
  double countAfterDelete = 0;
  double floor = 0;
  double listed = 0;
  double alive = 0;
  {
    RunningApp app(root, work / "container");
    app.call("scan");
    std::size_t round = 0;
    for (auto _ : state) {
      ++round;
      const auto files = copyIn(incoming, count, round);
      auto start = Clock::now();
      const Json items = app.call("scan")["items"];
      const double scanned = secondsSince(start);
      Json uris = Json::array();
      std::size_t labelled = 0;
      for (const Json& item : items) {
        if (item["name"].get<std::string>().ends_with("-" + std::to_string(round) + ".jpg")) {
          uris.push_back(item["uri"]);
          if (item["path"] == "WhatsApp/") ++labelled;
        }
      }
      floor += dd::bench::runProgramSeconds(findCommand(root));
      for (const fs::path& file : files) fs::remove(file);
      start = Clock::now();
      const Json counted = app.call("countExisting", {{"uris", uris}});
      const double countedSeconds = secondsSince(start);
      scanAfterCopy += scanned;
      countAfterDelete += countedSeconds;
      listed = static_cast<double>(labelled);
      alive = static_cast<double>(counted["alive"].get<std::int64_t>());
      state.SetIterationTime(scanned + countedSeconds);
    }
  }
  state.counters["scan_x_floor"] = scanAfterCopy / floor;
  state.counters["count_ms"] = countAfterDelete * 1000 / static_cast<double>(state.iterations());
  state.counters["listed"] = listed;
  state.counters["alive"] = alive;
}
BENCHMARK(BM_CopyInScanDeleteCount)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
