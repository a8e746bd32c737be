/*
 * Works out where stored files belong and creates the folder before returning its path. The folder
 * functions share one helper that takes the base location, appends a fixed name and creates the
 * result, while the cache index sits directly in the caches base. Nothing is remembered between
 * calls, so each one asks the environment again.
 */
#include "storage/folders.h"

#include <system_error>

#include "base/digest.h"
#include "base/files.h"

namespace dd::storage {
namespace {

// Without any standard location the system gives, the folders go where the container layout
// would put them under the home folder, never into the working directory.
std::filesystem::path baseFor(const platform::Environment& environment,
                              platform::StandardDirectory directory) {
  auto locations = environment.standardDirectories(directory);
  if (!locations.empty()) return locations.front();
  const auto library = environment.homeDirectory() / "Library";
  // Any kind other than kCaches ends up in Application Support, so a new kind would land there
  // too.
  return directory == platform::StandardDirectory::kCaches ? library / "Caches"
                                                           : library / "Application Support";
}

std::filesystem::path ensureFolder(const platform::Environment& environment,
                                   platform::StandardDirectory directory, std::string_view name) {
  // An absolute name would replace the base rather than extend it, so names must stay relative.
  std::filesystem::path folder = baseFor(environment, directory) / name;
  base::createPrivateFolders(folder);
  return folder;
}

}  // namespace

std::filesystem::path appSupportDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kApplicationSupport,
                      kAppSupportFolderName);
}

std::filesystem::path thumbsCacheDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kCaches, kThumbsFolderName);
}

std::filesystem::path videoCacheDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kCaches, kVideoPreviewFolderName);
}

std::filesystem::path playableCacheDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kCaches, kPlayableFolderName);
}

std::filesystem::path cacheIndexFile(const platform::Environment& environment) {
  const std::filesystem::path folder = baseFor(environment, platform::StandardDirectory::kCaches);
  // Creates the folder but not the index file: a base of /a/Caches gives /a/Caches/cache-index.
  base::createPrivateFolders(folder);
  return folder / kCacheIndexFileName;
}

std::string sha256Hex(std::string_view text) { return base::sha256Hex(text); }

}  // namespace dd::storage
