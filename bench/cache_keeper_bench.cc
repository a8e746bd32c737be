// The cache keeper's own cost at 100,000 cached files, against the system calls it cannot do
// without: a noted access against one lstat(2) of a cached file (what a cache hit's existence
// test costs anyway), a sweep against the unlink(2) calls of the files it removes, and the
// start-up reading of index and folders against an lstat of every file. The counter "x_floor"
// is the ratio of the two totals, so the figure is taken from one run on one machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"
#include "platform/linux/files/folder_cache_keeper.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dd::platform::linux_desktop::FolderCacheKeeper;
using dd::platform::linux_desktop::FolderCacheKeeperOptions;

constexpr std::size_t kFiles = 100000;
// Sparse: the sizes count as a thumbnail's without filling the disk (or a tmpfs) with them.
constexpr off_t kFileSize = 120 * 1024;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path nameOf(const fs::path& folder, std::size_t i) {
  // The length of a thumbnail's name: 64 hexadecimal digits and ".jpg".
  std::string name = std::to_string(i);
  name.insert(0, 64 - name.size(), '0');
  return folder / (name + ".jpg");
}

void makeFile(const fs::path& file, off_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0 || ::close(fd) != 0) std::abort();
}

struct Cache {
  dd::testing::TempFolder temp{"dedodurur-bench"};
  fs::path thumbs = temp.path() / "thumbs2";
  std::vector<fs::path> files;

  Cache() {
    fs::create_directories(thumbs);
    for (std::size_t i = 0; i < kFiles; ++i) {
      files.push_back(nameOf(thumbs, i));
      makeFile(files.back(), kFileSize);
    }
  }

  std::unique_ptr<FolderCacheKeeper> start(std::uintmax_t budget) const {
    FolderCacheKeeperOptions options;
    options.folders = {thumbs};
    options.indexFile = temp.path() / "cache-index";
    options.budgetBytes = budget;
    auto keeper = std::make_unique<FolderCacheKeeper>(std::move(options));
    keeper->waitUntilIdleForTesting();
    return keeper;
  }
};

Cache& cache() {
  static Cache* made = new Cache();
  return *made;
}

constexpr std::uintmax_t kRoomy = std::uintmax_t{1} << 50;

// A batch of answers of files spread over the whole order, noted on the calling thread and
// worked off on the keeper's queue: both are counted.
void BM_NoteAnswered(benchmark::State& state) {
  Cache& files = cache();
  auto keeper = files.start(kRoomy);
  constexpr std::size_t kBatch = 10000;
  double operation = 0;
  double calling = 0;
  double floor = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      keeper->noteAnswered(files.files[(next + i * 7919) % kFiles]);
    }
    calling += secondsSince(start);
    keeper->waitUntilIdleForTesting();
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    operation += seconds;
    const auto floorStart = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      struct stat info {};
      benchmark::DoNotOptimize(::lstat(files.files[(next + i * 7919) % kFiles].c_str(), &info));
    }
    floor += secondsSince(floorStart);
    next += kBatch;
  }
  const double notes = static_cast<double>(state.iterations() * kBatch);
  state.counters["x_floor"] = operation / floor;
  state.counters["ns_per_note"] = operation / notes * 1e9;
  state.counters["ns_calling_thread"] = calling / notes * 1e9;
  state.counters["x_floor_calling_thread"] = calling / floor;
}
BENCHMARK(BM_NoteAnswered)->UseManualTime()->Unit(benchmark::kMillisecond);

// One sweep over 100,000 files: the newest file takes the folder past its budget, and the
// 10% of the budget used longest ago goes.
void BM_Sweep(benchmark::State& state) {
  Cache& files = cache();
  const std::uintmax_t budget = kFiles * static_cast<std::uintmax_t>(kFileSize);
  auto keeper = files.start(budget);
  double operation = 0;
  double floor = 0;
  std::size_t removed = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    // One file over the budget: a sweep down to 90% of it.
    const fs::path extra = files.thumbs / ("extra-" + std::to_string(round++) + ".jpg");
    const auto start = Clock::now();
    keeper->beginWriting(extra);
    makeFile(extra, kFileSize);
    keeper->endWriting(extra);
    keeper->waitUntilIdleForTesting();
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    operation += seconds;

    state.PauseTiming();
    // The files it removed come back (as the newest), for the next round, and once more to
    // time their bare removal.
    std::vector<fs::path> gone;
    for (const fs::path& file : files.files) {
      struct stat info {};
      if (::lstat(file.c_str(), &info) != 0) gone.push_back(file);
    }
    removed += gone.size();
    for (const fs::path& file : gone) makeFile(file, kFileSize);
    const auto floorStart = Clock::now();
    for (const fs::path& file : gone) ::unlink(file.c_str());
    floor += secondsSince(floorStart);
    fs::remove(extra);
    keeper->noteRemoved(extra);
    for (const fs::path& file : gone) {
      keeper->beginWriting(file);
      makeFile(file, kFileSize);
      keeper->endWriting(file);
    }
    keeper->waitUntilIdleForTesting();
    state.ResumeTiming();
  }
  state.counters["x_floor"] = operation / floor;
  state.counters["removed_per_sweep"] = static_cast<double>(removed) / state.iterations();
}
BENCHMARK(BM_Sweep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The start of a run: the index read and the folder walked.
void BM_Load(benchmark::State& state) {
  Cache& files = cache();
  files.start(kRoomy).reset();  // leaves the index behind
  double operation = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto keeper = files.start(kRoomy);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    operation += seconds;
    state.PauseTiming();
    keeper.reset();
    const auto floorStart = Clock::now();
    for (const auto& entry : fs::directory_iterator(files.thumbs)) {
      struct stat info {};
      benchmark::DoNotOptimize(::lstat(entry.path().c_str(), &info));
    }
    floor += secondsSince(floorStart);
    state.ResumeTiming();
  }
  state.counters["x_floor"] = operation / floor;
}
BENCHMARK(BM_Load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
