// Thumbnails of 12-megapixel photos through the plugin's own path (media::Thumbnails on the
// folder library and the libvips image manager, four at once), against the programs a user
// would otherwise run on the same files in the same run: vipsthumbnail (the same library,
// one process per quarter of the files) and djpeg at the scale shrink-on-load decodes at,
// which is the least any thumbnailer of these JPEGs has to do.
//
// "x_floor" is our CPU time over djpeg's; the other x_ counters name their floor.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "fakes/temp_folder.h"
#include "library/asset_identity.h"
#include "media/thumbnails.h"
#include "platform/linux/desktop/linux_environment.h"
#include "platform/linux/library/folder_photo_library.h"
#include "platform/linux/media/vips_image_manager.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"
#include "running_app.h"
#include "storage/folders.h"

namespace {

namespace fs = std::filesystem;
using namespace dd::platform::linux_desktop;
using Clock = std::chrono::steady_clock;

constexpr int kPhotoWidth = 4032;
constexpr int kPhotoHeight = 3024;
constexpr std::size_t kPhotoCount = 120;
constexpr std::size_t kParallel = 4;

using ImagePtr = VipsImagePtr;

// Smooth light and shade (two octaves of Perlin noise) under sensor-like grain: JPEG sizes of
// 2 to 4 MB, as phone photos have, where a flat gradient would compress to almost nothing and
// make decoding look cheap.
bool writePhoto(const fs::path& file, int seed) {
  std::vector<ImagePtr> keep;
  auto own = [&keep](VipsImage* image) {
    keep.emplace_back(image);
    return image;
  };
  VipsImage* out = nullptr;
  if (vips_perlin(&out, kPhotoWidth, kPhotoHeight, "cell_size", 200 + seed % 7 * 20, "seed", seed,
                  nullptr) != 0)
    return false;
  VipsImage* broad = own(out);
  if (vips_perlin(&out, kPhotoWidth, kPhotoHeight, "cell_size", 40 + seed % 5 * 4, "seed",
                  seed + 7919, nullptr) != 0)
    return false;
  VipsImage* fine = own(out);
  if (vips_gaussnoise(&out, kPhotoWidth, kPhotoHeight, "sigma", 9.0, "mean", 0.0, "seed", seed,
                      nullptr) != 0)
    return false;
  VipsImage* grain = own(out);
  VipsImage* light = nullptr;
  VipsImage* detail = nullptr;
  if (vips_linear1(broad, &light, 120, 128, nullptr) != 0) return false;
  own(light);
  if (vips_linear1(fine, &detail, 60, 0, nullptr) != 0) return false;
  own(detail);
  if (vips_add(light, detail, &out, nullptr) != 0) return false;
  VipsImage* shaded = own(out);
  if (vips_add(shaded, grain, &out, nullptr) != 0) return false;
  VipsImage* luma = own(out);
  VipsImage* bands[] = {luma, light, detail};
  if (vips_bandjoin(bands, &out, 3, nullptr) != 0) return false;
  VipsImage* joined = own(out);
  double scale[] = {1.0, 0.8, 0.6};
  double offset[] = {0.0, 30.0 + seed % 40, 60.0};
  if (vips_linear(joined, &out, scale, offset, 3, "uchar", TRUE, nullptr) != 0) return false;
  VipsImage* colour = own(out);
  const fs::path partial = file.string() + ".partial";
  if (vips_jpegsave(colour, partial.c_str(), "Q", 90, nullptr) != 0) return false;
  fs::rename(partial, file);
  return true;
}

// The photos, made once per machine and reused by later runs.
const std::vector<fs::path>& photos() {
  static const std::vector<fs::path> files = [] {
    ensureVipsStarted();
    const dd::bench::ReusableFolder folder = dd::bench::reusableFolder("photos-4032x3024-v1");
    std::vector<fs::path> names;
    for (std::size_t i = 0; i < kPhotoCount; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04zu.jpg", i + 1);
      names.push_back(folder.path / name);
    }
    if (!folder.complete) {
      std::fprintf(stderr, "making %zu photos in %s ...\n", kPhotoCount, folder.path.c_str());
      std::vector<std::thread> makers;
      const std::size_t threads = std::max(2u, std::thread::hardware_concurrency() / 2);
      for (std::size_t t = 0; t < threads; ++t) {
        makers.emplace_back([&names, t, threads] {
          for (std::size_t i = t; i < names.size(); i += threads) {
            if (!writePhoto(names[i], static_cast<int>(i) + 1)) {
              std::fprintf(stderr, "cannot make %s: %s\n", names[i].c_str(), vips_error_buffer());
              std::abort();
            }
          }
        });
      }
      for (auto& maker : makers) maker.join();
      dd::bench::markComplete(folder.path);
    }
    return names;
  }();
  return files;
}

// The plugin's thumbnail path on a library of the photos, with its own container.
class Rig {
 public:
  // `limited`: a library of one photo in an album, with access limited to that album (the
  // root of a library is no album, so the shared photos cannot be shown that way).
  explicit Rig(bool limited = false) : expected_(limited ? 1 : kPhotoCount) {
    const fs::path root = limited ? container_ / "limited" : photos().front().parent_path();
    if (limited) {
      const fs::path album = root / "Camera";
      fs::create_directories(album);
      std::error_code linkError;
      fs::create_hard_link(photos().front(), album / "IMG_0001.jpg", linkError);
      if (linkError) fs::copy_file(photos().front(), album / "IMG_0001.jpg");
    }
    environment_ = std::make_shared<LinuxEnvironment>(container_);
    FolderPhotoLibraryOptions options;
    options.root = root;
    options.catalog = container_ / "catalog.sqlite3";
    options.access =
        limited ? dd::platform::authorization::kLimited : dd::platform::authorization::kAuthorized;
    if (limited) options.limitedAlbums = std::vector<std::string>{"Camera"};
    options.homeTrash = container_ / "Trash";
    options.showProgress = false;
    dd::base::Result<std::unique_ptr<FolderPhotoLibrary>> library =
        FolderPhotoLibrary::open(std::move(options));
    if (!library) {
      std::fprintf(stderr, "cannot open the library: %s\n", library.error().message().c_str());
      std::abort();
    }
    library_ = *std::move(library);
    library_->waitForFirstIndexing();
    std::weak_ptr<FolderPhotoLibrary> weak = library_;
    images_ = std::make_shared<VipsImageManager>([weak](const std::string& id) {
      auto strong = weak.lock();
      return strong ? strong->locate(id) : std::nullopt;
    });
    thumbnails_ = std::make_unique<dd::media::Thumbnails>(library_, images_, environment_, queue_);
    library_->fetchAssets({})->enumerateObjects(
        [this](const dd::platform::Asset& asset, std::size_t) {
          uris_.push_back(dd::library::uriForLocalIdentifier(asset.localIdentifier));
        });
    if (uris_.size() != expected_) {
      std::fprintf(stderr, "the library shows %zu photos\n", uris_.size());
      std::abort();
    }
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    queue_.waitUntilIdleForTesting();
    thumbnails_.reset();
    images_.reset();
    library_.reset();
  }

  const std::vector<std::string>& uris() const { return uris_; }

  void clearCache() {
    const fs::path cache = dd::storage::thumbsCacheDir(*environment_);
    std::error_code ignored;
    fs::remove_all(cache, ignored);
    fs::create_directories(cache);
  }

  // Asks for every photo's thumbnail at once, as the web layer does for a screen of them, and
  // waits for the last answer. The queue lets four render at a time.
  void renderAll() {
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t waiting = uris_.size();
    for (const auto& uri : uris_) {
      thumbnails_->thumbnail(dd::bridge::makeCall(
          "thumbnail", {{"uri", uri}}, [&](std::optional<dd::bridge::Json> answer) {
            if (!answer || answer->value("path", std::string()).empty()) {
              std::fprintf(stderr, "no thumbnail for a photo\n");
              std::abort();
            }
            std::lock_guard lock(mutex);
            if (--waiting == 0) answered.notify_one();
          }));
    }
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return waiting == 0; });
  }

  // The cached file of one photo, answered on the calling thread once it exists.
  std::string thumbnailPath(const std::string& uri) {
    std::string path;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    thumbnails_->thumbnail(
        dd::bridge::makeCall("thumbnail", {{"uri", uri}}, [&](std::optional<dd::bridge::Json> a) {
          std::lock_guard lock(mutex);
          path = a ? a->value("path", std::string()) : std::string();
          done = true;
          answered.notify_one();
        }));
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return done; });
    return path;
  }

  dd::media::Thumbnails& thumbnails() { return *thumbnails_; }

 private:
  const dd::testing::TempFolder temp_{"dedodurur-bench"};
  const fs::path container_ = temp_.path();
  const std::size_t expected_;
  std::shared_ptr<LinuxEnvironment> environment_;
  std::shared_ptr<FolderPhotoLibrary> library_;
  std::shared_ptr<VipsImageManager> images_;
  // The plugin's thumbnail queue: at most four renders at once.
  dd::dispatch::OperationQueue queue_{"org.dedodurur.app.thumbs", 4,
                                      dd::dispatch::Priority::kUserInitiated};
  std::unique_ptr<dd::media::Thumbnails> thumbnails_;
  std::vector<std::string> uris_;
};

std::vector<std::vector<std::string>> vipsthumbnailCommands(const fs::path& out) {
  // One process per quarter of the files, at the plugin's size and JPEG quality.
  std::vector<std::vector<std::string>> commands(kParallel);
  for (auto& command : commands) {
    command = {"vipsthumbnail", "-s",
               std::to_string(dd::media::kDefaultThumbnailWidth) + "x" +
                   std::to_string(dd::media::kDefaultThumbnailHeight),
               "-o", (out / "%s.jpg[Q=86,strip]").string()};
  }
  const auto& files = photos();
  for (std::size_t i = 0; i < files.size(); ++i) commands[i % kParallel].push_back(files[i]);
  return commands;
}

std::vector<std::vector<std::string>> djpegCommands() {
  std::vector<std::vector<std::string>> commands;
  for (const auto& file : photos()) {
    commands.push_back({"djpeg", "-scale", "1/4", "-outfile", "/dev/null", file.string()});
  }
  return commands;
}

void BM_ColdThumbnails(benchmark::State& state) {
  Rig rig;
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& out = temp.path();
  const auto vipsthumbnail = vipsthumbnailCommands(out);
  const auto djpeg = djpegCommands();
  dd::bench::Clocks ours;
  dd::bench::Clocks theirs;
  dd::bench::Clocks decode;
  std::size_t round = 0;
  for (auto _ : state) {
    // The three take turns at going first, so that none always meets the others' leftovers
    // (dirty pages, a warm CPU frequency).
    for (std::size_t turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: {
          rig.clearCache();
          const auto start = dd::bench::Clocks::now();
          rig.renderAll();
          const auto spent = dd::bench::Clocks::now() - start;
          state.SetIterationTime(spent.wall);
          ours = {ours.wall + spent.wall, ours.self + spent.self, 0};
          break;
        }
        case 1: {
          const auto start = dd::bench::Clocks::now();
          dd::bench::runAll(vipsthumbnail, kParallel);
          const auto spent = dd::bench::Clocks::now() - start;
          theirs = {theirs.wall + spent.wall, 0, theirs.children + spent.children};
          break;
        }
        default: {
          const auto start = dd::bench::Clocks::now();
          dd::bench::runAll(djpeg, kParallel);
          const auto spent = dd::bench::Clocks::now() - start;
          decode = {decode.wall + spent.wall, 0, decode.children + spent.children};
          break;
        }
      }
    }
    ++round;
  }
  state.counters["x_wall_vipsthumbnail"] = ours.wall / theirs.wall;
  state.counters["x_cpu_vipsthumbnail"] = ours.self / theirs.children;
  state.counters["x_wall_decode"] = ours.wall / decode.wall;
  state.counters["x_cpu_decode"] = ours.self / decode.children;
  state.counters["x_floor"] = ours.self / decode.children;
  const double rounds = static_cast<double>(std::max<std::size_t>(round, 1));
  state.counters["ms_per_photo"] = ours.wall / rounds / kPhotoCount * 1e3;
  state.counters["cpu_ms_per_photo"] = ours.self / rounds / kPhotoCount * 1e3;
}
BENCHMARK(BM_ColdThumbnails)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same renders as the page asks for them: over loopback HTTP from as many connections as
// Chromium keeps to one host, through the plugin and its queue. The CPU time is the whole
// process's, the HTTP server and these clients included.
void BM_ColdThumbnailsOverHttp(benchmark::State& state) {
  constexpr std::size_t kConnections = 6;
  ensureVipsStarted();
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& container = temp.path();
  const fs::path root = photos().front().parent_path();
  std::vector<std::string> uris;
  {
    dd::bench::RunningApp app(root, container);
    const dd::bridge::Json scan = app.call("scan");
    for (const auto& item : scan["items"]) uris.push_back(item["uri"]);
    if (uris.size() != kPhotoCount) {
      std::fprintf(stderr, "the scan shows %zu photos\n", uris.size());
      std::abort();
    }
    std::vector<std::unique_ptr<dd::bench::BridgeClient>> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<dd::bench::BridgeClient>(app.port(), app.token()));
    }
    const fs::path cache = dd::storage::thumbsCacheDir(LinuxEnvironment(container));
    const auto djpeg = djpegCommands();
    dd::bench::Clocks ours;
    dd::bench::Clocks decode;
    std::size_t round = 0;
    for (auto _ : state) {
      for (std::size_t turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0) {
          std::error_code ignored;
          fs::remove_all(cache, ignored);
          fs::create_directories(cache);
          std::atomic<std::size_t> next{0};
          const auto start = dd::bench::Clocks::now();
          std::vector<std::thread> threads;
          for (auto& client : clients) {
            threads.emplace_back([&, client = client.get()] {
              for (std::size_t i; (i = next++) < uris.size();) {
                if (client->call("thumbnail", {{"uri", uris[i]}}).value("path", "").empty()) {
                  std::fprintf(stderr, "no thumbnail for a photo\n");
                  std::abort();
                }
              }
            });
          }
          for (auto& thread : threads) thread.join();
          const auto spent = dd::bench::Clocks::now() - start;
          state.SetIterationTime(spent.wall);
          ours = {ours.wall + spent.wall, ours.self + spent.self, 0};
        } else {
          const auto start = dd::bench::Clocks::now();
          dd::bench::runAll(djpeg, kParallel);
          const auto spent = dd::bench::Clocks::now() - start;
          decode = {decode.wall + spent.wall, 0, decode.children + spent.children};
        }
      }
      ++round;
    }
    state.counters["x_cpu_decode"] = ours.self / decode.children;
    state.counters["x_wall_decode"] = ours.wall / decode.wall;
  }
}
BENCHMARK(BM_ColdThumbnailsOverHttp)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// A thumbnail already in the cache, answered on the calling thread; the floor is the one
// stat that finds the file. Under limited access ("/1") the hit also asks the library whether
// it shows the photo.
void BM_ThumbnailCacheHit(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  rig.clearCache();
  const std::string uri = rig.uris().front();
  const fs::path file = rig.thumbnailPath(uri);
  if (file.empty()) std::abort();
  double operation = 0;
  double floor = 0;
  for (auto _ : state) {
    bool hit = false;
    const auto start = Clock::now();
    rig.thumbnails().thumbnail(dd::bridge::makeCall(
        "thumbnail", {{"uri", uri}}, [&](std::optional<dd::bridge::Json>) { hit = true; }));
    const auto middle = Clock::now();
    std::error_code ignored;
    benchmark::DoNotOptimize(fs::exists(file, ignored));
    const auto end = Clock::now();
    if (!hit) std::abort();  // answered later: not the cached path
    const double seconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(seconds);
    operation += seconds;
    floor += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["x_floor"] = operation / floor;
  state.counters["us_per_hit"] =
      operation / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) *
      1e6;
}
BENCHMARK(BM_ThumbnailCacheHit)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The process's peak resident size while four renders of the photos run at a time.
void BM_PeakResidentColdRenders(benchmark::State& state) {
  Rig rig;
  double peak = 0;
  double base = 0;
  for (auto _ : state) {
    rig.clearCache();
    if (!dd::bench::resetPeakResident()) state.SkipWithError("cannot reset VmHWM");
    base = static_cast<double>(dd::bench::peakResidentBytes());
    rig.renderAll();
    peak = std::max(peak, static_cast<double>(dd::bench::peakResidentBytes()));
  }
  state.counters["peak_MB"] = peak / (1 << 20);
  state.counters["base_MB"] = base / (1 << 20);
}
BENCHMARK(BM_PeakResidentColdRenders)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
