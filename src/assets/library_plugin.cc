/*
 * Answers the web app's questions about the photo library: the files of assets, pages, counts and
 * items. A call reads its options on the calling thread and is settled there when there is nothing
 * to look up; otherwise the library is read on a serial queue, and the call is resolved from that
 * queue. Access is checked in the queued work too, because it can change during the wait. Missing
 * access gives an empty answer, not a rejection.
 */
#include "assets/library_plugin.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "base/application_identifier.h"
#include "dispatch/foreground_work.h"
#include "library/asset_identity.h"
#include "library/identifier_list.h"
#include "library/library_pages.h"

namespace dd::assets {
namespace {

using bridge::Json;

Json fileEntry(const platform::AssetResource& resource) {
  // Stays null when the size is unknown, which keeps that case apart from a file of zero bytes.
  Json size = nullptr;
  if (resource.fileSize) size = *resource.fileSize;
  return Json{{"name", resource.originalFilename},
              {"size", std::move(size)},
              {"kind", resourceKindName(resource.type)}};
}

// Limited access is enough to go on. Any other status, a choice not yet made included, counts as
// no access.
bool accessGranted(platform::PhotoLibrary& library) {
  const platform::AuthorizationStatus status =
      library.authorizationStatus(platform::AccessLevel::kReadWrite);
  return status == platform::authorization::kAuthorized ||
         status == platform::authorization::kLimited;
}

// The answer of resources() for identifiers already read from the URIs, in their order.
Json resourcesAnswer(platform::PhotoLibrary& library, const std::vector<std::string>& identifiers) {
  // Without access nothing is told, not even which identifiers name an asset.
  if (!accessGranted(library)) return Json{{"items", Json::array()}};
  // One fetch for the whole list: what a limited access does not show is absent from it.
  std::unordered_map<std::string, platform::Asset> shown;
  // A null result leaves `shown` empty, so the loop below skips each identifier and the answer is
  // an empty list.
  if (platform::AssetFetchResultPtr found =
          library::fetchAssetsByIdentifiers(library, identifiers)) {
    found->enumerateObjects([&shown](const platform::Asset& asset, std::size_t) {
      shown.emplace(asset.localIdentifier, asset);
    });
  }
  // A repeated URI is answered again without asking the library again.
  std::unordered_map<std::string, std::pair<Json, std::string>> filesOf;
  Json items = Json::array();
  // Walks the request and not the fetch result, so the answer keeps the order asked for. For A, X,
  // B, A with X not shown, the items are A, B, A, and the files of A are read once.
  for (const std::string& identifier : identifiers) {
    auto asset = shown.find(identifier);
    if (asset == shown.end()) continue;
    auto files = filesOf.find(identifier);
    if (files == filesOf.end()) {
      Json list = Json::array();
      std::optional<std::string> folder;
      for (const platform::AssetResource& resource : library.assetResources(asset->second)) {
        list.push_back(fileEntry(resource));
        // The first file is the one that stands for the asset; its folder is the asset's.
        if (!folder) folder = resource.folder;
      }
      // An asset without files is still reported, with an empty list and an empty folder. The
      // iterator to the new entry lets the code below treat a first and a repeated identifier
      // alike.
      files = filesOf.emplace(identifier, std::pair(std::move(list), folder.value_or(""))).first;
    }
    items.push_back(Json{{"uri", library::uriForLocalIdentifier(identifier)},
                         {"folder", files->second.second},
                         {"files", files->second.first}});
  }
  return Json{{"items", std::move(items)}};
}

}  // namespace

std::string resourceKindName(int resourceType) {
  namespace rt = platform::resource_type;
  switch (resourceType) {
    case rt::kPhoto:
      return "photo";
    case rt::kVideo:
      return "video";
    case rt::kAudio:
      return "audio";
    case rt::kAlternatePhoto:
      return "alternatePhoto";
    case rt::kFullSizePhoto:
      return "fullSizePhoto";
    case rt::kFullSizeVideo:
      return "fullSizeVideo";
    case rt::kAdjustmentData:
      return "adjustmentData";
    case rt::kPairedVideo:
      return "pairedVideo";
    case rt::kFullSizePairedVideo:
      return "fullSizePairedVideo";
    default:
      return "other";
  }
}

// The handlers capture `this`, so the plugin must outlive any call made through them. The work
// they post holds its own copies of the services, the call and the options, and does not touch the
// plugin.
LibraryPlugin::LibraryPlugin(platform::Services services)
    : services_(std::move(services)),
      lookupQueue_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".library"),
                                                           dispatch::Priority::kUserInitiated)),
      pageQueue_(std::make_unique<dispatch::SerialQueue>(base::queueLabel(".library.pages"),
                                                         dispatch::Priority::kUserInitiated)),
      methods_{
          {"resources", bridge::kReturnPromise,
           [this](const bridge::CallPtr& call) { resources(call); }},
          {"page", bridge::kReturnPromise, [this](const bridge::CallPtr& call) { page(call); }},
          {"counts", bridge::kReturnPromise, [this](const bridge::CallPtr& call) { counts(call); }},
          {"items", bridge::kReturnPromise, [this](const bridge::CallPtr& call) { items(call); }}} {
}

// Resetting the queues in the body ends their work while the other members still exist. Left to
// the language, members go in reverse order of declaration, which would destroy `methods_` before
// the queues.
LibraryPlugin::~LibraryPlugin() {
  pageQueue_.reset();
  lookupQueue_.reset();
}

void LibraryPlugin::resources(const bridge::CallPtr& call) {
  std::vector<std::string> identifiers = library::identifiersForUris(library::readUriList(*call));
  // Access is not looked at here: resourcesAnswer() checks it on the queue, so a call without
  // access gets its empty list from there.
  if (identifiers.empty() || !services_.photoLibrary) {
    call->resolve(Json{{"items", Json::array()}});
    return;
  }
  lookupQueue_->post(
      [library = services_.photoLibrary, call, identifiers = std::move(identifiers)] {
        const dispatch::ForegroundScope foreground;
        call->resolve(resourcesAnswer(*library, identifiers));
      });
}

namespace {

// The identifiers of the option "uris", at most library::kMostUris of them.
std::vector<std::string> boundedIdentifiers(const bridge::PluginCall& call) {
  std::vector<std::string> uris = library::readUriList(call);
  // Cut before the conversion, so the limit counts the URIs as given, repeats included. Those past
  // it are dropped without an error.
  if (uris.size() > library::kMostUris) uris.resize(library::kMostUris);
  return library::identifiersForUris(uris);
}

}  // namespace

void LibraryPlugin::page(const bridge::CallPtr& call) {
  base::Result<library::PageRequest> request = library::readPageRequest(*call);
  // Comes before the access check, so a bad cursor rejects even when the library may not be read.
  if (!request) {
    call->reject("bad-cursor", request.error().message());
    return;
  }
  if (!services_.photoLibrary || !accessGranted(*services_.photoLibrary)) {
    call->resolve(library::emptyPageAnswer());
    return;
  }
  // The copy of the services keeps the type registry alive while its raw pointer is in use below,
  // whatever happens to the plugin's own members.
  pageQueue_->post([services = services_, call, request = *std::move(request)] {
    const dispatch::ForegroundScope foreground;
    // Access may have gone while the call waited.
    if (!accessGranted(*services.photoLibrary)) return call->resolve(library::emptyPageAnswer());
    call->resolve(library::pageAnswer(*services.photoLibrary, services.typeRegistry.get(),
                                      *services.environment, request));
  });
}

void LibraryPlugin::counts(const bridge::CallPtr& call) {
  // No value and an empty list mean different things: without a list the call goes on to
  // countsAnswer(), while an empty list is answered at once with empty counts.
  std::optional<std::vector<std::string>> identifiers;
  // "uris" that are not a list of strings count nothing, as an empty list does; null is no
  // list at all.
  if (const auto uris = call->optionMap().find("uris");
      uris != call->optionMap().end() && !uris->is_null()) {
    identifiers = boundedIdentifiers(*call);
  }
  if (!services_.photoLibrary || !accessGranted(*services_.photoLibrary) ||
      (identifiers && identifiers->empty())) {
    call->resolve(library::emptyCountsAnswer());
    return;
  }
  lookupQueue_->post(
      [library = services_.photoLibrary, call, identifiers = std::move(identifiers)] {
        const dispatch::ForegroundScope foreground;
        if (!accessGranted(*library)) return call->resolve(library::emptyCountsAnswer());
        call->resolve(library::countsAnswer(*library, identifiers));
      });
}

void LibraryPlugin::items(const bridge::CallPtr& call) {
  std::vector<std::string> identifiers = boundedIdentifiers(*call);
  // Unlike resources(), this checks access before posting, so a call without it is answered at
  // once and does not wait behind queued pages.
  if (identifiers.empty() || !services_.photoLibrary || !accessGranted(*services_.photoLibrary)) {
    call->resolve(Json{{"items", Json::array()}});
    return;
  }
  pageQueue_->post([services = services_, call, identifiers = std::move(identifiers)] {
    const dispatch::ForegroundScope foreground;
    if (!accessGranted(*services.photoLibrary))
      return call->resolve(Json{{"items", Json::array()}});
    call->resolve(library::itemsAnswer(*services.photoLibrary, services.typeRegistry.get(),
                                       *services.environment, identifiers));
  });
}

}  // namespace dd::assets
