#include "media/thumbnails.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "dispatch/foreground_work.h"
#include "library/asset_identity.h"
#include "storage/atomic_file.h"
#include "storage/folders.h"

namespace dd::media {
namespace {

using bridge::Json;

std::int64_t sideOption(const bridge::PluginCall& call, std::string_view key,
                        std::int64_t fallback) {
  const std::optional<std::int64_t> value = call.optionInt(key);
  if (!value) return fallback;
  return std::max(*value, kMinimumThumbnailSide);
}

void answerPath(const bridge::CallPtr& call, const std::string& path) {
  call->resolve(Json{{"path", path}});
}

// One synchronous request; the handler has run when requestImage returns.
std::shared_ptr<const platform::Image> renderOnce(platform::ImageManager& manager,
                                                  const platform::Asset& asset,
                                                  platform::PixelSize target,
                                                  platform::DeliveryMode delivery,
                                                  bool networkAccessAllowed) {
  platform::ImageRequestOptions options;
  options.synchronous = true;
  options.deliveryMode = delivery;
  options.resizeMode = platform::ResizeMode::kFast;
  options.networkAccessAllowed = networkAccessAllowed;
  std::shared_ptr<const platform::Image> kept;
  manager.requestImage(
      asset, target, platform::ContentMode::kAspectFit, options,
      [&kept](std::shared_ptr<const platform::Image> image, const platform::ImageResultInfo&) {
        if (image) kept = std::move(image);
      });
  return kept;
}

// The JPEG bytes of the asset at `target`, or nothing. The best rendering is asked for first,
// from the network if need be; an asset whose original cannot be had (offline, no cloud access)
// still gets whatever the device holds locally.
std::optional<std::string> renderJpeg(platform::ImageManager& manager, const platform::Asset& asset,
                                      platform::PixelSize target) {
  std::shared_ptr<const platform::Image> image =
      renderOnce(manager, asset, target, platform::DeliveryMode::kHighQualityFormat, true);
  if (!image) {
    image = renderOnce(manager, asset, target, platform::DeliveryMode::kFastFormat, false);
  }
  if (!image) return std::nullopt;
  // The delivered size is already near the target; a further resize would only cost time.
  return image->jpegData(kThumbnailJpegQuality);
}

bool renderToFile(platform::PhotoLibrary& library, platform::ImageManager& manager,
                  const std::string& identifier, platform::PixelSize target,
                  const std::filesystem::path& file) {
  const std::optional<platform::Asset> asset = library::fetchAssetByIdentifier(library, identifier);
  if (!asset) return false;
  const std::optional<std::string> bytes = renderJpeg(manager, *asset, target);
  return bytes && storage::replaceFileAtomically(file, *bytes);
}

}  // namespace

Thumbnails::Thumbnails(std::shared_ptr<platform::PhotoLibrary> library,
                       std::shared_ptr<platform::ImageManager> imageManager,
                       std::shared_ptr<platform::Environment> environment,
                       dispatch::OperationQueue& thumbQueue,
                       std::shared_ptr<platform::ServedFiles> served,
                       std::shared_ptr<platform::CacheKeeper> keeper)
    : library_(std::move(library)),
      imageManager_(std::move(imageManager)),
      environment_(std::move(environment)),
      thumbQueue_(thumbQueue),
      served_(std::move(served)),
      keeper_(std::move(keeper)) {}

void Thumbnails::thumbnail(const bridge::CallPtr& call) {
  const std::optional<std::string> uri = call->optionText("uri");
  if (!uri || uri->empty()) {
    answerPath(call, "");
    return;
  }
  const platform::PixelSize target{sideOption(*call, "width", kDefaultThumbnailWidth),
                                   sideOption(*call, "height", kDefaultThumbnailHeight)};
  std::string identifier = library::localIdentifierFromUri(*uri);
  const std::string key =
      identifier + "_" + std::to_string(target.width) + "_" + std::to_string(target.height);
  std::filesystem::path file =
      storage::thumbsCacheDir(*environment_) / (storage::sha256Hex(key) + ".jpg");

  // A file cached while access was wider must not outlive the person's "Don't allow": what the
  // library does not show now is answered as an asset it cannot find, cached or not.
  const platform::AuthorizationStatus status =
      library_->authorizationStatus(platform::AccessLevel::kReadWrite);
  if (status != platform::authorization::kAuthorized &&
      status != platform::authorization::kLimited) {
    answerPath(call, "");
    return;
  }

  // With full access a cached file stands for the asset even after the asset is gone: the web
  // layer may still show what it had, and the hit stays a single existence test. Limited access
  // costs one lookup by identifier on a hit, the same the render would make first. The keeper
  // hears of the answer before the test: it either removed the file already, and the file is
  // rendered again, or keeps it for the page to load.
  platform::noteCacheAnswered(keeper_, file);
  std::error_code ignored;
  if (std::filesystem::exists(file, ignored)) {
    const bool shown = status == platform::authorization::kAuthorized ||
                       library::fetchAssetByIdentifier(*library_, identifier).has_value();
    if (shown && served_) served_->note(file, identifier);
    answerPath(call, shown ? file.string() : std::string());
    return;
  }

  // No lock and no de-duplication: two renders of one file write the same bytes, and each
  // replaces the file atomically, so a reader never sees a partial thumbnail.
  thumbQueue_.addOperation([library = library_, manager = imageManager_, served = served_,
                            keeper = keeper_, identifier = std::move(identifier), call, target,
                            file = std::move(file)] {
    // The call already counts as foreground work from its dispatch; a render under way takes
    // one more background worker away, since the decode wants a core of its own beside the
    // thread that serves the page.
    const dispatch::ForegroundScope foreground;
    // The image and its bytes are gone when renderToFile returns, before the answer is sent.
    bool written = false;
    {
      const platform::CacheWriting writing(keeper, file);
      written = renderToFile(*library, *manager, identifier, target, file);
    }
    if (written && served) served->note(file, identifier);
    answerPath(call, written ? file.string() : std::string());
  });
}

}  // namespace dd::media
