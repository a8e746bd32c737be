/*
 * Builds the Linux platform services from the program options. makeLinuxServices opens the folder
 * library early, because the image, resource and video services find their files through locators
 * that hold a weak link to it. makeLinuxAnalysisServices then works on that result and opens the
 * catalog at the same path, so both need the same options.
 */
#include "app/platform_setup.h"

#include <system_error>

#include "base/files.h"
#include "platform/linux/desktop/linux_application.h"
#include "platform/linux/desktop/linux_environment.h"
#include "platform/linux/files/folder_cache_keeper.h"
#include "platform/linux/library/folder_photo_library.h"
#include "platform/linux/media/ffmpeg_video_converter.h"
#include "platform/linux/media/file_resource_manager.h"
#include "platform/linux/media/vips_grey_source.h"
#include "platform/linux/media/vips_image_manager.h"
#include "platform/linux/sqlite/sqlite_analysis_store.h"
#include "platform/linux/sqlite/sqlite_preferences_store.h"
#include "platform/retrying_preferences_store.h"
#include "storage/folders.h"

namespace dd::app {
namespace {

// Shared by both functions below, so that the analysis records land in the library's own catalog.
// With the container /tmp/c the path is /tmp/c/PhotoLibrary/catalog.sqlite3, whatever the library
// folder is.
std::filesystem::path catalogPathFor(const ProgramOptions& options) {
  if (options.container) return *options.container / "PhotoLibrary" / "catalog.sqlite3";
  return platform::linux_desktop::defaultCatalogPath(options.library, std::nullopt);
}

// The three cache folders under one budget, the one given or the default for their disk.
std::shared_ptr<platform::CacheKeeper> makeCacheKeeper(const ProgramOptions& options,
                                                       const platform::Environment& environment) {
  using namespace platform::linux_desktop;
  FolderCacheKeeperOptions keeper;
  keeper.folders = {storage::thumbsCacheDir(environment), storage::videoCacheDir(environment),
                    storage::playableCacheDir(environment)};
  keeper.indexFile = storage::cacheIndexFile(environment);
  if (options.cacheBudget) {
    keeper.budgetBytes = *options.cacheBudget;
  } else {
    // Stays empty when the volume cannot be measured, and defaultCacheBudget then has to do
    // without a disk size. The disk of the first folder, the thumbnails, stands for all three.
    std::optional<std::int64_t> total;
    if (auto capacities = environment.volumeCapacities(keeper.folders.front()))
      total = capacities->total;
    keeper.budgetBytes = defaultCacheBudget(total);
  }
  return std::make_shared<FolderCacheKeeper>(std::move(keeper));
}

}  // namespace

base::Result<platform::Services> makeLinuxServices(
    const ProgramOptions& options, dispatch::MainQueue& mainQueue, const ConsentPage& page,
    std::shared_ptr<server::ConsentBackend>* consent) {
  using namespace platform::linux_desktop;
  // Comes before the catalog is opened, since with a container the catalog's path lies inside this
  // folder.
  if (options.container) {
    base::createPrivateFolders(*options.container);
  }
  auto environment = std::make_shared<LinuxEnvironment>(options.container);

  FolderPhotoLibraryOptions libraryOptions;
  libraryOptions.root = options.library;
  libraryOptions.catalog = catalogPathFor(options);
  libraryOptions.access = options.access;
  libraryOptions.limitedAlbums = options.limitedAlbums;
  std::shared_ptr<platform::Application> application =
      std::make_shared<LinuxApplication>(mainQueue);
  // An empty address means there is no consent page: the application stays the plain one and the
  // library gets no question callback.
  if (!page.address.empty()) {
    // Replaced before the callback below copies the pointer, so the callback and
    // services.application share the wrapped application.
    application = withConsentSettings(application, page);
    // The question stays open until it is answered; the page is where it can be. The
    // address is printed at once, before the terminal's own question, so that the two
    // do not run into each other.
    libraryOptions.onQuestion = [application, page](AccessQuestion) {
      if (page.announce) page.announce(true);
      // `open` is copied into the posted task, which therefore does not depend on this callback
      // still existing when it runs. The result of opening is ignored.
      if (page.open) application->runOnMainThread([open = page.open] { open([](bool) {}); });
    };
  }
  base::Result<std::unique_ptr<FolderPhotoLibrary>> opened =
      FolderPhotoLibrary::open(std::move(libraryOptions));
  // Returning here leaves `*consent` as the caller passed it; it is set only once there is a
  // library to answer for.
  if (!opened) return opened.error();
  std::shared_ptr<FolderPhotoLibrary> library = *std::move(opened);
  if (consent != nullptr) *consent = makeLibraryConsent(library);
  // The managers find files through the library; a weak link, since the library outlives
  // every call that needs a file.
  std::weak_ptr<FolderPhotoLibrary> weakLibrary = library;
  // Gives nothing both when the library is gone and when it cannot locate the identifier, so
  // callers have one case to handle. The reread hook holds its own weak link: a LocatedAsset kept
  // longer than the library neither keeps it alive nor fails, its hook just does nothing.
  AssetLocator locate = [weakLibrary](const std::string& localIdentifier) {
    auto strong = weakLibrary.lock();
    std::optional<LocatedAsset> located;
    if (strong) located = strong->locate(localIdentifier);
    if (located) {
      located->reread = [weakLibrary, localIdentifier] {
        if (auto library = weakLibrary.lock()) library->rereadAsset(localIdentifier);
      };
    }
    return located;
  };

  platform::Services services;
  services.application = application;
  services.environment = environment;
  services.typeRegistry = platform::makeBuiltInTypeRegistry();
  // A write the file cannot take stays visible for the rest of the run and is retried.
  auto preferences = std::make_shared<platform::RetryingPreferencesStore>(
      SqlitePreferencesStore::open(environment->preferencesDirectory() / "preferences.sqlite3"));
  services.preferences = preferences;
  services.saveStatus = std::make_shared<platform::SaveStatus>();
  services.servedFiles = std::make_shared<platform::ServedFiles>();
  services.cacheKeeper = makeCacheKeeper(options, *environment);
  // Both watches hold weak links, so the status object does not prolong the life of what it
  // watches. A store that is gone counts as having nothing unsaved.
  services.saveStatus->watch("catalog", [weakLibrary] {
    auto strong = weakLibrary.lock();
    return strong && strong->unsaved();
  });
  services.saveStatus->watch(
      "preferences", [weak = std::weak_ptr<platform::RetryingPreferencesStore>(preferences)] {
        auto strong = weak.lock();
        return strong && strong->pendingCount() > 0;
      });
  services.photoLibrary = library;
  services.imageManager = std::make_shared<VipsImageManager>(locate);
  // The counterpart of `locate` for a single resource. Its reread hook goes by the identifier of
  // the asset the resource belongs to, because the library rereads whole assets.
  ResourceLocator locateResource = [weakLibrary](const platform::AssetResource& resource) {
    auto strong = weakLibrary.lock();
    std::optional<LocatedAsset> located;
    if (strong) located = strong->locateResource(resource);
    if (located) {
      located->reread = [weakLibrary, id = resource.assetLocalIdentifier] {
        if (auto library = weakLibrary.lock()) library->rereadAsset(id);
      };
    }
    return located;
  };
  services.resourceManager = std::make_shared<FileResourceManager>(locate, locateResource);
  services.videoConverter =
      std::make_shared<FfmpegVideoConverter>(locate, VideoEncoderSettings{}, locateResource);
  return services;
}

platform::AnalysisServices makeLinuxAnalysisServices(const ProgramOptions& options,
                                                     const platform::Services& services) {
  using namespace platform::linux_desktop;
  // The cast gives null for a missing library and for one of another type, and a weak link made
  // from null is already expired, so the one test below covers both.
  std::weak_ptr<FolderPhotoLibrary> weakLibrary =
      std::dynamic_pointer_cast<FolderPhotoLibrary>(services.photoLibrary);
  if (weakLibrary.expired()) return {};
  AssetLocator locate = [weakLibrary](const std::string& localIdentifier) {
    auto strong = weakLibrary.lock();
    return strong ? strong->locate(localIdentifier) : std::nullopt;
  };
  std::shared_ptr<SqliteAnalysisStore> store = SqliteAnalysisStore::open(catalogPathFor(options));
  // Without the store the grey source is not made either: the caller gets both services or
  // neither.
  if (!store) return {};
  return {std::make_shared<VipsGreySource>(std::move(locate), services.imageManager),
          std::move(store)};
}

}  // namespace dd::app
