// The export behind mediaUrl (the folder library's resource manager copying a video into the
// preview cache) against cp of the same file in the same run. Both read a file the page
// cache holds: caches cannot be dropped here, so each side runs warm, taking turns.
//
// "x_floor" is the export's time over cp's. The export also syncs the copy to disk, which cp
// does not; "x_cp_fsync" compares it with cp followed by an fsync of its copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "fakes/temp_folder.h"
#include "library/asset_identity.h"
#include "media/media_files.h"
#include "platform/linux/desktop/linux_environment.h"
#include "platform/linux/library/folder_photo_library.h"
#include "platform/linux/media/file_resource_manager.h"
#include "platform/type_registry.h"
#include "storage/folders.h"

namespace {

namespace fs = std::filesystem;
using namespace dd::platform::linux_desktop;

// Uncompressed 720p frames: 152 of them make 200 MiB without an encoder's minutes of work.
constexpr int kFrames = 152;

// The static local makes the path once per process, and the reusable folder spares later runs the
// encoding. A 4:2:0 frame takes 1280 x 720 x 1.5 = 1,382,400 bytes, so 152 frames come to
// 210,124,800 bytes, about 200 MiB.
fs::path video() {
  static const fs::path file = [] {
    const dd::bench::ReusableFolder folder = dd::bench::reusableFolder("video-200mb-v1");
    const fs::path path = folder.path / "MOV_0001.mov";
    if (!folder.complete) {
      std::fprintf(stderr, "making %s ...\n", path.c_str());
      dd::bench::waitFor(
          dd::bench::spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1280x720:rate=30", "-frames:v", std::to_string(kFrames),
                            "-c:v", "rawvideo", "-pix_fmt", "yuv420p", path.string()}));
      // Marked after the wait for ffmpeg, so an interrupted run leaves the folder unmarked and the
      // next one writes the file again; -y lets ffmpeg replace the leftover.
      dd::bench::markComplete(folder.path);
    }
    return path;
  }();
  return file;
}

// fsync flushes the file's cached data whichever process wrote it, so a read-only descriptor
// opened after cp has exited is enough.
void syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
}

// Opens a library on the video's folder, finds the video's uri, then in each iteration exports it
// once and copies it twice with cp. The catalog, trash and cp's copy go into a temporary folder,
// so nothing carries over between runs.
void BM_MediaUrlExport(benchmark::State& state) {
  const fs::path source = video();
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& container = temp.path();
  auto environment = std::make_shared<LinuxEnvironment>(container);
  FolderPhotoLibraryOptions options;
  options.root = source.parent_path();
  options.catalog = container / "catalog.sqlite3";
  options.access = dd::platform::authorization::kAuthorized;
  options.homeTrash = container / "Trash";
  options.showProgress = false;
  dd::base::Result<std::unique_ptr<FolderPhotoLibrary>> opened =
      FolderPhotoLibrary::open(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "cannot open the library: %s\n", opened.error().message().c_str());
    std::abort();
  }
  std::shared_ptr<FolderPhotoLibrary> library = *std::move(opened);
  library->waitForFirstIndexing();
  // Each asset overwrites the last, which suits a folder meant to hold one video; an empty string
  // afterwards means nothing was listed.
  std::string uri;
  library->fetchAssets({})->enumerateObjects([&uri](const dd::platform::Asset& asset, std::size_t) {
    uri = dd::library::uriForLocalIdentifier(asset.localIdentifier);
  });
  if (uri.empty()) {
    std::fprintf(stderr, "the library does not show the video\n");
    std::abort();
  }
  // The locator holds the library weakly, so the resource manager does not keep it alive; once the
  // library is gone, lookups give nullopt.
  std::weak_ptr<FolderPhotoLibrary> weak = library;
  auto resources = std::make_shared<FileResourceManager>([weak](const std::string& id) {
    auto strong = weak.lock();
    return strong ? strong->locate(id) : std::nullopt;
  });
  // Declared before mediaFiles, which is handed the queue, so that it is destroyed after it.
  dd::dispatch::SerialQueue scanQueue("org.dedodurur.app.scan",
                                      dd::dispatch::Priority::kUserInitiated);
  dd::media::MediaFiles mediaFiles(library, resources, dd::platform::makeBuiltInTypeRegistry(),
                                   environment, scanQueue);
  const fs::path previews = dd::storage::videoCacheDir(*environment);
  const fs::path copy = container / "cp-copy.mov";
  const auto size = fs::file_size(source);

  // Returns the wall seconds from the request to its answer. Clearing the cache comes before the
  // clock starts and checking the file after it is read, so neither is counted.
  auto exportOnce = [&] {
    // A preview already in the cache is answered without a copy.
    std::error_code ignored;
    fs::remove_all(previews, ignored);
    std::mutex mutex;
    std::condition_variable answered;
    std::string path;
    bool done = false;
    const auto start = dd::bench::Clocks::now();
    mediaFiles.mediaUrl(dd::bridge::makeCall(
        "mediaUrl", {{"uri", uri}}, [&](std::optional<dd::bridge::Json> answer) {
          // Notifies while holding the lock: the condition variable is a local of exportOnce, and
          // the waiter cannot return and destroy it until the lock is released.
          std::lock_guard lock(mutex);
          // A missing answer or path becomes an empty string, which aborts the run below.
          path = answer ? answer->value("path", std::string()) : std::string();
          done = true;
          answered.notify_one();
        }));
    {
      std::unique_lock lock(mutex);
      // The predicate covers an answer that arrives before this wait begins, whose notification
      // would otherwise be missed.
      answered.wait(lock, [&] { return done; });
    }
    const double seconds = (dd::bench::Clocks::now() - start).wall;
    if (path.empty() || fs::file_size(path) != size) std::abort();
    return seconds;
  };
  // Times cp from its start to its exit, process launch included; with `sync`, the flush falls
  // inside the timed span too.
  auto copyOnce = [&](bool sync) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    const auto start = dd::bench::Clocks::now();
    dd::bench::waitFor(dd::bench::spawn({"cp", source.string(), copy.string()}));
    if (sync) syncFile(copy);
    return (dd::bench::Clocks::now() - start).wall;
  };

  double operation = 0;
  double floor = 0;
  double durableFloor = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    double seconds = 0;
    // Even rounds run export, cp, synced cp; odd rounds run the reverse, so that no side gains
    // from its place in the order.
    if (round++ % 2 == 0) {
      seconds = exportOnce();
      floor += copyOnce(false);
      durableFloor += copyOnce(true);
    } else {
      durableFloor += copyOnce(true);
      floor += copyOnce(false);
      seconds = exportOnce();
    }
    // Only the export is reported as the iteration's time; the two copies feed the ratios alone.
    state.SetIterationTime(seconds);
    operation += seconds;
  }
  // A ratio of sums, not a mean of ratios: exports totalling 3 s against copies totalling 2 s give
  // 1.5.
  state.counters["x_floor"] = operation / floor;
  state.counters["x_cp_fsync"] = operation / durableFloor;
  state.counters["MB"] = static_cast<double>(size) / (1 << 20);
  // Lets both finish outstanding work before the locals they may still use are destroyed.
  scanQueue.waitUntilIdleForTesting();
  resources->waitUntilIdleForTesting();
}
// An even number of iterations gives each order three turns.
BENCHMARK(BM_MediaUrlExport)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
