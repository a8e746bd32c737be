// Moving assets out of the library on the user's word.
#pragma once

#include <memory>

#include "bridge/plugin_call.h"
#include "platform/photo_library.h"

namespace dd::library {

class Removal {
 public:
  explicit Removal(std::shared_ptr<platform::PhotoLibrary> library);
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;

  // Deletes the assets the "uris" name in one library change and answers
  // {"ok": success, "done": assets deleted} from its completion; {"ok": true, "done": 0} at
  // once when they name none. "restore": true asks for something this library cannot do:
  // {"ok": false, "unsupported": true}, nothing touched.
  void remove(const bridge::CallPtr& call) const;

 private:
  const std::shared_ptr<platform::PhotoLibrary> library_;
};

}  // namespace dd::library
