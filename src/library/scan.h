// The library scan: every image and video as the web layer lists them, oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bridge/json_writer.h"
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

// The file an item names: the primary resource's name, size and MIME type (absent: the one of
// the media type); an asset without files is named after its position `index`.
struct ItemFile {
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> mime;
};
ItemFile itemFileFor(const platform::Asset& asset, std::optional<platform::AssetResource> primary,
                     const platform::TypeRegistry* typeRegistry, std::size_t index);

// What an item of the paged calls has besides a scan item's keys.
struct PageItemKeys {
  std::int64_t bytes = 0;
  std::string_view folder;
  std::string_view source;
};

// One item of the scan's answer, labelled `path`; with `page`, an item of the paged calls.
// `scratch` is any string the caller reuses, to spare an allocation per item.
void writeLibraryItem(bridge::JsonWriter& out, std::string& scratch,
                      const platform::Environment& environment, const platform::Asset& asset,
                      const ItemFile& file, std::string_view path, const PageItemKeys* page);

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
