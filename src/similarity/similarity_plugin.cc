#include "similarity/similarity_plugin.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/application_identifier.h"
#include "dispatch/foreground_work.h"
#include "dispatch/process_stop.h"
#include "library/asset_identity.h"
#include "similarity/grouping.h"

namespace dd::similarity {
namespace {

using bridge::Json;

// One visible asset with what the analysis knows of its file as it is now.
struct AnalysedAsset {
  platform::Asset asset;
  platform::AnalysisRecord record;
};

// The visible photos and videos (images only with `imagesOnly`) whose current file has a
// record, oldest first.
std::vector<AnalysedAsset> analysedAssets(platform::PhotoLibrary& library,
                                          platform::AnalysisSource& source,
                                          platform::AnalysisStore& store, bool imagesOnly) {
  std::vector<AnalysedAsset> out;
  if (!accessGranted(library)) return out;
  std::unordered_map<std::string, platform::AnalysisRecord> known;
  for (platform::AnalysisRecord& record : store.loadAll()) {
    std::string key = record.key;
    known.emplace(std::move(key), std::move(record));
  }
  platform::FetchOptions options;
  options.sortDescriptors = {{platform::SortKey::kCreationDate, true}};
  options.mediaTypes =
      imagesOnly ? std::vector<int>{platform::media_type::kImage}
                 : std::vector<int>{platform::media_type::kImage, platform::media_type::kVideo};
  platform::AssetFetchResultPtr assets = library.fetchAssets(options);
  if (!assets) return out;
  assets->enumerateObjects([&](const platform::Asset& asset, std::size_t) {
    std::optional<platform::FileFingerprint> print = source.fingerprint(asset);
    if (!print) return;
    auto found = known.find(print->key);
    if (found == known.end()) return;
    out.push_back({asset, found->second});
  });
  return out;
}

double timeOf(const platform::Asset& asset) {
  if (asset.creationDate) return *asset.creationDate;
  if (asset.modificationDate) return *asset.modificationDate;
  return std::nan("");
}

// {"groups": [...]} as SimilarityPlugin::groups gives it; {"groups": []} when stopped first.
Json groupsAnswer(const std::vector<AnalysedAsset>& assets, const GroupRules& rules,
                  const std::stop_token& stop) {
  std::vector<Candidate> candidates;
  candidates.reserve(assets.size());
  for (const AnalysedAsset& item : assets) {
    Candidate c;
    c.hash = item.record.hash;
    c.digest = item.record.digest;
    c.miniature = item.record.miniature;
    c.time = timeOf(item.asset);
    c.sharpness = item.record.sharpness;
    c.pixels = item.asset.pixelWidth * item.asset.pixelHeight;
    c.bytes = item.record.size;
    c.video = item.asset.mediaType == platform::media_type::kVideo;
    c.frameHashes = item.record.frameHashes;
    c.durationSeconds = item.record.durationSeconds;
    candidates.push_back(std::move(c));
  }
  Json groups = Json::array();
  for (const std::vector<std::size_t>& group : findGroups(candidates, rules, stop)) {
    Json uris = Json::array();
    std::size_t videos = 0;
    for (std::size_t i : group) {
      uris.push_back(library::uriForLocalIdentifier(assets[i].asset.localIdentifier));
      if (candidates[i].video) ++videos;
    }
    const std::size_t best = bestOf(group, candidates);
    groups.push_back(
        Json{{"uris", std::move(uris)},
             {"best", library::uriForLocalIdentifier(assets[best].asset.localIdentifier)},
             {"videos", videos}});
  }
  return Json{{"groups", std::move(groups)}};
}

Json blurryAnswer(const std::vector<AnalysedAsset>& assets, double below) {
  std::vector<const AnalysedAsset*> blurred;
  for (const AnalysedAsset& item : assets) {
    if (item.record.hash && item.record.sharpness < below) blurred.push_back(&item);
  }
  std::stable_sort(blurred.begin(), blurred.end(), [](const auto* a, const auto* b) {
    return a->record.sharpness < b->record.sharpness;
  });
  Json items = Json::array();
  for (const AnalysedAsset* item : blurred) {
    items.push_back(Json{{"uri", library::uriForLocalIdentifier(item->asset.localIdentifier)},
                         {"score", item->record.sharpness}});
  }
  return Json{{"items", std::move(items)}};
}

}  // namespace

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
  queryQueue_.reset();
  analyser_.reset();
}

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
  analyser_->startPass(rescanAfter_);
  const AnalysisProgress progress = analyser_->progress();
  call->resolve(Json{
      {"analysed", progress.analysed}, {"total", progress.total}, {"running", progress.running}});
}

void SimilarityPlugin::groups(const bridge::CallPtr& call) {
  GroupRules rules;
  rules.kind = call->optionText("kind") == "similar" ? GroupKind::kSimilar : GroupKind::kDuplicates;
  rules.distance =
      rules.kind == GroupKind::kSimilar ? kDefaultSimilarDistance : kDefaultDuplicateDistance;
  if (const std::optional<double> distance = call->optionDouble("distance");
      distance && std::isfinite(*distance)) {
    rules.distance = static_cast<int>(
        std::clamp(std::floor(*distance), 0.0, static_cast<double>(kMaximumDistance)));
  }
  queryQueue_->post([library = services_.photoLibrary, analysis = analysis_, call, rules,
                     stop = stop_.get_token()] {
    const dispatch::ForegroundScope foreground;
    if (!library || !analysis.source || !analysis.store || stop.stop_requested()) {
      call->resolve(Json{{"groups", Json::array()}});
      return;
    }
    call->resolve(groupsAnswer(analysedAssets(*library, *analysis.source, *analysis.store, false),
                               rules, stop));
  });
}

void SimilarityPlugin::blurry(const bridge::CallPtr& call) {
  double below = kDefaultBlurThreshold;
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
    call->resolve(
        blurryAnswer(analysedAssets(*library, *analysis.source, *analysis.store, true), below));
  });
}

void SimilarityPlugin::waitUntilIdleForTesting() {
  analyser_->waitUntilIdleForTesting();
  queryQueue_->waitUntilIdleForTesting();
}

}  // namespace dd::similarity
