// The plugin "Similarity": duplicate, similar and blurry photos, from an analysis that runs
// in the background on the files the photo library shows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "dispatch/worker_pool.h"
#include "platform/analysis.h"
#include "platform/services.h"
#include "similarity/analyser.h"

namespace dd::similarity {

// Below this sharpness a photo counts as blurry: the variance of the Laplacian at 512 pixels
// of a sharp photo is in the hundreds or thousands; motion blur and missed focus end below.
inline constexpr double kDefaultBlurThreshold = 100;
// Files added or changed while the program runs are analysed by the first status call this
// long after the last pass ended: soon enough for someone who opens the review, rare enough
// that a web app polling status does not keep every file's identity being read.
inline constexpr std::chrono::seconds kDefaultRescanInterval{30};

class SimilarityPlugin final : public bridge::Plugin {
 public:
  // On the given services; the analysis starts at once when access is granted.
  // `workers` analysis threads, 0 for one per core; status starts a new pass at most once per
  // `rescanAfter` after the last one ended.
  SimilarityPlugin(platform::Services services, platform::AnalysisServices analysis,
                   std::size_t workers = 0,
                   std::chrono::steady_clock::duration rescanAfter = kDefaultRescanInterval);
  // Stops the analysis at its next file and lets queued answers go out first.
  ~SimilarityPlugin() override;

  std::string identifier() const override { return "SimilarityPlugin"; }
  std::string jsName() const override { return "Similarity"; }
  const std::vector<bridge::MethodDescriptor>& pluginMethods() const override { return methods_; }

  // {"analysed": n, "total": n, "running": bool}: the files of the visible photos and videos
  // analysed so far, of all of them; zeros without access. Starts a pass when none runs and
  // the last ended at least the rescan interval ago, so files added or changed since get their
  // turn. Calling thread.
  void status(const bridge::CallPtr& call);
  // Options "kind" ("duplicates", the default, or "similar") and "distance" (a number; 4 for
  // duplicates, 10 for similar by default, clamped to 0..15). Answers {"groups": [{"uris":
  // [...], "best": uri, "videos": n}]} from what is analysed so far, only assets the access
  // shows; "videos" counts the group's videos (a group holds stills or videos, never both).
  // Similar groups leave out the duplicates but for their best. {"groups": []} without
  // access, or when the plugin or the program stops before the groups are found. Reads options
  // on the calling thread, works on the query queue.
  void groups(const bridge::CallPtr& call);
  // Option "below" (a number, default kDefaultBlurThreshold). Answers {"items": [{"uri": ...,
  // "score": number}]} of the analysed photos scoring below it, lowest first; {"items": []}
  // without access. Calling thread, then the query queue.
  void blurry(const bridge::CallPtr& call);

  // Tests only: blocks until the analysis pass and the queued answers are done.
  void waitUntilIdleForTesting();

 private:
  std::vector<bridge::MethodDescriptor> makeMethodTable();

  const platform::Services services_;
  const platform::AnalysisServices analysis_;
  const std::chrono::steady_clock::duration rescanAfter_;
  std::unique_ptr<Analyser> analyser_;
  // Serial, user-initiated: the answers of groups and blurry.
  std::unique_ptr<dispatch::SerialQueue> queryQueue_;
  const std::vector<bridge::MethodDescriptor> methods_;
  // Raised by the destructor or the program's stop; a grouping on the query queue obeys it.
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> onProcessStop_;
};

}  // namespace dd::similarity
