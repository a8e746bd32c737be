#include "similarity/analyser.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <tuple>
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

// How many assets the listing looks up in the store at once: one keyed lookup per page, not
// every record of the library held at once.
constexpr std::size_t kListingPage = 512;

// A file the pass works on: only what the analysis and the digest ask of the asset (its
// identifier and media type) beside its fingerprint, not a whole asset. The identifier and the
// key share one allocation: on a first pass over a large library every file is one of these.
class PendingFile {
 public:
  PendingFile(const platform::Asset& asset, const platform::FileFingerprint& print)
      : text_(asset.localIdentifier + print.key),
        split_(static_cast<std::uint32_t>(asset.localIdentifier.size())),
        mediaType_(asset.mediaType),
        size_(print.size) {}

  std::string_view key() const { return std::string_view(text_).substr(split_); }
  // The asset as the analysis source asks for it.
  platform::Asset asset() const {
    platform::Asset asset;
    asset.localIdentifier = text_.substr(0, split_);
    asset.mediaType = mediaType_;
    return asset;
  }
  platform::FileFingerprint fingerprint() const { return {std::string(key()), size_}; }
  std::int64_t size() const { return size_; }

 private:
  std::string text_;
  std::uint32_t split_;
  int mediaType_;
  std::int64_t size_;
};

// A file the listing saw, as the choice of digests needs it: its key and size.
struct SeenFile {
  std::uint64_t keyHash = 0;
  std::int64_t size = 0;
  std::uint32_t place = 0;  // its position in the fetch
  // Whether its record, as the listing found it, already had a digest.
  bool hasDigest = false;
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
  // Held through the pass: the digests are taken from the same fetch the listing walked.
  platform::AssetFetchResultPtr assets;
  // Every file seen, compactly; the grouping of sizes needs them all.
  std::vector<SeenFile> seen;
  // The files to analyse, then those to digest.
  std::vector<PendingFile> todo;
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
  platform::FetchOptions options;
  options.mediaTypes = std::vector<int>{platform::media_type::kImage, platform::media_type::kVideo};
  pass->assets = library_->fetchAssets(options);
  if (pass->assets) {
    // Shown while the files are looked at; the exact figures follow once they are.
    total_ = static_cast<std::int64_t>(pass->assets->count());
    // Room for every asset at once rather than growing by doubling, which would hold both
    // copies for a while: the pages a pass leaves unused are never touched.
    pass->seen.reserve(pass->assets->count());
    pass->todo.reserve(pass->assets->count());
    std::vector<PendingFile> page;
    std::vector<std::size_t> places;
    auto sortPage = [&] {
      std::vector<std::string> keys;
      keys.reserve(page.size());
      for (const PendingFile& file : page) keys.emplace_back(file.key());
      std::unordered_map<std::string_view, const platform::AnalysisRecord*> byKey;
      const std::vector<platform::AnalysisRecord> records = store_->load(keys);
      for (const platform::AnalysisRecord& record : records) byKey.emplace(record.key, &record);
      for (std::size_t i = 0; i < page.size(); ++i) {
        PendingFile& file = page[i];
        auto known = byKey.find(file.key());
        const platform::AnalysisRecord* record = known == byKey.end() ? nullptr : known->second;
        pass->seen.push_back({std::hash<std::string_view>{}(file.key()), file.size(),
                              static_cast<std::uint32_t>(places[i]), record && record->digest});
        if (!record || !recordIsCurrent(*record, file.asset())) {
          pass->todo.push_back(std::move(file));
        }
      }
      page.clear();
      places.clear();
    };
    pass->assets->enumerateObjects([&](const platform::Asset& asset, std::size_t place) {
      if (stopping_) return;
      std::optional<platform::FileFingerprint> print = source_->fingerprint(asset);
      if (!print) return;
      page.emplace_back(asset, *print);
      places.push_back(place);
      if (page.size() == kListingPage) sortPage();
    });
    sortPage();
  }
  total_ = static_cast<std::int64_t>(pass->seen.size());
  analysed_ = static_cast<std::int64_t>(pass->seen.size() - pass->todo.size());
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
  const PendingFile& file = pass.todo[k];
  std::optional<platform::AnalysisRecord> record;
  if (digests) {
    std::vector<platform::AnalysisRecord> found = store_->load({std::string(file.key())});
    if (found.empty() || found.front().digest) return true;
    const platform::Asset asset = file.asset();
    std::optional<std::string> digest = source_->contentDigest(asset);
    const std::optional<platform::FileFingerprint> after = source_->fingerprint(asset);
    if (!digest || !after || after->key != file.key()) return true;
    record = std::move(found.front());
    record->digest = std::move(digest);
  } else {
    record = analyseFile(*source_, file.asset(), file.fingerprint());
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
  // Files are the same bytes only if their sizes agree; sizes are counted once per file, so
  // two assets of one file (there are none in a folder library) would not call for a digest.
  // Sorted by size and key, each file's first asset comes first among its own.
  std::vector<SeenFile>& seen = pass->seen;
  std::sort(seen.begin(), seen.end(), [](const SeenFile& a, const SeenFile& b) {
    return std::tie(a.size, a.keyHash, a.place) < std::tie(b.size, b.keyHash, b.place);
  });
  // The places to digest: a file of a shared size whose record had no digest when listed (one
  // analysed since has none yet; the step looks its record up again before digesting).
  std::vector<std::uint32_t> places;
  for (std::size_t i = 0; i < seen.size();) {
    std::size_t end = i;
    std::size_t files = 0;
    while (end < seen.size() && seen[end].size == seen[i].size) {
      if (end == i || seen[end].keyHash != seen[end - 1].keyHash) ++files;
      ++end;
    }
    for (std::size_t j = i; files >= 2 && j < end; ++j) {
      const bool first = j == i || seen[j].keyHash != seen[j - 1].keyHash;
      if (first && !seen[j].hasDigest) places.push_back(seen[j].place);
    }
    i = end;
  }
  std::vector<SeenFile>().swap(seen);
  std::sort(places.begin(), places.end());
  std::vector<PendingFile>().swap(pass->todo);
  if (!places.empty() && pass->assets) {
    std::size_t next = 0;
    pass->assets->enumerateObjects([&](const platform::Asset& asset, std::size_t place) {
      if (stopping_) return;
      while (next < places.size() && places[next] < place) ++next;
      if (next == places.size() || places[next] != place) return;
      std::optional<platform::FileFingerprint> print = source_->fingerprint(asset);
      if (print) pass->todo.emplace_back(asset, *print);
    });
  }
  pass->assets.reset();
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
