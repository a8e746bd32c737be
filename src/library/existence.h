// Which of the web layer's asset URIs still name an asset.
#pragma once

#include <memory>

#include "bridge/plugin_call.h"
#include "platform/photo_library.h"

namespace dd::library {

class Existence {
 public:
  explicit Existence(std::shared_ptr<platform::PhotoLibrary> library);
  Existence(const Existence&) = delete;
  Existence& operator=(const Existence&) = delete;

  // {"alive": n}: how many assets the "uris" name, repeats counted once; 0 without a lookup
  // when the list is empty or malformed. On the calling thread.
  void countExisting(const bridge::CallPtr& call) const;

  // {"items": [{"uri": as sent, "exists": bool}, ...]}, one per URI in order with repeats,
  // from one lookup. On the calling thread.
  void inspect(const bridge::CallPtr& call) const;

 private:
  const std::shared_ptr<platform::PhotoLibrary> library_;
};

}  // namespace dd::library
