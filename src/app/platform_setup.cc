#include "app/platform_setup.h"

#include <system_error>

#include "platform/linux/file_resource_manager.h"
#include "platform/linux/folder_photo_library.h"
#include "platform/linux/linux_application.h"
#include "platform/linux/linux_environment.h"
#include "platform/linux/sqlite_preferences_store.h"
#include "platform/linux/vips_image_manager.h"

namespace dd::app {

std::optional<platform::Services> makeLinuxServices(
    const ProgramOptions& options, dispatch::MainQueue& mainQueue, std::string& error,
    const ConsentPage& page, std::shared_ptr<server::ConsentBackend>* consent) {
  using namespace platform::linux_desktop;
  if (options.container) {
    std::error_code ignored;
    std::filesystem::create_directories(*options.container, ignored);
  }
  auto environment = std::make_shared<LinuxEnvironment>(options.container);

  FolderPhotoLibraryOptions libraryOptions;
  libraryOptions.root = options.library;
  if (options.container) {
    libraryOptions.catalog = *options.container / "PhotoLibrary" / "catalog.sqlite3";
  } else {
    libraryOptions.catalog = defaultCatalogPath(options.library, std::nullopt);
  }
  libraryOptions.access = options.access;
  libraryOptions.limitedAlbums = options.limitedAlbums;
  std::shared_ptr<platform::Application> application =
      std::make_shared<LinuxApplication>(mainQueue);
  if (!page.address.empty()) {
    application = withConsentSettings(application, page);
    // The question stays open until it is answered; the page is where it can be. The
    // address is printed at once, before the terminal's own question, so that the two
    // do not run into each other.
    libraryOptions.onQuestion = [application, page](AccessQuestion) {
      if (page.announce) page.announce(true);
      if (page.open) application->runOnMainThread([open = page.open] { open([](bool) {}); });
    };
  }
  std::shared_ptr<FolderPhotoLibrary> library =
      FolderPhotoLibrary::open(std::move(libraryOptions), error);
  if (!library) return std::nullopt;
  if (consent != nullptr) *consent = makeLibraryConsent(library);
  // The managers find files through the library; a weak link, since the library outlives
  // every call that needs a file.
  std::weak_ptr<FolderPhotoLibrary> weakLibrary = library;
  AssetLocator locate = [weakLibrary](const std::string& localIdentifier) {
    auto strong = weakLibrary.lock();
    return strong ? strong->locate(localIdentifier) : std::nullopt;
  };

  platform::Services services;
  services.application = application;
  services.environment = environment;
  services.typeRegistry = platform::makeBuiltInTypeRegistry();
  services.preferences =
      SqlitePreferencesStore::open(environment->preferencesDirectory() / "preferences.sqlite3");
  services.photoLibrary = library;
  services.imageManager = std::make_shared<VipsImageManager>(locate);
  services.resourceManager = std::make_shared<FileResourceManager>(locate);
  return services;
}

}  // namespace dd::app
