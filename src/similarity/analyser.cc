#include "similarity/analyser.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/application_identifier.h"
#include "base/check.h"
#include "dispatch/process_stop.h"
#include "similarity/perceptual.h"

namespace dd::similarity {
namespace {

// Results are written a few at a time: one transaction per file would cost more than the
// decode, and a pass cut short loses at most this many per worker.
constexpr std::size_t kSaveBatch = 32;
// How often a pass waiting for the library's first indexing looks again.
constexpr std::chrono::milliseconds kIndexingLook{250};

struct PendingFile {
  platform::Asset asset;
  platform::FileFingerprint fingerprint;
};

}  // namespace

bool accessGranted(platform::PhotoLibrary& library) {
  const platform::AuthorizationStatus status =
      library.authorizationStatus(platform::AccessLevel::kReadWrite);
  return status == platform::authorization::kAuthorized ||
         status == platform::authorization::kLimited;
}

std::optional<platform::AnalysisRecord> analyseFile(platform::AnalysisSource& source,
                                                    const platform::Asset& asset,
                                                    const platform::FileFingerprint& before) {
  platform::AnalysisRecord record;
  record.key = before.key;
  record.size = before.size;
  auto measure = [&](const platform::GreyImage& grey) {
    record.hash = perceptualHash(grey);
    record.sharpness = sharpness(grey);
    record.miniature = miniature(grey);
  };
  if (asset.mediaType == platform::media_type::kVideo) {
    std::optional<platform::GreyVideo> video = source.decodeGreyVideo(asset, kAnalysisSide);
    if (video && !video->frames.empty()) {
      for (const platform::GreyImage& frame : video->frames) {
        record.frameHashes.push_back(perceptualHash(frame));
      }
      measure(video->frames[video->frames.size() / 2]);
      record.durationSeconds = video->durationSeconds;
    }
  } else if (std::optional<platform::GreyImage> grey = source.decodeGrey(asset, kAnalysisSide)) {
    measure(*grey);
  }
  // What was decoded must be the file the key names.
  const std::optional<platform::FileFingerprint> after = source.fingerprint(asset);
  if (!after || after->key != before.key) return std::nullopt;
  return record;
}

bool recordIsCurrent(const platform::AnalysisRecord& record, const platform::Asset& asset) {
  // A video that decoded once but has no frames kept was compared by one frame, which tells
  // clips of one scene apart no better than their first seconds do.
  return !(asset.mediaType == platform::media_type::kVideo && record.hash &&
           record.frameHashes.empty());
}

struct Analyser::Pass {
  std::vector<PendingFile> visible;
  std::unordered_map<std::string, platform::AnalysisRecord> known;
  // Places in `visible`: a first pass over a large library would otherwise hold each file
  // twice.
  std::vector<std::size_t> todo;
  std::atomic<std::size_t> next{0};
  // Records not saved yet, from every worker: a batch is taken out under the lock and saved
  // outside it, so no worker waits for another's write.
  base::Mutex batchMutex;
  std::vector<platform::AnalysisRecord> batch GUARDED_BY(batchMutex);

  // Takes the batch when it holds `atLeast` records (any when 0), for the caller to save.
  std::vector<platform::AnalysisRecord> takeBatch(std::size_t atLeast) {
    base::MutexLock lock(batchMutex);
    std::vector<platform::AnalysisRecord> taken;
    if (!batch.empty() && batch.size() >= atLeast) taken.swap(batch);
    return taken;
  }
};

Analyser::Analyser(std::shared_ptr<platform::PhotoLibrary> library,
                   std::shared_ptr<platform::AnalysisSource> source,
                   std::shared_ptr<platform::AnalysisStore> store, std::size_t workers)
    : library_(std::move(library)),
      source_(std::move(source)),
      store_(std::move(store)),
      workerCount_(workers > 0 ? workers : std::max(1u, std::thread::hardware_concurrency())),
      scheduler_(std::make_unique<dispatch::BackgroundScheduler>(
          base::queueLabel(".analysis"),
          dispatch::BackgroundScheduler::Options{
              .workers = workerCount_, .busyWorkers = std::max<std::size_t>(1, workerCount_ / 4)})),
      coordinator_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".similarity"),
                                                           dispatch::Priority::kBackground)) {
  onProcessStop_.emplace(dispatch::processStopToken(), std::function<void()>([this] {
                           stopping_ = true;
                           base::MutexLock lock(mutex_);
                           wake_.notify_all();
                         }));
}

Analyser::~Analyser() {
  onProcessStop_.reset();
  stopping_ = true;
  {
    base::MutexLock lock(mutex_);
    wake_.notify_all();
  }
  // Workers the foreground holds back are let go too; every step of a pass ends early once
  // stopping, and after the last one no work is queued.
  scheduler_->stop();
  waitUntilIdleForTesting();
  // The scheduler first: a job's `done` posts the pass's end to the coordinator and may still
  // be inside that post when the end has run and let waitUntilIdle return.
  scheduler_.reset();
  coordinator_.reset();
}

void Analyser::startPass(std::chrono::steady_clock::duration unlessWithin) {
  {
    base::MutexLock lock(mutex_);
    if (running_ || stopping_) return;
    if (lastEnded_ && std::chrono::steady_clock::now() - *lastEnded_ < unlessWithin) return;
    running_ = true;
  }
  auto pass = std::make_shared<Pass>();
  coordinator_->post([this, pass] { listFiles(pass); });
}

AnalysisProgress Analyser::progress() const {
  AnalysisProgress progress;
  progress.analysed = analysed_.load();
  progress.total = total_.load();
  base::MutexLock lock(mutex_);
  progress.running = running_;
  return progress;
}

void Analyser::waitUntilIdleForTesting() {
  base::MutexLock lock(mutex_);
  idle_.wait(lock, [this]() REQUIRES(mutex_) { return !running_; });
}

void Analyser::listFiles(const std::shared_ptr<Pass>& pass) {
  if (stopping_ || !library_ || !source_ || !store_ || !accessGranted(*library_)) {
    analysed_ = 0;
    total_ = 0;
    finish();
    return;
  }
  // A library still taking in its files for the first time would give a pass part of them, and
  // the pass would stand for the whole until the next one: it waits, saying how many there are.
  while (const std::optional<platform::IndexingProgress> indexing = library_->indexingProgress()) {
    total_ = indexing->estimate;
    base::MutexLock lock(mutex_);
    if (stopping_) break;
    wake_.wait_for(lock, kIndexingLook, [this] { return stopping_.load(); });
  }
  if (stopping_) {
    finish();
    return;
  }
  for (platform::AnalysisRecord& record : store_->loadAll()) {
    std::string key = record.key;
    pass->known.emplace(std::move(key), std::move(record));
  }
  platform::FetchOptions options;
  options.mediaTypes = std::vector<int>{platform::media_type::kImage, platform::media_type::kVideo};
  if (platform::AssetFetchResultPtr assets = library_->fetchAssets(options)) {
    // Shown while the files are looked at; the exact figures follow once they are.
    total_ = static_cast<std::int64_t>(assets->count());
    assets->enumerateObjects([&](const platform::Asset& asset, std::size_t) {
      if (stopping_) return;
      std::optional<platform::FileFingerprint> print = source_->fingerprint(asset);
      if (!print) return;
      PendingFile file{asset, std::move(*print)};
      auto known = pass->known.find(file.fingerprint.key);
      if (known == pass->known.end() || !recordIsCurrent(known->second, asset)) {
        pass->todo.push_back(pass->visible.size());
      }
      pass->visible.push_back(std::move(file));
    });
  }
  total_ = static_cast<std::int64_t>(pass->visible.size());
  analysed_ = static_cast<std::int64_t>(pass->visible.size() - pass->todo.size());
  runDrains(pass, false);
}

void Analyser::runDrains(const std::shared_ptr<Pass>& pass, bool digests) {
  DD_DCHECK(coordinator_->isCurrent());
  pass->next = 0;
  const std::size_t width = std::min(workerCount_, pass->todo.size());
  if (width == 0) {
    if (digests) {
      finish();
    } else {
      chooseDigests(pass);
    }
    return;
  }
  scheduler_->submit(
      width, [this, pass, digests] { return step(*pass, digests); },
      [this, pass, digests] {
        if (std::vector<platform::AnalysisRecord> rest = pass->takeBatch(0); !rest.empty()) {
          store_->save(rest);
        }
        // The next step of a pass runs on the coordinator, which keeps the pass's state.
        if (digests) {
          coordinator_->post([this] { finish(); });
        } else {
          coordinator_->post([this, pass] { chooseDigests(pass); });
        }
      });
}

bool Analyser::step(Pass& pass, bool digests) {
  DD_DCHECK(scheduler_->isCurrent());
  if (stopping_) return false;
  const std::size_t k = pass.next++;
  if (k >= pass.todo.size()) return false;
  const PendingFile& file = pass.visible[pass.todo[k]];
  std::optional<platform::AnalysisRecord> record;
  if (digests) {
    // `known` is only read while digests are taken: it was filled before they started.
    auto found = pass.known.find(file.fingerprint.key);
    if (found == pass.known.end()) return true;
    std::optional<std::string> digest = source_->contentDigest(file.asset);
    const std::optional<platform::FileFingerprint> after = source_->fingerprint(file.asset);
    if (!digest || !after || after->key != file.fingerprint.key) return true;
    record = found->second;
    record->digest = std::move(digest);
  } else {
    record = analyseFile(*source_, file.asset, file.fingerprint);
    if (!record) return true;
    // A decode the stop cut short says nothing of the file: kept, it would stand for an
    // unreadable file and never be tried again.
    if (!record->hash && stopping_) return false;
    ++analysed_;
  }
  {
    base::MutexLock lock(pass.batchMutex);
    pass.batch.push_back(std::move(*record));
  }
  if (std::vector<platform::AnalysisRecord> full = pass.takeBatch(kSaveBatch); !full.empty()) {
    store_->save(full);
  }
  return true;
}

void Analyser::chooseDigests(const std::shared_ptr<Pass>& pass) {
  if (stopping_) {
    finish();
    return;
  }
  pass->known.clear();
  for (platform::AnalysisRecord& record : store_->loadAll()) {
    std::string key = record.key;
    pass->known.emplace(std::move(key), std::move(record));
  }
  // Files are the same bytes only if their sizes agree; sizes are counted once per file, so
  // two assets of one file (there are none in a folder library) would not call for a digest.
  std::unordered_map<std::int64_t, std::size_t> filesOfSize;
  std::unordered_map<std::string, std::size_t> byKey;  // its first place in `visible`
  for (std::size_t i = 0; i < pass->visible.size(); ++i) {
    const PendingFile& file = pass->visible[i];
    if (byKey.emplace(file.fingerprint.key, i).second) ++filesOfSize[file.fingerprint.size];
  }
  pass->todo.clear();
  for (const auto& [key, place] : byKey) {
    auto found = pass->known.find(key);
    if (found == pass->known.end() || found->second.digest) continue;
    if (filesOfSize[pass->visible[place].fingerprint.size] < 2) continue;
    pass->todo.push_back(place);
  }
  runDrains(pass, true);
}

void Analyser::finish() {
  DD_DCHECK(coordinator_->isCurrent());
  {
    base::MutexLock lock(mutex_);
    running_ = false;
    lastEnded_ = std::chrono::steady_clock::now();
  }
  idle_.notify_all();
}

}  // namespace dd::similarity
