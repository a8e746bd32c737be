#include "app/main_view_controller.h"

#include "playback/playback_plugin.h"
#include "plugin/dedodurur_plugin.h"
#include "similarity/similarity_plugin.h"

namespace dd::app {

std::shared_ptr<bridge::Bridge> MainViewController::loadBridge() {
  auto created = bridge::Bridge::create(shared_from_this());
  bridge_ = created;
  bridgeDidLoad();
  return created;
}

void MainViewController::bridgeDidLoad() {
  std::shared_ptr<bridge::Bridge> loaded = bridge();
  if (!loaded) return;
  loaded->registerPluginInstance(std::make_shared<plugin::DedoDururPlugin>());
  loaded->registerPluginInstance(std::make_shared<playback::PlaybackPlugin>());
  loaded->registerPluginInstance(std::make_shared<similarity::SimilarityPlugin>());
}

}  // namespace dd::app
