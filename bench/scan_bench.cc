// The library scan on the folder library against the floor of the catalog answering the same
// facts as JSON by itself: the sqlite3 program run on the same catalog with the same order,
// in the same iteration. The counter "x_floor" is the ratio of the two totals.
//
// Memory: the growth of the process's resident set over the scan, from the size before it to
// the peak during it (VmHWM, reset through /proc/self/clear_refs), with the memory freed
// earlier handed back first (malloc_trim) so that reused pages do not hide the scan's own.
// The answer is still held when the peak is read, so it counts. "mem_x_answer" is the
// largest growth over the size of the answer as JSON text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "fakes/temp_folder.h"
#include "library/scan.h"
#include "library_trees.h"
#include "platform/linux/desktop/linux_environment.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using dd::bridge::Json;

// The facts an item is made of, in the scan's order (creation date, then catalog order).
constexpr const char* kFloorQuery =
    "SELECT a.local_identifier, a.media_type, a.subtypes, a.screen_recording, a.file_name, "
    "a.size, a.uti, a.creation_date, a.mtime_ns, a.width, a.height, a.duration, a.favorite, "
    "f.title FROM assets a LEFT JOIN folders f ON f.id = a.folder_id "
    "WHERE a.media_type IN (1, 2) ORDER BY a.sort_date, a.id";

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  std::abort();
}

void resetPeakResidentSet() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) std::abort();
}

// The answer as the wire receives it: JSON text.
std::string runScan(const dd::library::LibraryScan& scan) {
  std::promise<std::string> answered;
  auto call = dd::bridge::makeTextCall("scanLibrary", Json::object(),
                                       [&](std::optional<std::string> answer) {
                                         answered.set_value(answer ? std::move(*answer) : "");
                                       });
  scan.scan(call);
  return answered.get_future().get();
}

// Every item begins with its first key; counted rather than parsed, so that no tree of the
// answer disturbs the heap the next scan runs on.
std::size_t itemCount(const std::string& answer) {
  constexpr std::string_view kItemStart = "{\"duration\":";
  std::size_t count = 0;
  for (std::size_t at = answer.find(kItemStart); at != std::string::npos;
       at = answer.find(kItemStart, at + kItemStart.size())) {
    ++count;
  }
  return count;
}

void BM_ScanLibrary(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = dd::bench::tinyFileTree(count);
  const fs::path catalog = dd::bench::tinyFileCatalog(count);
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& work = temp.path();
  std::shared_ptr<dd::platform::PhotoLibrary> library = dd::bench::openLibrary(root, catalog);
  std::shared_ptr<dd::platform::TypeRegistry> types = dd::platform::makeBuiltInTypeRegistry();
  auto environment = std::make_shared<dd::platform::linux_desktop::LinuxEnvironment>(work);
  dd::dispatch::SerialQueue scanQueue("org.dedodurur.app.scan",
                                      dd::dispatch::Priority::kUserInitiated);
  const dd::library::LibraryScan scan(library, types, environment, scanQueue);
  const std::vector<std::string> floorCommand = {"sqlite3", "-json", "-readonly", catalog.string(),
                                                 kFloorQuery};
  // Once untimed: the catalog's pages and the queue's thread are in place before measuring.
  if (itemCount(runScan(scan)) != count) {
    state.SkipWithError("the scan missed assets");
    return;
  }

  double operation = 0;
  double floor = 0;
  std::size_t answerBytes = 0;
  std::size_t peakGrowth = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = statusBytes("VmRSS");
    resetPeakResidentSet();
    const auto start = Clock::now();
    std::string answer = runScan(scan);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t peak = statusBytes("VmHWM");
    state.SetIterationTime(seconds);
    operation += seconds;
    peakGrowth = std::max(peakGrowth, peak > before ? peak - before : 0);
    answerBytes = answer.size();
    if (itemCount(answer) != count) state.SkipWithError("the scan missed assets");
    answer = std::string();
    floor += dd::bench::runProgramSeconds(floorCommand);
  }
  state.counters["x_floor"] = operation / floor;
  state.counters["us_per_asset"] =
      operation / static_cast<double>(state.iterations() * count) * 1e6;
  state.counters["mem_x_answer"] =
      static_cast<double>(peakGrowth) / static_cast<double>(answerBytes);
  state.counters["answer_mb"] = static_cast<double>(answerBytes) / 1e6;
  state.counters["peak_growth_mb"] = static_cast<double>(peakGrowth) / 1e6;
  library.reset();
}
BENCHMARK(BM_ScanLibrary)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
