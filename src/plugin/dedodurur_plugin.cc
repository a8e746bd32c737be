/*
 * Wires a set of subsystems to the method names that the web layer calls through the bridge. The
 * constructor takes the platform services, creates the work queues and hands both to the
 * subsystems, which keep using those queues for as long as the plugin lives. An incoming call is
 * matched by name to a table entry, whose closure passes it on to a subsystem of this object or to
 * a function that needs none. Teardown runs the other way: the queues go first, while everything
 * their work refers to still exists.
 */
#include "plugin/dedodurur_plugin.h"

#include "base/application_identifier.h"
#include "library/classification.h"

namespace dd::plugin {

// Delegates with an empty bridge pointer, id and name, so a plugin built this way starts without a
// bridge.
DedoDururPlugin::DedoDururPlugin(platform::Services services)
    : DedoDururPlugin(std::move(services), {}, {}, {}) {}

// Members are initialized in the order the class declares them, so services_ and the queues must
// be declared before the subsystems that take `*scanQueue_` and the like. The `services` parameter
// is moved from, hence the reads from `services_`. Scans and media copies share one serial queue,
// so a long job of one delays the other.
DedoDururPlugin::DedoDururPlugin(platform::Services services, std::weak_ptr<bridge::Bridge> bridge,
                                 std::string pluginId, std::string pluginName)
    : bridge::Plugin(std::move(bridge), std::move(pluginId), std::move(pluginName)),
      services_(std::move(services)),
      scanQueue_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".scan"),
                                                         dispatch::Priority::kUserInitiated)),
      thumbQueue_(std::make_unique<dispatch::OperationQueue>(base::queueLabel(".thumbs"), 4,
                                                             dispatch::Priority::kUserInitiated)),
      storeQueue_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".store"),
                                                          dispatch::Priority::kUtility)),
      authorization_(services_.photoLibrary, services_.application,
                     [this] { return std::weak_ptr<bridge::Bridge>(this->bridge()); }),
      scan_(services_.photoLibrary, services_.typeRegistry, services_.environment, *scanQueue_),
      thumbnails_(services_.photoLibrary, services_.imageManager, services_.environment,
                  *thumbQueue_, services_.servedFiles, services_.cacheKeeper),
      mediaFiles_(services_.photoLibrary, services_.resourceManager, services_.typeRegistry,
                  services_.environment, *scanQueue_, services_.servedFiles, services_.cacheKeeper),
      removal_(services_.photoLibrary),
      existence_(services_.photoLibrary),
      favorites_(services_.photoLibrary),
      junkBag_(services_.preferences, *storeQueue_),
      keptList_(services_.environment, *storeQueue_),
      settings_(services_.preferences, *storeQueue_),
      statistics_(services_.preferences, *storeQueue_),
      cacheInfo_(services_.environment),
      region_(services_.environment),
      links_(services_.application),
      methods_(makeMethodTable()) {
  if (services_.saveStatus) {
    services_.saveStatus->watch("kept", [flag = keptList_.unsavedFlag()] { return flag->load(); });
  }
}

// Without these resets the queues, declared before their users, would be destroyed after them.
// From here on the subsystems hold references to queues that are gone, so their destructors must
// not post work.
DedoDururPlugin::~DedoDururPlugin() {
  // Queued work refers to the subsystems below; finish it first.
  scanQueue_.reset();
  thumbQueue_.reset();
  // Shared by the bag, the kept list, the settings and the statistics, so all four must still
  // exist here.
  storeQueue_.reset();
}

// Runs while the constructor is still initializing members; the closures only store `this` and
// touch a subsystem when called. They tie the table to this object's address, so it must not be
// used after the plugin is gone.
std::vector<bridge::MethodDescriptor> DedoDururPlugin::makeMethodTable() {
  // Gives every entry the promise return type, so a row states just its name and its target.
  auto entry = [](std::string name, std::function<void(const bridge::CallPtr&)> invoke) {
    return bridge::MethodDescriptor{std::move(name), bridge::kReturnPromise, std::move(invoke)};
  };
  // The web layer's table, in its order; each later subsystem takes its place here.
  return {
      entry("checkAccess", [this](const auto& call) { authorization_.checkAccess(call); }),
      entry("requestAccess", [this](const auto& call) { authorization_.requestAccess(call); }),
      entry("openAppSettings", [this](const auto& call) { authorization_.openAppSettings(call); }),
      entry("scan", [this](const auto& call) { scan_.scan(call); }),
      entry("thumbnail", [this](const auto& call) { thumbnails_.thumbnail(call); }),
      entry("mediaUrl", [this](const auto& call) { mediaFiles_.mediaUrl(call); }),
      entry("remove", [this](const auto& call) { removal_.remove(call); }),
      entry("countExisting", [this](const auto& call) { existence_.countExisting(call); }),
      entry("inspect", [this](const auto& call) { existence_.inspect(call); }),
      entry("getKept", [this](const auto& call) { keptList_.getKept(call); }),
      entry("updateKept", [this](const auto& call) { keptList_.updateKept(call); }),
      entry("getBag", [this](const auto& call) { junkBag_.getBag(call); }),
      entry("setBag", [this](const auto& call) { junkBag_.setBag(call); }),
      entry("classify", library::classify),
      entry("analyzePhotos", library::analyzePhotos),
      entry("getSettings", [this](const auto& call) { settings_.getSettings(call); }),
      entry("setSettings", [this](const auto& call) { settings_.setSettings(call); }),
      entry("setFavorite", [this](const auto& call) { favorites_.setFavorite(call); }),
      entry("isFavorite", [this](const auto& call) { favorites_.isFavorite(call); }),
      entry("getRegion", [this](const auto& call) { region_.getRegion(call); }),
      entry("getStats", [this](const auto& call) { statistics_.getStats(call); }),
      entry("addStats", [this](const auto& call) { statistics_.addStats(call); }),
      entry("cacheInfo", [this](const auto& call) { cacheInfo_.cacheInfo(call); }),
      entry("clearCache", storage::CacheInfo::clearCache),
      entry("openCacheAccess", region::Links::openCacheAccess),
      entry("pinWidget", region::Links::pinWidget),
      entry("openLink", [this](const auto& call) { links_.openLink(call); }),
  };
}

}  // namespace dd::plugin
