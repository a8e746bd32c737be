#include "library/scan.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/check.h"
#include "bridge/json_writer.h"
#include "library/asset_identity.h"
#include "platform/screen_capture.h"

namespace dd::library {
namespace {

using bridge::Json;
using platform::Asset;

constexpr std::string_view kScreenshots = "Screenshots/";

// Seconds to whole milliseconds, truncated toward zero. Dates and durations come from the
// library unchecked; a wild value must not be undefined behaviour, so it sticks to the limit.
std::int64_t truncatedMilliseconds(double seconds) {
  const double milliseconds = seconds * 1000.0;
  if (std::isnan(milliseconds)) return 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (milliseconds >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (milliseconds <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(milliseconds);
}

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Album titles are the user's own, in any script; the root locale keeps a Turkish or
// Lithuanian system locale from changing what "telegram" matches.
std::string lowerCased(const std::string& title) {
  icu::UnicodeString text = fromUtf8(title);
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

void addMembers(platform::PhotoLibrary& library, const platform::AssetCollection& collection,
                std::unordered_set<std::string>& into) {
  platform::AssetFetchResultPtr members = library.fetchAssetsInCollection(collection);
  if (!members) return;
  members->enumerateObjects(
      [&into](const Asset& asset, std::size_t) { into.insert(asset.localIdentifier); });
}

ScanSets collectScanSets(platform::PhotoLibrary& library) {
  namespace ct = platform::collection_type;
  namespace cs = platform::collection_subtype;
  ScanSets sets;
  if (auto albums = library.fetchAssetCollections(ct::kAlbum, cs::kAny)) {
    albums->enumerateObjects([&](const platform::AssetCollection& album, std::size_t) {
      if (!album.localizedTitle) return;
      const std::string title = lowerCased(*album.localizedTitle);
      if (title.find("whatsapp") != std::string::npos) {
        addMembers(library, album, sets.whatsAppIds);
      } else if (title.find("telegram") != std::string::npos) {
        addMembers(library, album, sets.telegramIds);
      }
    });
  }
  if (auto smartAlbums = library.fetchAssetCollections(ct::kSmartAlbum, cs::kAny)) {
    smartAlbums->enumerateObjects([&](const platform::AssetCollection& album, std::size_t) {
      if (album.subtype == cs::kSmartAlbumScreenRecordings) {
        addMembers(library, album, sets.smartAlbum217Ids);
      }
    });
  }
  return sets;
}

void writeScanItem(bridge::JsonWriter& out, std::string& scratch, platform::PhotoLibrary& library,
                   const platform::TypeRegistry* typeRegistry,
                   const platform::Environment& environment, const ScanSets& sets,
                   const Asset& asset, std::size_t index) {
  const ItemFile file = itemFileFor(asset, primaryResource(library, asset), typeRegistry, index);
  writeLibraryItem(out, scratch, environment, asset, file,
                   sourcePathFor(asset, asset.localIdentifier, file.name, sets), nullptr);
}

// How many items are written before the answer's size is estimated from them.
constexpr std::size_t kSampleItems = 64;

// {"items": [...]}, written as text: a tree of the whole library would cost several times the
// answer in small allocations. Once a few items are written, the rest of the text is reserved
// from their average with room to spare; the untouched room is address space, not memory,
// so the answer never has to be copied to grow.
bridge::JsonText scanLibrary(platform::PhotoLibrary& library,
                             const platform::TypeRegistry* typeRegistry,
                             const platform::Environment& environment) {
  // The album passes and the main fetch must see one state of the library.
  library.synchronize();
  const ScanSets sets = collectScanSets(library);
  platform::FetchOptions options;
  options.sortDescriptors = {{platform::SortKey::kCreationDate, /*ascending=*/true}};
  options.mediaTypes = std::vector<int>{platform::media_type::kImage, platform::media_type::kVideo};
  bridge::JsonWriter out;
  out.beginObject().key("items").beginArray();
  if (platform::AssetFetchResultPtr assets = library.fetchAssets(options)) {
    const std::size_t count = assets->count();
    std::string scratch;
    assets->enumerateObjects([&](const Asset& asset, std::size_t index) {
      writeScanItem(out, scratch, library, typeRegistry, environment, sets, asset, index);
      const std::size_t written = index + 1;
      if (written == kSampleItems && count > written) {
        const std::size_t perItem = out.size() / written;
        out.reserve(out.size() + (count - written) * (perItem + perItem / 2) + 4096);
      }
    });
  }
  out.endArray().endObject();
  return std::move(out).finish();
}

}  // namespace

ItemFile itemFileFor(const Asset& asset, std::optional<platform::AssetResource> primary,
                     const platform::TypeRegistry* typeRegistry, std::size_t index) {
  const bool video = asset.mediaType == platform::media_type::kVideo;
  ItemFile file;
  if (primary) {
    file.name = std::move(primary->originalFilename);
    file.size = primary->fileSize.value_or(0);
    if (typeRegistry) file.mime = typeRegistry->preferredMimeType(primary->uniformTypeIdentifier);
  } else {
    file.name = (video ? "VID_" : "IMG_") + std::to_string(index) + (video ? ".mov" : ".jpg");
  }
  return file;
}

// Written in the key order of a JSON object (ascending), so the text is what a tree of the
// same item would dump to.
void writeLibraryItem(bridge::JsonWriter& out, std::string& scratch,
                      const platform::Environment& environment, const Asset& asset,
                      const ItemFile& file, std::string_view path, const PageItemKeys* page) {
  const bool video = asset.mediaType == platform::media_type::kVideo;
  const char* fallbackMime = video ? "video/quicktime" : "image/jpeg";
  const platform::Timestamp taken = asset.creationDate       ? *asset.creationDate
                                    : asset.modificationDate ? *asset.modificationDate
                                                             : environment.now();
  out.beginObject();
  if (page) out.key("bytes").integer(page->bytes);
  out.key("duration").integer(video ? truncatedMilliseconds(asset.duration) : std::int64_t{0});
  out.key("favorite").boolean(asset.isFavorite);
  if (page) out.key("folder").string(page->folder);
  out.key("height").integer(asset.pixelHeight);
  scratch.assign(video ? "v" : "i").append(asset.localIdentifier);
  out.key("id").string(scratch);
  out.key("mime").string(file.mime ? std::string_view(*file.mime) : std::string_view(fallbackMime));
  out.key("name").string(file.name);
  out.key("path").string(path);
  out.key("size").integer(file.size);
  if (page) out.key("source").string(page->source);
  out.key("taken").integer(truncatedMilliseconds(taken));
  out.key("type").string(video ? "video" : "image");
  scratch.assign(kAssetUriPrefix).append(asset.localIdentifier);
  out.key("uri").string(scratch);
  out.key("width").integer(asset.pixelWidth);
  out.endObject();
}

std::string sourcePathFor(const Asset& asset, const std::string& localIdentifier,
                          const std::string& name, const ScanSets& sets) {
  if ((asset.mediaSubtypes & platform::media_subtype::kPhotoScreenshot) != 0 ||
      sets.smartAlbum217Ids.count(localIdentifier) > 0 || platform::namedAsScreenRecording(name)) {
    return std::string(kScreenshots);
  }
  if (sets.whatsAppIds.count(localIdentifier) > 0) return "WhatsApp/";
  if (sets.telegramIds.count(localIdentifier) > 0) return "Telegram/";
  return "Camera/";
}

LibraryScan::LibraryScan(std::shared_ptr<platform::PhotoLibrary> library,
                         std::shared_ptr<platform::TypeRegistry> typeRegistry,
                         std::shared_ptr<platform::Environment> environment,
                         dispatch::SerialQueue& scanQueue)
    : library_(std::move(library)),
      typeRegistry_(std::move(typeRegistry)),
      environment_(std::move(environment)),
      scanQueue_(scanQueue) {}

void LibraryScan::scan(const bridge::CallPtr& call) const {
  namespace auth = platform::authorization;
  const auto status = library_->authorizationStatus(platform::AccessLevel::kReadWrite);
  if (status != auth::kAuthorized && status != auth::kLimited) {
    call->resolve(Json{{"items", Json::array()}});
    return;
  }
  // The job holds the services itself, so it does not depend on this object's lifetime.
  scanQueue_.post([&queue = scanQueue_, library = library_, typeRegistry = typeRegistry_,
                   environment = environment_, call] {
    DD_DCHECK(queue.isCurrent());
    call->resolve(scanLibrary(*library, typeRegistry.get(), *environment));
  });
}

}  // namespace dd::library
