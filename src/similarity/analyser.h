// The background analysis: every photo and video the current access shows gets a perceptual
// hash and a sharpness score, and files whose size another file shares get a digest. Results
// are kept by file identity, so a pass only works on files it has not seen as they are now,
// and a pass cut short (the program quit) goes on from there next time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/mutex.h"
#include "dispatch/background_scheduler.h"
#include "dispatch/worker_pool.h"
#include "platform/analysis.h"
#include "platform/photo_library.h"

namespace dd::similarity {

// Access under which the analysis runs and the methods answer: authorized or limited.
bool accessGranted(platform::PhotoLibrary& library);

// The record of one file, as the analysis makes it (a video by its frames at
// platform::kVideoSamplePoints, its middle one standing for it): null members mean the file
// vanished or changed while it was read, and it is left for the next pass.
std::optional<platform::AnalysisRecord> analyseFile(platform::AnalysisSource& source,
                                                    const platform::Asset& asset,
                                                    const platform::FileFingerprint& before);
// Whether a record kept for the asset's file still stands, or the file is to be analysed
// again because the record lacks what the analysis now learns (a video's frames). Any thread.
bool recordIsCurrent(const platform::AnalysisRecord& record, const platform::Asset& asset);

struct AnalysisProgress {
  std::int64_t analysed = 0;
  std::int64_t total = 0;
  bool running = false;
};

class Analyser {
 public:
  // Up to `workers` threads of a background scheduler analyse files side by side (0: one per
  // core); each call of the page in flight takes one of them away until it is answered.
  Analyser(std::shared_ptr<platform::PhotoLibrary> library,
           std::shared_ptr<platform::AnalysisSource> source,
           std::shared_ptr<platform::AnalysisStore> store, std::size_t workers);
  // Stops at the next file, keeping what was done: each worker saves its batch before it
  // returns. Waits for the file each worker is on; once the program's stop is raised those
  // reads end at once (their deadlines obey it).
  ~Analyser();
  Analyser(const Analyser&) = delete;
  Analyser& operator=(const Analyser&) = delete;

  // Starts a pass over the visible assets unless one is running or the last one ended less
  // than `unlessWithin` ago; a pass without access or without its platform services ends at
  // once. Any thread; returns at once.
  void startPass(std::chrono::steady_clock::duration unlessWithin = {});
  // The last pass's figures, or the running one's. Any thread.
  AnalysisProgress progress() const;

  // Blocks until no pass runs. Tests only (and the destructor).
  void waitUntilIdleForTesting();

 private:
  struct Pass;
  void listFiles(const std::shared_ptr<Pass>& pass);
  void runDrains(const std::shared_ptr<Pass>& pass, bool digests);
  // One file of the pass; false once none is left. On the scheduler.
  bool step(Pass& pass, bool digests);
  void chooseDigests(const std::shared_ptr<Pass>& pass);
  void finish();

  const std::shared_ptr<platform::PhotoLibrary> library_;
  const std::shared_ptr<platform::AnalysisSource> source_;
  const std::shared_ptr<platform::AnalysisStore> store_;
  const std::size_t workerCount_;

  std::atomic<bool> stopping_{false};
  // The program's stop ends a pass as the destructor does, without waiting for it: the
  // teardown that follows then finds the workers already on their way out.
  std::optional<std::stop_callback<std::function<void()>>> onProcessStop_;
  std::atomic<std::int64_t> analysed_{0};
  std::atomic<std::int64_t> total_{0};
  mutable base::Mutex mutex_;
  base::CondVar idle_;
  // Wakes a pass waiting for the library's first indexing when the analyser stops.
  base::CondVar wake_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> lastEnded_ GUARDED_BY(mutex_);

  // Holds threads only while a pass has files to work on.
  std::unique_ptr<dispatch::BackgroundScheduler> scheduler_;
  // Last: it goes first, so no queued work outlives what it uses.
  std::unique_ptr<dispatch::SerialQueue> coordinator_;
};

}  // namespace dd::similarity
