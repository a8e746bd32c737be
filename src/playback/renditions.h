// Browser-playable renditions of videos, in the "playable" cache folder: one job per rendition,
// shared by every call that asks for it while it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/services.h"

namespace dd::playback {

inline constexpr std::int64_t kDefaultMaxHeight = 1080;
// Below this a picture says nothing; a smaller request is raised to it.
inline constexpr std::int64_t kSmallestMaxHeight = 144;
// The playable folder is pruned, oldest first, to this many bytes after each new rendition:
// room for some thirty minutes of 1080p renditions, a few hundred swipes ahead and behind.
inline constexpr std::uintmax_t kPlayableBudgetBytes = std::uintmax_t{2} << 30;
// The renditions answered last stay out of pruning: the web layer plays one and has the next
// ones loading.
inline constexpr std::size_t kRenditionsInUse = 4;
// Growing files of renditions made whole that stay for the page still reading them; older
// ones are removed as newer ones are made whole.
inline constexpr std::size_t kGrowingKept = 2;
// The value of the option "resource" that asks for the motion of a Live Photo.
inline constexpr std::string_view kPairedVideoOption = "pairedVideo";

struct RenditionQueues {
  dispatch::SerialQueue& lookup;     // asset lookups, inspection, cache tests, original copies
  dispatch::SerialQueue& remux;      // stream copies, one at a time
  dispatch::SerialQueue& transcode;  // encodes, one at a time, at utility priority
};

class Renditions {
 public:
  // Posts, on the lookup queue, the removal of the temporary files a killed process left in
  // the playable folder.
  Renditions(platform::Services services, RenditionQueues queues,
             std::uintmax_t budgetBytes = kPlayableBudgetBytes);
  Renditions(const Renditions&) = delete;
  Renditions& operator=(const Renditions&) = delete;
  // Conversions still running stop at their next progress report and answer {"path": ""}.
  ~Renditions();

  // Options "uri", "maxHeight" and "resource". Answers {"path", "mode"} once a file the
  // browser plays is ready, {"path": ""} for an asset that is not a video or cannot be made
  // playable. With "resource": kPairedVideoOption the file is the asset's paired video (the
  // full-size one first), of any asset, in renditions of its own, never "original" mode; an
  // asset without one, or any other "resource", is answered {"path": ""}. The lookup runs on
  // the lookup queue; a conversion on its own queue answers every call that waited for it.
  // With "progressive": true the answer also says "complete": a rendition already whole is
  // answered as such, and a conversion that a progressive call starts writes the rendition
  // also as a fragmented MP4 under a name of its own (UUID.growing.mp4), which is answered
  // with "complete": false as soon as its first fragment is whole, while the conversion goes
  // on; the whole rendition gets its usual name once made. A progressive call for a
  // conversion started without the option waits for the whole rendition.
  void playable(const bridge::CallPtr& call);
  // Options "uri", "maxHeight", "resource", "progressive". Answers {"state", "fraction"} at
  // once, on the calling thread; with "progressive": true also "written", the seconds of the
  // growing file whole on disk (all of them once ready, when this run made the rendition).
  void progress(const bridge::CallPtr& call);

  // Stops new conversions from starting and running ones at their next progress report.
  void stop();

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace dd::playback
