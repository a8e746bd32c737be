// The library scan: every image and video as the web layer lists them, oldest first.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/environment.h"
#include "platform/photo_library.h"
#include "platform/type_registry.h"

namespace dd::library {

// Asset identifiers by where the albums say an asset came from.
struct ScanSets {
  std::unordered_set<std::string> whatsAppIds;
  std::unordered_set<std::string> telegramIds;
  std::unordered_set<std::string> smartAlbum217Ids;  // the screen-recordings smart album
};

// The folder label of an asset ("Screenshots/", "WhatsApp/", "Telegram/" or "Camera/"): screen
// captures win over messenger albums, and WhatsApp over Telegram. `name` is the file name the
// scan reports for the asset.
std::string sourcePathFor(const platform::Asset& asset, const std::string& localIdentifier,
                          const std::string& name, const ScanSets& sets);

class LibraryScan {
 public:
  LibraryScan(std::shared_ptr<platform::PhotoLibrary> library,
              std::shared_ptr<platform::TypeRegistry> typeRegistry,
              std::shared_ptr<platform::Environment> environment, dispatch::SerialQueue& scanQueue);
  LibraryScan(const LibraryScan&) = delete;
  LibraryScan& operator=(const LibraryScan&) = delete;

  // {"items": [...]}: one item per image and video, by creation date ascending, built as one
  // job on scanQueue. Without read-and-write access (authorized or limited) it answers
  // {"items": []} at once, on the calling thread, without touching the library.
  void scan(const bridge::CallPtr& call) const;

 private:
  const std::shared_ptr<platform::PhotoLibrary> library_;
  const std::shared_ptr<platform::TypeRegistry> typeRegistry_;
  const std::shared_ptr<platform::Environment> environment_;
  dispatch::SerialQueue& scanQueue_;
};

}  // namespace dd::library
