// The platform services a plugin works with, bundled: whoever makes a plugin hands it these.
#pragma once

#include <memory>

#include "platform/application.h"
#include "platform/cache_keeper.h"
#include "platform/environment.h"
#include "platform/image_manager.h"
#include "platform/photo_library.h"
#include "platform/preferences_store.h"
#include "platform/resource_manager.h"
#include "platform/save_status.h"
#include "platform/served_files.h"
#include "platform/type_registry.h"
#include "platform/video_converter.h"

namespace dd::platform {

struct Services {
  std::shared_ptr<PhotoLibrary> photoLibrary;
  std::shared_ptr<ImageManager> imageManager;
  std::shared_ptr<ResourceManager> resourceManager;
  std::shared_ptr<Application> application;
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<Environment> environment;
  std::shared_ptr<TypeRegistry> typeRegistry;
  std::shared_ptr<VideoConverter> videoConverter;
  // Null when nothing reports on its saving.
  std::shared_ptr<SaveStatus> saveStatus;
  // Null when reads of the caches are not held to the access (nothing else serves them).
  std::shared_ptr<ServedFiles> servedFiles;
  // Null when the cache folders are kept to no budget.
  std::shared_ptr<CacheKeeper> cacheKeeper;
};

}  // namespace dd::platform
