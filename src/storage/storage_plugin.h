// A small native plugin, addressed by the web layer as "Storage": whether what the person did
// is on disk. The page shows "Not saved yet" while a store of the program keeps changes only in
// memory, as it does for changes the program has not answered yet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "platform/save_status.h"

namespace dd::storage {

class StoragePlugin final : public bridge::Plugin {
 public:
  // `status` may be null: every store then counts as saved.
  explicit StoragePlugin(std::shared_ptr<platform::SaveStatus> status);

  std::string identifier() const override { return "StoragePlugin"; }
  std::string jsName() const override { return "Storage"; }
  const std::vector<bridge::MethodDescriptor>& pluginMethods() const override { return methods_; }

 private:
  const std::shared_ptr<platform::SaveStatus> status_;
  const std::vector<bridge::MethodDescriptor> methods_;
};

// The answer of Storage.state: {"saved": true when no store holds unsaved changes, "unsaved":
// the names of those that do ("catalog", "kept", "preferences")}.
bridge::Json storageStateAnswer(const std::vector<std::string>& unsaved);

}  // namespace dd::storage
