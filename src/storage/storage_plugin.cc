#include "storage/storage_plugin.h"

namespace dd::storage {

bridge::Json storageStateAnswer(const std::vector<std::string>& unsaved) {
  return bridge::Json{{"saved", unsaved.empty()}, {"unsaved", unsaved}};
}

StoragePlugin::StoragePlugin(std::shared_ptr<platform::SaveStatus> status)
    : status_(std::move(status)),
      methods_{
          // Probes are atomic reads and one short lock each: answered on the calling thread.
          {"state", bridge::kReturnPromise,
           [this](const bridge::CallPtr& call) {
             call->resolve(
                 storageStateAnswer(status_ ? status_->unsaved() : std::vector<std::string>{}));
           }},
      } {}

}  // namespace dd::storage
