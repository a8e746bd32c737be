// The favorite mark of assets.
#pragma once

#include <memory>

#include "bridge/plugin_call.h"
#include "platform/photo_library.h"

namespace dd::library {

class Favorites {
 public:
  explicit Favorites(std::shared_ptr<platform::PhotoLibrary> library);
  Favorites(const Favorites&) = delete;
  Favorites& operator=(const Favorites&) = delete;

  // Sets the mark of every asset the "uris" name to "value" (true unless a boolean says
  // otherwise) in one library change; {"ok": success} from its completion. An empty list
  // is {"ok": true} at once, a list naming no asset {"ok": false}.
  void setFavorite(const bridge::CallPtr& call) const;

  // {"favorite": bool} of the asset "uri" names; false when there is none. Calling thread.
  void isFavorite(const bridge::CallPtr& call) const;

 private:
  const std::shared_ptr<platform::PhotoLibrary> library_;
};

}  // namespace dd::library
