// The similarity analysis beside the person using the app, on the real platform and over
// loopback HTTP as the page calls it, every figure a ratio measured in one run:
//   x_scan_busy      a scan of 20,000 assets while a pass runs / the same scan quiet (<= 1.2)
//   x_thumb_busy     a 12 MP photo's thumbnail while a pass runs / quiet (<= 1.3)
//   x_pass_person    a pass while a thumbnail is asked for every 300 ms / the idle pass (<= 2)
//   x_rss_after      resident size after a pass / before it (<= 1.5)
//   peak_mb          peak resident size during a pass, in MB (< 600 over 10,000 photos)
// The machine is shared, so each busy figure is paired with a quiet one taken just before it,
// and the ratio is of medians over the pairs.
//
// Flags (before Google Benchmark's own): --pass-photos=N (12 MP photos beside the 20,000
// assets; 1,500), --rss-photos=N (12 MP photos of the memory run; 1,500: 10,000 takes a
// while to write the first time), --pairs=N (scan and thumbnail pairs; 7), --workers=N
// (analysis workers; 0, one per core).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "demo_media.h"
#include "dispatch/thread.h"
#include "fakes/temp_folder.h"
#include "running_app.h"
#include "similarity/analyser.h"

namespace {

namespace fs = std::filesystem;
using dd::bridge::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kScanAssets = 20'000;
constexpr int kPhotoWidth = 4000;
constexpr int kPhotoHeight = 3000;
constexpr auto kPersonEvery = std::chrono::milliseconds(300);

std::size_t passPhotos = 1'500;
std::size_t rssPhotos = 1'500;
std::size_t pairs = 7;
std::size_t workers = 0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "background_bench: %s\n", what.c_str());
  std::abort();
}

std::string numbered(const char* prefix, std::size_t number, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%06zu%s", prefix, number, suffix);
  return name;
}

// `photos` 12 MP JPEGs in folders of 100 and enough one-byte files beside them that the library
// holds `assets`; written once, in parallel, and kept between runs.
fs::path photoLibrary(std::size_t photos, std::size_t assets) {
  const std::string name =
      "background-" + std::to_string(photos) + "-" + std::to_string(std::max(assets, photos));
  dd::bench::ReusableFolder folder = dd::bench::reusableFolder(name);
  if (folder.complete) return folder.path;
  fs::remove_all(folder.path);
  for (std::size_t f = 0; f * 100 < photos; ++f) {
    fs::create_directories(folder.path / numbered("Roll ", f, ""));
  }
  for (std::size_t f = 0; f * 200 < assets; ++f) {
    fs::create_directories(folder.path / numbered("Notes ", f, ""));
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  dd::dispatch::runOnThreads("bench.photos", 8, dd::dispatch::Priority::kUserInitiated, [&] {
    for (std::size_t i; (i = next++) < photos;) {
      const fs::path file =
          folder.path / numbered("Roll ", i / 100, "") / numbered("IMG_", i, ".jpg");
      if (!dd::demo::writeJpeg(file, kPhotoWidth, kPhotoHeight, static_cast<int>(i % 251))) {
        failed = true;
      }
    }
  });
  if (failed) fail("cannot write the photos");
  for (std::size_t i = photos; i < assets; ++i) {
    std::ofstream(folder.path / numbered("Notes ", i / 200, "") / numbered("TINY_", i, ".jpg"))
        << 'x';
  }
  dd::bench::markComplete(folder.path);
  return folder.path;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The program on a photo library, and passes of the analysis over it as the program runs them.
class Rig {
 public:
  Rig(std::size_t photos, std::size_t assets)
      : root_(photoLibrary(photos, assets)),
        container_("dedodurur-bench"),
        app_(root_, container_.path()),
        analysis_(app_.analysisServices()) {
    if (!analysis_.source || !analysis_.store) fail("no analysis services");
    const Json items = app_.call("scan")["items"];
    if (items.size() != std::max(photos, assets)) fail("the scan missed assets");
    for (const Json& item : items) {
      if (item.value("name", "").starts_with("IMG_")) photoUris_.push_back(item["uri"]);
    }
    if (photoUris_.size() != photos) fail("the scan missed photos");
  }

  dd::bench::RunningApp& app() { return app_; }
  unsigned short port() const { return app_.port(); }
  const std::string& token() const { return app_.token(); }

  // A photo not rendered before, so that each render decodes.
  std::string freshPhoto() { return photoUris_[nextPhoto_++ % photoUris_.size()]; }

  // Forgets what earlier passes stored, so that the next pass works on every file.
  void forgetAnalysis() {
    for (const auto& entry : fs::recursive_directory_iterator(container_.path())) {
      if (entry.path().extension() != ".sqlite3") continue;
      sqlite3* db = nullptr;
      if (sqlite3_open(entry.path().c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "DELETE FROM similarity_analysis", nullptr, nullptr, nullptr);
      }
      sqlite3_close(db);
    }
  }

  // A pass started now, over every file.
  std::unique_ptr<dd::similarity::Analyser> startPass() {
    forgetAnalysis();
    auto analyser = std::make_unique<dd::similarity::Analyser>(
        app_.services().photoLibrary, analysis_.source, analysis_.store, workers);
    analyser->startPass();
    return analyser;
  }

 private:
  fs::path root_;
  dd::testing::TempFolder container_;
  dd::bench::RunningApp app_;
  dd::platform::AnalysisServices analysis_;
  std::vector<std::string> photoUris_;
  std::size_t nextPhoto_ = 0;
};

double timeScan(dd::bench::RunningApp& app) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(app.raw("scan"));
  return seconds(Clock::now() - start);
}

double timeThumbnail(Rig& rig) {
  const std::string uri = rig.freshPhoto();
  const auto start = Clock::now();
  if (rig.app().call("thumbnail", {{"uri", uri}}).value("path", "").empty()) {
    fail("no thumbnail");
  }
  return seconds(Clock::now() - start);
}

// Waits until the pass decodes photos (its listing of the library is over).
void waitForDecoding(const dd::similarity::Analyser& analyser) {
  while (analyser.progress().running && analyser.progress().analysed < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BM_CallsBesideAPass(benchmark::State& state) {
  Rig rig(passPhotos, kScanAssets);
  std::vector<double> scanQuiet, scanBusy, thumbQuiet, thumbBusy;
  for (auto _ : state) {
    timeScan(rig.app());  // warm
    for (std::size_t pair = 0; pair < pairs; ++pair) {
      scanQuiet.push_back(timeScan(rig.app()));
      thumbQuiet.push_back(timeThumbnail(rig));
      auto pass = rig.startPass();
      waitForDecoding(*pass);
      scanBusy.push_back(timeScan(rig.app()));
      thumbBusy.push_back(timeThumbnail(rig));
      if (!pass->progress().running) fail("the pass ended before the calls did");
    }
  }
  state.counters["x_scan_busy"] = median(scanBusy) / median(scanQuiet);
  state.counters["x_thumb_busy"] = median(thumbBusy) / median(thumbQuiet);
  state.counters["scan_quiet_ms"] = median(scanQuiet) * 1e3;
  state.counters["thumb_quiet_ms"] = median(thumbQuiet) * 1e3;
}
BENCHMARK(BM_CallsBesideAPass)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PassBesideAPerson(benchmark::State& state) {
  Rig rig(passPhotos, passPhotos);
  std::vector<double> idle, person;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool withPerson = (round + turn) % 2 == 1;
        std::atomic<bool> over{false};
        dd::dispatch::Thread asker;
        if (withPerson) {
          asker = dd::dispatch::Thread("bench.person", dd::dispatch::Priority::kUserInitiated, [&] {
            dd::bench::BridgeClient client(rig.port(), rig.token());
            while (!over) {
              client.call("thumbnail", {{"uri", rig.freshPhoto()}});
              std::this_thread::sleep_for(kPersonEvery);
            }
          });
        }
        const auto start = Clock::now();
        auto pass = rig.startPass();
        pass->waitUntilIdleForTesting();
        (withPerson ? person : idle).push_back(seconds(Clock::now() - start));
        over = true;
        asker = {};
      }
    }
  }
  state.counters["x_pass_person"] = median(person) / median(idle);
  state.counters["pass_idle_s"] = median(idle);
}
BENCHMARK(BM_PassBesideAPerson)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PassMemory(benchmark::State& state) {
  Rig rig(rssPhotos, rssPhotos);
  double before = 0, after = 0, peak = 0;
  for (auto _ : state) {
    timeScan(rig.app());
    timeThumbnail(rig);
    before = static_cast<double>(residentBytes());
    if (!dd::bench::resetPeakResident()) fail("cannot reset the peak resident size");
    auto pass = rig.startPass();
    pass->waitUntilIdleForTesting();
    peak = static_cast<double>(dd::bench::peakResidentBytes());
    after = static_cast<double>(residentBytes());
  }
  state.counters["x_rss_after"] = after / before;
  state.counters["rss_before_mb"] = before / 1e6;
  state.counters["rss_after_mb"] = after / 1e6;
  state.counters["peak_mb"] = peak / 1e6;
  state.counters["photos"] = static_cast<double>(rssPhotos);
}
BENCHMARK(BM_PassMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Takes this program's own flags out of argv, leaving Google Benchmark's.
void readFlags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::size_t> {
      const std::string prefix = std::string(name) + "=";
      if (!arg.starts_with(prefix)) return std::nullopt;
      return static_cast<std::size_t>(std::strtoull(arg.c_str() + prefix.size(), nullptr, 10));
    };
    if (auto n = value("--pass-photos")) {
      passPhotos = std::max<std::size_t>(*n, 100);
    } else if (auto m = value("--rss-photos")) {
      rssPhotos = std::max<std::size_t>(*m, 100);
    } else if (auto p = value("--pairs")) {
      pairs = std::max<std::size_t>(*p, 1);
    } else if (auto w = value("--workers")) {
      workers = *w;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  readFlags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
