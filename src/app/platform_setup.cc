#include "app/platform_setup.h"

#include <system_error>

#include "platform/linux/linux_application.h"
#include "platform/linux/linux_environment.h"
#include "platform/linux/sqlite_preferences_store.h"
#include "platform/linux/unavailable_photo_library.h"

namespace dd::app {

platform::Services makeLinuxServices(const ProgramOptions& options,
                                     dispatch::MainQueue& mainQueue) {
  using namespace platform::linux_desktop;
  if (options.container) {
    std::error_code ignored;
    std::filesystem::create_directories(*options.container, ignored);
  }
  auto environment = std::make_shared<LinuxEnvironment>(options.container);

  platform::Services services;
  services.application = std::make_shared<LinuxApplication>(mainQueue);
  services.environment = environment;
  services.typeRegistry = platform::makeBuiltInTypeRegistry();
  services.preferences =
      SqlitePreferencesStore::open(environment->preferencesDirectory() / "preferences.sqlite3");
  // The photo library: the folder library takes its place here, built from options.library,
  // options.access and options.limitedAlbums, together with the image and resource managers
  // that read the same folder. Until then the program runs on a library that offers nothing.
  services.photoLibrary = std::make_shared<UnavailablePhotoLibrary>(
      [&mainQueue](std::function<void()> task) { mainQueue.post(std::move(task)); });
  return services;
}

}  // namespace dd::app
