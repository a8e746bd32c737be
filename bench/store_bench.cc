// Persisted state against the floor of writing the same bytes durably to one file.
//
// Each benchmark times its operation and, in the same iteration, the floor: one write of as
// many bytes, fsync, rename. The counter "x_floor" is the ratio of the two totals, so the
// figure is taken from one run on one machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "dispatch/worker_pool.h"
#include "fakes/temp_folder.h"
#include "platform/linux/desktop/linux_environment.h"
#include "platform/linux/sqlite/sqlite_preferences_store.h"
#include "storage/folders.h"
#include "storage/junk_bag.h"
#include "storage/kept_list.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The index is added to 100000000 so the number keeps nine digits for any count up to 900 million,
// and each key is 41 characters long: index 0 gives "i100000000-…", index 99999 "i100099999-…".
std::vector<std::string> makeKeys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back("i" + std::to_string(100000000 + i) + "-2C4E1A6B-7F0D-4E4B-9A55/L0/001");
  }
  return keys;
}

double floorSeconds(const fs::path& folder, std::size_t bytes) {
  // Static, so calls after the first reuse its capacity. It is filled before the clock starts,
  // which keeps the cost of making the bytes out of the floor.
  static std::string buffer;
  buffer.assign(bytes, 'k');
  const auto start = Clock::now();
  const fs::path temporary = folder / "floor.tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The steps run in this order because a rename before the fsync could put the name on bytes not
  // yet on disk. A short write counts as a failure, and any failure aborts, since a floor with a
  // step missing would come out too small.
  if (fd < 0 || ::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 ||
      ::rename(temporary.c_str(), (folder / "floor.txt").c_str()) != 0) {
    std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs one plugin call on the store queue and waits for its answer.
template <typename Method>
double timeCall(Method method, dd::bridge::Json options) {
  // The answer callback refers to this local promise, so the function must not return before the
  // answer comes. A call that is never answered blocks here for good, and a second answer would
  // make set_value throw.
  std::promise<void> answered;
  // Answered as the wire takes answers: as text.
  auto call = dd::bridge::makeTextCall("bench", std::move(options),
                                       [&](std::optional<std::string>) { answered.set_value(); });
  // The call and its JSON are built before this point, so the figure covers the time from handing
  // over the call to its answer.
  const auto start = Clock::now();
  method(call);
  answered.get_future().wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UpdateKeptAddOneToLargeList(benchmark::State& state) {
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& container = temp.path();
  auto environment = std::make_shared<dd::platform::linux_desktop::LinuxEnvironment>(container);
  dd::dispatch::SerialQueue storeQueue("org.dedodurur.app.store", dd::dispatch::Priority::kUtility);
  dd::storage::KeptList kept(environment, storeQueue);
  const auto keys = makeKeys(static_cast<std::size_t>(state.range(0)));
  // Fills the list before the loop and drops the time, so the first measured add already meets a
  // list of full size.
  timeCall([&](const auto& call) { kept.updateKept(call); }, {{"add", keys}});
  const fs::path keptFile = dd::storage::appSupportDir(*environment) / "kept.txt";

  double operation = 0;
  double floor = 0;
  // Numbers the added keys "new-0", "new-1" and so on, so no add repeats an earlier one and the
  // list grows by one each iteration.
  std::size_t added = 0;
  for (auto _ : state) {
    const double seconds = timeCall([&](const auto& call) { kept.updateKept(call); },
                                    {{"add", {"new-" + std::to_string(added++)}}});
    state.SetIterationTime(seconds);
    operation += seconds;
    // The size is read after the update, so the floor writes as many bytes as the file now holds.
    floor += floorSeconds(container, fs::file_size(keptFile));
  }
  state.counters["x_floor"] = operation / floor;
  state.counters["bytes"] = static_cast<double>(fs::file_size(keptFile));
}
// With manual time the library reports what SetIterationTime was given, so the floor's own write
// stays out of the result.
BENCHMARK(BM_UpdateKeptAddOneToLargeList)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The part of an update that is computation: reading the list back from its bytes.
void BM_ParseKeptFile(benchmark::State& state) {
  std::string bytes;
  // One line per key: 100000 keys of 41 characters and a newline make 4,200,000 bytes.
  for (const auto& key : makeKeys(static_cast<std::size_t>(state.range(0)))) bytes += key + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(dd::storage::parseKeptFile(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseKeptFile)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SetBagLarge(benchmark::State& state) {
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& folder = temp.path();
  auto store = std::shared_ptr<dd::platform::PreferencesStore>(
      dd::platform::linux_desktop::SqlitePreferencesStore::open(folder / "preferences.sqlite3"));
  dd::dispatch::SerialQueue storeQueue("org.dedodurur.app.store", dd::dispatch::Priority::kUtility);
  dd::storage::JunkBag bag(store, storeQueue);
  auto keys = makeKeys(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  // One byte more per key for a separator. The sum is taken once, as the loop replaces just the
  // first key.
  for (const auto& key : keys) bytes += key.size() + 1;

  double operation = 0;
  double floor = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    // A new first key each round, "changed-0" then "changed-1", so no call sends the same bag as
    // the one before it.
    keys.front() = "changed-" + std::to_string(round++);
    const double seconds = timeCall([&](const auto& call) { bag.setBag(call); }, {{"keys", keys}});
    state.SetIterationTime(seconds);
    operation += seconds;
    floor += floorSeconds(folder, bytes);
  }
  state.counters["x_floor"] = operation / floor;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SetBagLarge)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
