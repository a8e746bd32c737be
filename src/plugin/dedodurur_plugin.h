// The one native plugin of the application, addressed by the web layer as "DedoDurur".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "dispatch/worker_pool.h"
#include "library/authorization.h"
#include "library/existence.h"
#include "library/favorites.h"
#include "library/removal.h"
#include "library/scan.h"
#include "media/media_files.h"
#include "media/thumbnails.h"
#include "platform/services.h"
#include "region/links.h"
#include "region/region.h"
#include "storage/cache_info.h"
#include "storage/junk_bag.h"
#include "storage/kept_list.h"
#include "storage/settings.h"
#include "storage/statistics.h"

namespace dd::plugin {

class DedoDururPlugin final : public bridge::Plugin {
 public:
  // On the given services; whoever creates it registers it with a bridge.
  explicit DedoDururPlugin(platform::Services services);
  // The bridge's own form: linked to `bridge` under the given id and name from the start.
  DedoDururPlugin(platform::Services services, std::weak_ptr<bridge::Bridge> bridge,
                  std::string pluginId, std::string pluginName);
  // Lets queued work finish before anything it uses goes away.
  ~DedoDururPlugin() override;

  std::string identifier() const override { return "DedoDururPlugin"; }
  std::string jsName() const override { return "DedoDurur"; }
  const std::vector<bridge::MethodDescriptor>& pluginMethods() const override { return methods_; }

  // Serial, user-initiated: the library scan and media exports.
  dispatch::SerialQueue& scanQueue() { return *scanQueue_; }
  // At most 4 at once, user-initiated: thumbnail rendering.
  dispatch::OperationQueue& thumbQueue() { return *thumbQueue_; }
  // Serial, utility: every read and write of persisted state, and its only lock.
  dispatch::SerialQueue& storeQueue() { return *storeQueue_; }

 private:
  std::vector<bridge::MethodDescriptor> makeMethodTable();

  const platform::Services services_;
  std::unique_ptr<dispatch::SerialQueue> scanQueue_;
  std::unique_ptr<dispatch::OperationQueue> thumbQueue_;
  std::unique_ptr<dispatch::SerialQueue> storeQueue_;

  library::Authorization authorization_;
  library::LibraryScan scan_;
  media::Thumbnails thumbnails_;
  media::MediaFiles mediaFiles_;
  library::Removal removal_;
  library::Existence existence_;
  library::Favorites favorites_;
  storage::JunkBag junkBag_;
  storage::KeptList keptList_;
  storage::Settings settings_;
  storage::Statistics statistics_;
  storage::CacheInfo cacheInfo_;
  region::Region region_;
  region::Links links_;

  const std::vector<bridge::MethodDescriptor> methods_;
};

}  // namespace dd::plugin
