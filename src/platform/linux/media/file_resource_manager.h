// The resource manager of a folder library: a resource's data is its file itself (or the
// part of it that is the resource), copied to the new file byte for byte.
#pragma once

#include <filesystem>

#include "dispatch/worker_pool.h"
#include "platform/linux/files/located_asset.h"
#include "platform/resource_manager.h"

namespace dd::platform::linux_desktop {

class FileResourceManager final : public ResourceManager {
 public:
  // `resources` finds each resource's own file; without it every resource is the file
  // `locator` gives for its asset.
  explicit FileResourceManager(AssetLocator locator, ResourceLocator resources = {});
  // Finishes every copy already asked for (their completions run) before it returns. Must
  // not run inside a completion.
  ~FileResourceManager() override;

  // Copies the resource's file (a motion photo's clip: its byte range) to `file`, which must
  // not exist yet, and syncs it to disk. The completion runs once, on the manager's copy thread. On
  // failure nothing is left at `file` (a file that was there before is never touched).
  void writeData(const AssetResource& resource, const std::filesystem::path& file,
                 const ResourceRequestOptions& options, Completion completion) override;

  // Blocks until no copy is waiting or running. Tests only.
  void waitUntilIdleForTesting() { copies_.waitUntilIdleForTesting(); }

 private:
  const AssetLocator locator_;
  const ResourceLocator resources_;
  // One copy at a time: copies of large videos side by side would only share the disk.
  dispatch::SerialQueue copies_;
};

}  // namespace dd::platform::linux_desktop
