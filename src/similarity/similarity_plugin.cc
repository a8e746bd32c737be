/*
 * Answers the web layer's questions about analysed photos and videos. The analyser fills the store
 * in the background, and status starts passes and reports their progress. Grouping and blur
 * queries read their options on the calling thread, then run one at a time on a serial queue,
 * where they walk the library page by page and join each asset to its stored record by fingerprint
 * key. They see just what has been analysed so far. One stop source, raised by the destructor or
 * the program's stop, cuts groupings short.
 */
#include "similarity/similarity_plugin.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/application_identifier.h"
#include "dispatch/foreground_work.h"
#include "dispatch/process_stop.h"
#include "library/asset_identity.h"
#include "similarity/grouping.h"

namespace dd::similarity {
namespace {

using bridge::Json;

// How many assets are looked up in the store at once.
constexpr std::size_t kPage = 512;

// The visible photos and videos (images only with `imagesOnly`) whose current file has a
// record, oldest first, each given to `visit` with its record. Walked a page at a time with one
// keyed lookup in the store per page, so that neither every record nor every asset is held.
void forEachAnalysed(
    platform::PhotoLibrary& library, platform::AnalysisSource& source,
    platform::AnalysisStore& store, bool imagesOnly,
    const std::function<void(const platform::Asset&, const platform::AnalysisRecord&)>& visit) {
  if (!accessGranted(library)) return;
  platform::FetchOptions options;
  options.sortDescriptors = {{platform::SortKey::kCreationDate, true}};
  options.mediaTypes =
      imagesOnly ? std::vector<int>{platform::media_type::kImage}
                 : std::vector<int>{platform::media_type::kImage, platform::media_type::kVideo};
  platform::AssetFetchResultPtr assets = library.fetchAssets(options);
  if (!assets) return;
  std::vector<platform::Asset> page;
  std::vector<std::string> keys;
  // Joins by key, so records may come back in any order and assets without one are passed over.
  // The map's keys and pointers refer into `records`, which has to live until the last visit; a
  // visitor must copy what it wants to keep.
  auto visitPage = [&] {
    const std::vector<platform::AnalysisRecord> records = store.load(keys);
    std::unordered_map<std::string_view, const platform::AnalysisRecord*> byKey;
    for (const platform::AnalysisRecord& record : records) byKey.emplace(record.key, &record);
    for (std::size_t i = 0; i < page.size(); ++i) {
      auto found = byKey.find(keys[i]);
      if (found != byKey.end()) visit(page[i], *found->second);
    }
    page.clear();
    keys.clear();
  };
  assets->enumerateObjects([&](const platform::Asset& asset, std::size_t) {
    std::optional<platform::FileFingerprint> print = source.fingerprint(asset);
    if (!print) return;
    // Both lists grow together after the fingerprint check, so that page[i] and keys[i] belong to
    // the same asset.
    page.push_back(asset);
    keys.push_back(std::move(print->key));
    if (page.size() == kPage) visitPage();
  });
  // Handles the last, partly filled page: 1,100 fingerprinted assets are visited as 512, 512 and
  // 76.
  visitPage();
}

// NaN stands for an asset without any date. It compares unequal even to itself, so test for it
// with std::isnan.
double timeOf(const platform::Asset& asset) {
  if (asset.creationDate) return *asset.creationDate;
  if (asset.modificationDate) return *asset.modificationDate;
  return std::nan("");
}

// {"groups": [...]} as SimilarityPlugin::groups gives it; {"groups": []} when stopped first.
// The grouping needs every analysed file at once: each is held as its candidate beside its
// identifier, nothing more.
Json groupsAnswer(platform::PhotoLibrary& library, platform::AnalysisSource& source,
                  platform::AnalysisStore& store, const GroupRules& rules,
                  const std::stop_token& stop) {
  // The two vectors run in parallel: the indexes that findGroups and bestOf return are valid for
  // both, so each visit must append to both.
  std::vector<Candidate> candidates;
  std::vector<std::string> identifiers;
  forEachAnalysed(library, source, store, false,
                  [&](const platform::Asset& asset, const platform::AnalysisRecord& record) {
                    Candidate c;
                    c.hash = record.hash;
                    c.digest = record.digest;
                    c.miniature = record.miniature;
                    c.time = timeOf(asset);
                    c.sharpness = record.sharpness;
                    c.pixels = asset.pixelWidth * asset.pixelHeight;
                    c.bytes = record.size;
                    c.video = asset.mediaType == platform::media_type::kVideo;
                    c.frameHashes = record.frameHashes;
                    c.durationSeconds = record.durationSeconds;
                    candidates.push_back(std::move(c));
                    identifiers.push_back(asset.localIdentifier);
                  });
  Json groups = Json::array();
  for (const std::vector<std::size_t>& group : findGroups(candidates, rules, stop)) {
    Json uris = Json::array();
    std::size_t videos = 0;
    for (std::size_t i : group) {
      uris.push_back(library::uriForLocalIdentifier(identifiers[i]));
      if (candidates[i].video) ++videos;
    }
    // An index into the candidates, not a position within the group.
    const std::size_t best = bestOf(group, candidates);
    groups.push_back(Json{{"uris", std::move(uris)},
                          {"best", library::uriForLocalIdentifier(identifiers[best])},
                          {"videos", videos}});
  }
  return Json{{"groups", std::move(groups)}};
}

Json blurryAnswer(platform::PhotoLibrary& library, platform::AnalysisSource& source,
                  platform::AnalysisStore& store, double below) {
  struct Blurred {
    std::string localIdentifier;
    double sharpness = 0;
  };
  std::vector<Blurred> blurred;
  forEachAnalysed(library, source, store, true,
                  [&](const platform::Asset& asset, const platform::AnalysisRecord& record) {
                    // A record whose hash tests false is left out whatever its sharpness. The
                    // limit itself is excluded: with 100, a score of 99.9 is listed and 100 is
                    // not. A NaN score fails the test too, which the sort below relies on for a
                    // consistent order.
                    if (record.hash && record.sharpness < below) {
                      blurred.push_back({asset.localIdentifier, record.sharpness});
                    }
                  });
  // Stable, so photos with equal scores stay oldest first, as they were visited.
  std::stable_sort(blurred.begin(), blurred.end(),
                   [](const Blurred& a, const Blurred& b) { return a.sharpness < b.sharpness; });
  Json items = Json::array();
  for (const Blurred& item : blurred) {
    items.push_back(Json{{"uri", library::uriForLocalIdentifier(item.localIdentifier)},
                         {"score", item.sharpness}});
  }
  return Json{{"items", std::move(items)}};
}

}  // namespace

// Members are built in the order the class declares them. `stop_` must be declared before
// `onProcessStop_`, because a stop callback runs at once, inside this constructor, when the
// program's stop has already been requested. The analyser reads the members `services_` and
// `analysis_`, since the parameters have been moved from.
SimilarityPlugin::SimilarityPlugin(platform::Services services, platform::AnalysisServices analysis,
                                   std::size_t workers,
                                   std::chrono::steady_clock::duration rescanAfter)
    : services_(std::move(services)),
      analysis_(std::move(analysis)),
      rescanAfter_(rescanAfter),
      analyser_(std::make_unique<Analyser>(services_.photoLibrary, analysis_.source,
                                           analysis_.store, workers)),
      queryQueue_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".similar"),
                                                          dispatch::Priority::kUserInitiated)),
      methods_(makeMethodTable()),
      onProcessStop_(dispatch::processStopToken(), [this] { stop_.request_stop(); }) {
  analyser_->startPass();
}

SimilarityPlugin::~SimilarityPlugin() {
  // A grouping under way ends at its next check, and its call gets an empty answer.
  stop_.request_stop();
  // Grouping tasks that have not begun yet see the request and answer with no groups; blurry tasks
  // carry no stop token and still give their full answer.
  queryQueue_.reset();
  analyser_.reset();
}

// Adapts each member function to a handler that captures `this`, so a copy of the table must not
// be called after the plugin is gone. It runs while `methods_` is being initialised, before
// `stop_` exists, and therefore must not use later members.
std::vector<bridge::MethodDescriptor> SimilarityPlugin::makeMethodTable() {
  auto entry = [this](std::string name, void (SimilarityPlugin::*method)(const bridge::CallPtr&)) {
    return bridge::MethodDescriptor{
        std::move(name), bridge::kReturnPromise,
        [this, method](const bridge::CallPtr& call) { (this->*method)(call); }};
  };
  return {entry("status", &SimilarityPlugin::status), entry("groups", &SimilarityPlugin::groups),
          entry("blurry", &SimilarityPlugin::blurry)};
}

void SimilarityPlugin::status(const bridge::CallPtr& call) {
  if (!services_.photoLibrary || !accessGranted(*services_.photoLibrary)) {
    call->resolve(Json{{"analysed", 0}, {"total", 0}, {"running", false}});
    return;
  }
  // Asked before the progress is read, so that the answer can already show a pass this call
  // started.
  analyser_->startPass(rescanAfter_);
  const AnalysisProgress progress = analyser_->progress();
  call->resolve(Json{
      {"analysed", progress.analysed}, {"total", progress.total}, {"running", progress.running}});
}

void SimilarityPlugin::groups(const bridge::CallPtr& call) {
  GroupRules rules;
  // Anything but "similar", a misspelling included, means duplicates. The kind is settled first
  // because the default distance depends on it.
  rules.kind = call->optionText("kind") == "similar" ? GroupKind::kSimilar : GroupKind::kDuplicates;
  rules.distance =
      rules.kind == GroupKind::kSimilar ? kDefaultSimilarDistance : kDefaultDuplicateDistance;
  if (const std::optional<double> distance = call->optionDouble("distance");
      distance && std::isfinite(*distance)) {
    // Clamped while still a double, since converting a value out of int's range is undefined. 7.9
    // becomes 7, -3 becomes 0, and a huge number becomes kMaximumDistance.
    rules.distance = static_cast<int>(
        std::clamp(std::floor(*distance), 0.0, static_cast<double>(kMaximumDistance)));
  }
  // The task captures copies and not `this`, so it touches no member of the plugin while the
  // destructor runs. Options are already read; the call is used here just to resolve it.
  queryQueue_->post([library = services_.photoLibrary, analysis = analysis_, call, rules,
                     stop = stop_.get_token()] {
    const dispatch::ForegroundScope foreground;
    if (!library || !analysis.source || !analysis.store || stop.stop_requested()) {
      call->resolve(Json{{"groups", Json::array()}});
      return;
    }
    call->resolve(groupsAnswer(*library, *analysis.source, *analysis.store, rules, stop));
  });
}

void SimilarityPlugin::blurry(const bridge::CallPtr& call) {
  double below = kDefaultBlurThreshold;
  // NaN is ignored because no score compares below it, which would give an empty list. Infinity is
  // accepted and lists every photo with a hash and a finite score.
  if (const std::optional<double> value = call->optionDouble("below");
      value && !std::isnan(*value)) {
    below = *value;
  }
  queryQueue_->post([library = services_.photoLibrary, analysis = analysis_, call, below] {
    const dispatch::ForegroundScope foreground;
    if (!library || !analysis.source || !analysis.store) {
      call->resolve(Json{{"items", Json::array()}});
      return;
    }
    call->resolve(blurryAnswer(*library, *analysis.source, *analysis.store, below));
  });
}

void SimilarityPlugin::waitUntilIdleForTesting() {
  analyser_->waitUntilIdleForTesting();
  queryQueue_->waitUntilIdleForTesting();
}

}  // namespace dd::similarity
