// Where an asset of a folder library lives on disk. The library answers this for the image
// and resource managers, which read the files but never enumerate the folders themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/files/asset_file.h"
#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

struct LocatedAsset {
  std::filesystem::path path;
  int mediaType = 0;  // platform::media_type
  // The file as the catalog last read it; a reader opens only that file (openAssetFile).
  // Nothing: any regular file at `path` will do.
  std::optional<FileFacts> indexed = {};
  // Asks the library to read the file again, for a reader that found it is not (any more)
  // what the catalog says. May be empty. Any thread; returns at once.
  std::function<void()> reread = {};
  // The part of the file that is the resource (a motion photo's clip after its still), from
  // `offset`; nothing: all of it.
  std::int64_t offset = 0;
  std::optional<std::int64_t> length = {};
};

// Nothing for an identifier the library does not know (any more). Called from worker
// threads, possibly several at once.
using AssetLocator = std::function<std::optional<LocatedAsset>(const std::string& localIdentifier)>;

// Where one resource of an asset is (its paired video, its RAW, a sidecar): found by the
// resource's asset, type and file name. As AssetLocator otherwise.
using ResourceLocator = std::function<std::optional<LocatedAsset>(const AssetResource& resource)>;

// Opens the located file as the catalog knows it; when it is not that file, asks the library
// to read it again before answering the failure. Any thread.
inline AssetFileOutcome openLocatedAsset(const LocatedAsset& located) {
  AssetFileOutcome outcome = openAssetFile(located.path, located.indexed);
  if (!outcome.file && outcome.stale && located.reread) located.reread();
  return outcome;
}

}  // namespace dd::platform::linux_desktop
