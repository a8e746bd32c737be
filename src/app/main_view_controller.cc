/*
 * Makes the screen's bridge and fills it with the app's plugins, each built on the services the
 * controller was given.
 */
#include "app/main_view_controller.h"

#include "assets/library_plugin.h"
#include "playback/playback_plugin.h"
#include "plugin/dedodurur_plugin.h"
#include "similarity/similarity_plugin.h"
#include "storage/storage_plugin.h"

namespace dd::app {

std::shared_ptr<bridge::Bridge> MainViewController::loadBridge() {
  auto created = bridge::Bridge::create(shared_from_this());
  // Stored before bridgeDidLoad(), which reads it back through bridge() and would otherwise
  // register nothing. The link is weak, so `created` is what keeps the bridge alive until the
  // caller holds it.
  bridge_ = created;
  bridgeDidLoad();
  return created;
}

void MainViewController::bridgeDidLoad() {
  std::shared_ptr<bridge::Bridge> loaded = bridge();
  if (!loaded) return;
  loaded->registerPluginInstance(std::make_shared<plugin::DedoDururPlugin>(services_.platform));
  loaded->registerPluginInstance(std::make_shared<playback::PlaybackPlugin>(services_.platform));
  loaded->registerPluginInstance(
      std::make_shared<similarity::SimilarityPlugin>(services_.platform, services_.analysis));
  loaded->registerPluginInstance(
      std::make_shared<storage::StoragePlugin>(services_.platform.saveStatus));
  loaded->registerPluginInstance(std::make_shared<assets::LibraryPlugin>(services_.platform));
}

}  // namespace dd::app
