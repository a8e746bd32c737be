#include "playback/renditions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/random.h"
#include "library/asset_identity.h"
#include "media/media_files.h"
#include "playback/playable_mode.h"
#include "storage/folders.h"

namespace dd::playback {
namespace {

namespace fs = std::filesystem;
using bridge::Json;

// Finished outcomes kept for progress questions; older ones are forgotten, and progress then
// tells a rendition on disk from none by looking.
constexpr std::size_t kOutcomesKept = 256;

void answerNothing(const bridge::CallPtr& call) { call->resolve(Json{{"path", ""}}); }

std::optional<std::int64_t> readMaxHeight(const bridge::CallPtr& call) {
  const std::optional<double> given = call->optionDouble("maxHeight");
  if (!given || !std::isfinite(*given)) return kDefaultMaxHeight;
  // Above any real picture; keeps the arithmetic far from overflow.
  constexpr double kLargest = 1 << 16;
  return static_cast<std::int64_t>(
      std::clamp(std::floor(*given), static_cast<double>(kSmallestMaxHeight), kLargest));
}

// Which of the asset's files is played.
enum class Played {
  kMainVideo,    // the video that stands for a video asset
  kPairedVideo,  // the motion of a Live Photo or motion photo: full-size paired, else paired
};

struct Request {
  std::string identifier;
  std::int64_t maxHeight = kDefaultMaxHeight;
  Played played = Played::kMainVideo;
  // Answered as soon as the rendition's first seconds can play, with whether it is whole.
  bool progressive = false;
};

// Nothing for a call without a URI, or naming a resource other than kPairedVideoOption: a
// name this side does not know is answered as an asset without such a video, not guessed at.
// A null resource is no resource, as JavaScript leaves an option unset.
std::optional<Request> readRequest(const bridge::CallPtr& call) {
  const std::optional<std::string> uri = call->optionText("uri");
  if (!uri || uri->empty()) return std::nullopt;
  Request request{library::localIdentifierFromUri(*uri), *readMaxHeight(call)};
  request.progressive = call->optionBool("progressive").value_or(false);
  const Json& options = call->optionMap();
  if (auto resource = options.find("resource"); resource != options.end() && !resource->is_null()) {
    if (call->optionText("resource") != kPairedVideoOption) return std::nullopt;
    request.played = Played::kPairedVideo;
  }
  return request;
}

// A video asset with its file, and the name its renditions share: a new file or an edit
// (another size or time) gives new names, so a stale rendition is never answered.
struct Source {
  platform::AssetResource resource;
  std::string key;
};

// The full-size paired video (the clip of an edit) before the paired one, as the edited
// still stands before the original.
std::optional<platform::AssetResource> pairedResource(platform::PhotoLibrary& photos,
                                                      const platform::Asset& asset) {
  std::vector<platform::AssetResource> resources = photos.assetResources(asset);
  for (int wanted :
       {platform::resource_type::kFullSizePairedVideo, platform::resource_type::kPairedVideo}) {
    auto found = std::find_if(resources.begin(), resources.end(),
                              [wanted](const auto& r) { return r.type == wanted; });
    if (found != resources.end()) return std::move(*found);
  }
  return std::nullopt;
}

std::optional<Source> findSource(platform::PhotoLibrary& photos, const Request& request) {
  const std::optional<platform::Asset> asset =
      library::fetchAssetByIdentifier(photos, request.identifier);
  if (!asset) return std::nullopt;
  std::optional<platform::AssetResource> resource;
  if (request.played == Played::kPairedVideo) {
    // A Live Photo is an image; its clip is found whatever the asset's media type.
    resource = pairedResource(photos, *asset);
  } else if (asset->mediaType == platform::media_type::kVideo) {
    resource = library::primaryResource(photos, *asset);
  }
  if (!resource) return std::nullopt;
  const std::string size = resource->fileSize ? std::to_string(*resource->fileSize) : "?";
  const std::string modified =
      asset->modificationDate ? std::to_string(std::llround(*asset->modificationDate * 1000)) : "?";
  std::string named =
      request.identifier + "\n" + std::to_string(request.maxHeight) + "\n" + size + "\n" + modified;
  // The main video's names stay as they were, so renditions made before remain found; a clip
  // gets names of its own, which also tell the paired from the full-size paired one.
  if (request.played == Played::kPairedVideo) {
    named += "\npaired " + std::to_string(resource->type);
  }
  return Source{std::move(*resource), storage::sha256Hex(named)};
}

fs::path renditionPath(const fs::path& folder, const std::string& key, PlayableMode mode) {
  return folder / (key + "-" + modeName(mode) + ".mp4");
}

// The name convert() gives a rendition while it is written: an upper-case version 4 UUID and
// ".tmp". Only such names are taken for leftovers; anything else in the folder is not ours.
bool isTemporaryName(const std::string& name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  if (name.size() != kUuidLength + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (std::size_t i = 0; i < kUuidLength; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The name a rendition has while it is written as it grows: a version 4 UUID, as for the
// temporary names, and ".growing.mp4".
bool isGrowingName(const std::string& name) {
  constexpr std::string_view kSuffix = ".growing.mp4";
  if (!name.ends_with(kSuffix)) return false;
  return isTemporaryName(name.substr(0, name.size() - kSuffix.size()) + ".tmp");
}

// {"path", "mode"}, and "complete" for a call that asked for the first seconds; {"path": ""}
// when there is nothing to play.
Json pathAnswer(const std::string& path, PlayableMode mode, std::optional<bool> complete) {
  if (path.empty()) return Json{{"path", ""}};
  Json answer{{"path", path}, {"mode", modeName(mode)}};
  if (complete) answer["complete"] = *complete;
  return answer;
}

std::optional<bool> completeIf(bool progressive) {
  return progressive ? std::optional<bool>(true) : std::nullopt;
}

}  // namespace

struct Renditions::State {
  State(platform::Services services, RenditionQueues queues, std::uintmax_t budgetBytes)
      : services(std::move(services)), queues(queues), budgetBytes(budgetBytes) {}

  // Set before any job is posted; read-only afterwards.
  platform::Services services;
  RenditionQueues queues;
  std::uintmax_t budgetBytes;
  std::unique_ptr<media::MediaFiles> originals;
  std::atomic<bool> stopping{false};

  enum class Phase { kQueued, kWorking };
  struct Waiter {
    bridge::CallPtr call;
    bool progressive = false;  // answered as soon as the growing file plays
  };
  struct Job {
    PlayableMode mode = PlayableMode::kTranscode;
    Phase phase = Phase::kQueued;
    double fraction = 0;
    std::vector<Waiter> waiting;
    // The file written as it grows, when a progressive call started the job; empty otherwise.
    std::string growing;
    double written = 0;     // seconds of it whole on disk
    bool playable = false;  // its first fragment is
  };
  struct Outcome {
    bool ready = false;
    double written = 0;
  };

  // Guards everything below, and the playable folder's renames and deletions.
  base::Mutex mutex;
  std::map<std::string, Job> jobs GUARDED_BY(mutex);  // by key
  std::map<std::string, Outcome> outcomes GUARDED_BY(mutex);
  std::deque<std::string> outcomeOrder GUARDED_BY(mutex);
  std::set<std::string> writing GUARDED_BY(mutex);  // temporary file names in the folder
  // The last kRenditionsInUse file names answered.
  std::deque<std::string> answered GUARDED_BY(mutex);
  // Growing files whose rendition is whole now, newest last: a page may still be reading
  // them, so the last kGrowingKept stay; older ones are removed.
  std::deque<std::string> grown GUARDED_BY(mutex);

  fs::path folder() const { return storage::playableCacheDir(*services.environment); }

  void rememberOutcome(const std::string& key, bool ready, double written = 0) REQUIRES(mutex) {
    if (outcomes.emplace(key, Outcome{ready, written}).second) {
      outcomeOrder.push_back(key);
    } else {
      outcomes[key] = Outcome{ready, written};
    }
    while (outcomeOrder.size() > kOutcomesKept) {
      outcomes.erase(outcomeOrder.front());
      outcomeOrder.pop_front();
    }
  }

  void markAnswered(const fs::path& file) REQUIRES(mutex) {
    const std::string name = file.filename().string();
    answered.erase(std::remove(answered.begin(), answered.end(), name), answered.end());
    answered.push_back(name);
    while (answered.size() > kRenditionsInUse) answered.pop_front();
  }

  // Answers every call waiting for `key` and forgets the job.
  void noteServed(const fs::path& file, const std::string& identifier) const {
    if (services.servedFiles) services.servedFiles->note(file, identifier);
  }

  void finish(const std::string& key, const std::string& path, PlayableMode mode) {
    std::vector<Waiter> waiting;
    {
      base::MutexLock lock(mutex);
      auto job = jobs.find(key);
      if (job == jobs.end()) return;
      waiting = std::move(job->second.waiting);
      rememberOutcome(key, !path.empty(), job->second.written);
      jobs.erase(job);
    }
    for (const Waiter& waiter : waiting) {
      waiter.call->resolve(pathAnswer(path, mode, completeIf(waiter.progressive)));
    }
  }

  // The growing file of `key` holds `seconds` now: the calls waiting for its first seconds
  // get it.
  void grew(const std::string& key, double seconds) {
    std::vector<Waiter> early;
    Json answer;
    {
      base::MutexLock lock(mutex);
      auto job = jobs.find(key);
      if (job == jobs.end()) return;
      job->second.written = seconds;
      if (job->second.playable || seconds <= 0) return;
      job->second.playable = true;
      std::vector<Waiter>& waiting = job->second.waiting;
      auto late = std::stable_partition(waiting.begin(), waiting.end(),
                                        [](const Waiter& waiter) { return waiter.progressive; });
      early.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(late));
      waiting.erase(waiting.begin(), late);
      answer = pathAnswer(job->second.growing, job->second.mode, false);
    }
    for (const Waiter& waiter : early) waiter.call->resolve(answer);
  }

  // Keeps the growing file of a rendition just made whole while a page may still read it,
  // and removes the ones grown before the last kGrowingKept.
  void keepGrown(const fs::path& file) REQUIRES(mutex) {
    grown.push_back(file.filename().string());
    while (grown.size() > kGrowingKept) {
      std::error_code ignored;
      fs::remove(file.parent_path() / grown.front(), ignored);
      grown.pop_front();
    }
  }

  // Oldest first, until the folder fits the budget; files being written and the renditions
  // answered last stay. Failures are ignored: pruning only keeps the folder small.
  void prune(const fs::path& where) {
    struct Entry {
      fs::path path;
      fs::file_time_type modified;
      std::uintmax_t size;
    };
    base::MutexLock lock(mutex);
    std::vector<Entry> entries;
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
      std::error_code unreadable;
      if (!it->is_regular_file(unreadable)) continue;
      const std::uintmax_t size = it->file_size(unreadable);
      if (unreadable) continue;
      fs::file_time_type modified = it->last_write_time(unreadable);
      if (unreadable) modified = fs::file_time_type::min();
      entries.push_back({it->path(), modified, size});
      total += size;
    }
    if (total <= budgetBytes) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const Entry& entry : entries) {
      if (total <= budgetBytes) break;
      const std::string name = entry.path.filename().string();
      if (writing.count(name) > 0 ||
          std::find(answered.begin(), answered.end(), name) != answered.end() ||
          std::find(grown.begin(), grown.end(), name) != grown.end()) {
        continue;
      }
      std::error_code ignored;
      if (fs::remove(entry.path, ignored)) {
        total -= entry.size;
        if (services.cacheKeeper) services.cacheKeeper->noteRemoved(entry.path);
      }
    }
  }

  // Removes the temporary files a killed process left behind; those this one is writing stay.
  // Failures are ignored: the budget's pruning takes what remains.
  void removeLeftovers(const fs::path& where) {
    base::MutexLock lock(mutex);
    std::vector<fs::path> leftovers;
    std::error_code error;
    for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      std::error_code unreadable;
      // A growing file of a killed run is no rendition either: it was never made whole.
      if ((!isTemporaryName(name) && !isGrowingName(name)) || writing.count(name) > 0) continue;
      if (it->is_regular_file(unreadable)) leftovers.push_back(it->path());
    }
    for (const fs::path& leftover : leftovers) {
      std::error_code ignored;
      fs::remove(leftover, ignored);
    }
  }

  static void lookup(const std::shared_ptr<State>& state, const bridge::CallPtr& call,
                     const Request& request) {
    const std::optional<Source> source = findSource(*state->services.photoLibrary, request);
    if (!source || state->stopping) return answerNothing(call);
    const fs::path where = state->folder();
    std::optional<Json> made;
    {
      base::MutexLock lock(state->mutex);
      if (auto job = state->jobs.find(source->key); job != state->jobs.end()) {
        if (request.progressive && job->second.playable) {
          made = pathAnswer(job->second.growing, job->second.mode, false);
        } else {
          job->second.waiting.push_back({call, request.progressive});
          return;
        }
      }
      for (PlayableMode mode : {PlayableMode::kRemux, PlayableMode::kTranscode}) {
        if (made) break;
        const fs::path file = renditionPath(where, source->key, mode);
        // Before the test: the shared cache keeper either removed the file already or keeps it.
        platform::noteCacheAnswered(state->services.cacheKeeper, file);
        std::error_code missing;
        if (!fs::is_regular_file(file, missing)) continue;
        // Used now, so pruning takes it last.
        fs::last_write_time(file, fs::file_time_type::clock::now(), missing);
        state->markAnswered(file);
        state->noteServed(file, source->resource.assetLocalIdentifier);
        made = pathAnswer(file.string(), mode, completeIf(request.progressive));
      }
    }
    if (made) return call->resolve(std::move(*made));
    const std::optional<platform::VideoFacts> facts =
        state->services.videoConverter->inspect(source->resource);
    if (!facts) {
      {
        base::MutexLock lock(state->mutex);
        state->rememberOutcome(source->key, false);
      }
      return answerNothing(call);
    }
    // The original is handed out through the first plugin's media copy, which copies the
    // asset's main file: a clip, perhaps held inside its still, goes through the converter.
    const PlayableMode mode = request.played == Played::kPairedVideo
                                  ? convertedModeFor(*facts, request.maxHeight)
                                  : playableModeFor(*facts, request.maxHeight);
    {
      base::MutexLock lock(state->mutex);
      Job& job = state->jobs[source->key];
      job.mode = mode;
      job.waiting.push_back({call, request.progressive});
    }
    switch (mode) {
      case PlayableMode::kOriginal:
        return startOriginal(state, request, source->key);
      case PlayableMode::kRemux:
        state->queues.remux.post([state, source = *source, mode, grows = request.progressive] {
          convert(state, source, mode, 0, grows);
        });
        return;
      case PlayableMode::kTranscode:
        state->queues.transcode.post(
            [state, source = *source, mode, height = request.maxHeight,
             grows = request.progressive] { convert(state, source, mode, height, grows); });
        return;
    }
  }

  // A source the browser plays as it is gets the media preview the first plugin would give.
  static void startOriginal(const std::shared_ptr<State>& state, const Request& request,
                            const std::string& key) {
    {
      base::MutexLock lock(state->mutex);
      state->jobs[key].phase = Phase::kWorking;
    }
    auto relay = bridge::makeCall(
        "mediaUrl", Json{{"uri", request.identifier}}, [state, key](std::optional<Json> result) {
          std::string path;
          if (result && result->is_object() && result->value("path", Json()).is_string()) {
            path = (*result)["path"].get<std::string>();
          }
          state->finish(key, path, PlayableMode::kOriginal);
        });
    state->originals->mediaUrl(relay);
  }

  // `grows`: the rendition is also written as it grows, for the calls that want its first
  // seconds; it keeps the name it grew under, and the whole rendition gets its usual name.
  static void convert(const std::shared_ptr<State>& state, const Source& source, PlayableMode mode,
                      std::int64_t maxHeight, bool grows) {
    const fs::path where = state->folder();
    const std::string uuid = base::randomUuid();
    const std::string temporaryName = uuid + ".tmp";
    const fs::path temporary = where / temporaryName;
    const std::string growingName = grows ? uuid + ".growing.mp4" : std::string();
    const fs::path growing = grows ? where / growingName : fs::path();
    {
      base::MutexLock lock(state->mutex);
      Job& job = state->jobs[source.key];
      job.phase = Phase::kWorking;
      job.growing = growing.string();
      state->writing.insert(temporaryName);
      if (grows) state->writing.insert(growingName);
    }
    if (grows) state->noteServed(growing, source.resource.assetLocalIdentifier);
    platform::ConversionRequest request;
    request.kind = mode == PlayableMode::kRemux ? platform::ConversionKind::kRemux
                                                : platform::ConversionKind::kTranscode;
    request.maxHeight = maxHeight;
    const fs::path made = renditionPath(where, source.key, mode);
    // Until the rendition is in place and answered, or given up.
    const platform::CacheWriting writing(state->services.cacheKeeper, made);
    // The growing file a page plays from is being written for as long as the conversion runs.
    std::optional<platform::CacheWriting> growingWriting;
    if (grows) growingWriting.emplace(state->services.cacheKeeper, growing);
    request.growing = growing;
    if (grows) {
      request.written = [&state, &source](double seconds) { state->grew(source.key, seconds); };
    }
    const bool converted =
        !state->stopping &&
        state->services.videoConverter->convert(
            source.resource, request, temporary, [&state, &source](double fraction) {
              base::MutexLock lock(state->mutex);
              if (auto job = state->jobs.find(source.key); job != state->jobs.end()) {
                job->second.fraction = fraction;
              }
              return !state->stopping.load();
            });
    bool placed = false;
    {
      base::MutexLock lock(state->mutex);
      std::error_code failure;
      if (converted) {
        // A rendition of a private video is as private as every other file of ours, whatever
        // converter made it.
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, failure);
        if (!failure) fs::rename(temporary, made, failure);
        placed = !failure;
      }
      if (!placed) fs::remove(temporary, failure);
      state->writing.erase(temporaryName);
      if (placed) state->markAnswered(made);
      if (grows) {
        state->writing.erase(growingName);
        if (placed) {
          state->keepGrown(growing);
        } else {
          fs::remove(growing, failure);
        }
      }
    }
    if (placed) state->noteServed(made, source.resource.assetLocalIdentifier);
    state->finish(source.key, placed ? made.string() : std::string(), mode);
    if (placed) state->prune(where);
  }
};

Renditions::Renditions(platform::Services services, RenditionQueues queues,
                       std::uintmax_t budgetBytes)
    : state_(std::make_shared<State>(std::move(services), queues, budgetBytes)) {
  state_->originals = std::make_unique<media::MediaFiles>(
      state_->services.photoLibrary, state_->services.resourceManager,
      state_->services.typeRegistry, state_->services.environment, queues.lookup,
      state_->services.servedFiles, state_->services.cacheKeeper);
  // A conversion's file is in `writing` before it exists, so one started first is left alone.
  queues.lookup.post([state = state_] { state->removeLeftovers(state->folder()); });
}

Renditions::~Renditions() { stop(); }

void Renditions::stop() { state_->stopping = true; }

void Renditions::playable(const bridge::CallPtr& call) {
  const std::optional<Request> request = readRequest(call);
  if (!request) return answerNothing(call);
  state_->queues.lookup.post(
      [state = state_, call, request = *request] { State::lookup(state, call, request); });
}

void Renditions::progress(const bridge::CallPtr& call) {
  const std::optional<Request> request = readRequest(call);
  const bool progressive = request && request->progressive;
  auto answer = [&call, progressive](const char* phase, double fraction, double written = 0) {
    Json answered{{"state", phase}, {"fraction", fraction}};
    if (progressive) answered["written"] = written;
    call->resolve(std::move(answered));
  };
  if (!request) return answer("none", 0.0);
  const std::optional<Source> source = findSource(*state_->services.photoLibrary, *request);
  if (!source) return answer("none", 0.0);
  const fs::path where = state_->folder();
  const char* phase = "none";
  double fraction = 0.0;
  double written = 0.0;
  {
    base::MutexLock lock(state_->mutex);
    if (auto job = state_->jobs.find(source->key); job != state_->jobs.end()) {
      phase = job->second.phase == State::Phase::kWorking ? "working" : "queued";
      fraction = job->second.fraction;
      written = job->second.written;
    } else if (std::error_code missing;
               fs::is_regular_file(renditionPath(where, source->key, PlayableMode::kRemux),
                                   missing) ||
               fs::is_regular_file(renditionPath(where, source->key, PlayableMode::kTranscode),
                                   missing)) {
      phase = "ready";
      fraction = 1.0;
    } else if (auto outcome = state_->outcomes.find(source->key);
               outcome != state_->outcomes.end()) {
      phase = outcome->second.ready ? "ready" : "failed";
      fraction = outcome->second.ready ? 1.0 : 0.0;
    }
    if (auto outcome = state_->outcomes.find(source->key);
        std::string_view(phase) == "ready" && outcome != state_->outcomes.end()) {
      written = outcome->second.written;
    }
  }
  answer(phase, fraction, written);
}

}  // namespace dd::playback
