// The platform services a plugin works with, bundled.
#pragma once

#include <memory>

#include "platform/application.h"
#include "platform/environment.h"
#include "platform/image_manager.h"
#include "platform/photo_library.h"
#include "platform/preferences_store.h"
#include "platform/resource_manager.h"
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
};

// The process's shared services (the shared photo library, the standard preferences, the
// shared application), for code that is built without being handed them. Installed by the
// application at start-up, before any plugin is created; installing again replaces them
// for objects created afterwards.
void installSharedServices(Services services);
// The installed services; every member is null before installSharedServices.
Services sharedServices();

}  // namespace dd::platform
