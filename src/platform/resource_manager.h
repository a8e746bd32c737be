// Writes a resource's data to a file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/photo_types.h"

namespace dd::platform {

struct ResourceRequestOptions {
  bool networkAccessAllowed = false;
};

class ResourceManager {
 public:
  // Nothing on success, else a description of the failure.
  using Completion = std::function<void(std::optional<std::string> error)>;

  ResourceManager() = default;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;
  virtual ~ResourceManager() = default;

  // Starts writing all of `resource`'s data into the new file `file` and returns at once.
  // `completion` runs once, later, on a thread of the manager's choosing; on success the
  // file then holds all the data. Any thread.
  virtual void writeData(const AssetResource& resource, const std::filesystem::path& file,
                         const ResourceRequestOptions& options, Completion completion) = 0;
};

}  // namespace dd::platform
