// Where an asset of a folder library lives on disk. The library answers this for the image
// and resource managers, which read the files but never enumerate the folders themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dd::platform::linux_desktop {

struct LocatedAsset {
  std::filesystem::path path;
  int mediaType = 0;  // platform::media_type
};

// Nothing for an identifier the library does not know (any more). Called from worker
// threads, possibly several at once.
using AssetLocator = std::function<std::optional<LocatedAsset>(const std::string& localIdentifier)>;

}  // namespace dd::platform::linux_desktop
