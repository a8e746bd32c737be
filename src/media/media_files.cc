#include "media/media_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/random.h"
#include "library/asset_identity.h"
#include "storage/folders.h"

namespace dd::media {
namespace {

using bridge::Json;
namespace fs = std::filesystem;

void answerPath(const bridge::CallPtr& call, const std::string& path) {
  call->resolve(Json{{"path", path}});
}

std::string extensionFor(const platform::TypeRegistry& registry, const platform::Asset& asset,
                         const platform::AssetResource& resource) {
  if (auto extension = registry.preferredFilenameExtension(resource.uniformTypeIdentifier)) {
    return *extension;
  }
  return asset.mediaType == platform::media_type::kVideo ? "mov" : "jpg";
}

struct CacheEntry {
  fs::path path;
  fs::file_time_type modified;
};

// The visible entries directly in `folder`, or nothing when the folder cannot be listed whole.
std::optional<std::vector<CacheEntry>> listEntries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<CacheEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    const fs::path& path = it->path();
    if (path.filename().string().starts_with('.')) continue;
    std::error_code unreadable;
    fs::file_time_type modified = fs::last_write_time(path, unreadable);
    // An entry of unknown age (a dangling link, a file gone meanwhile) goes first: it is the
    // least likely to be something the web layer is playing.
    if (unreadable) modified = fs::file_time_type::min();
    entries.push_back({path, modified});
  }
  if (error) return std::nullopt;
  return entries;
}

}  // namespace

// Exports in flight keep their temporary file in the cache folder while the resource manager
// writes it. Pruning must not delete such a file under a running export, so the names of those
// files are kept here. Pruning (on scanQueue) and the completions' renames (on the manager's
// threads) also take the one mutex for their whole file work: a prune that listed the folder
// never deletes a preview that a completion has just renamed into place and is answering with.
// The temporary files of running exports still count as entries of the folder; they are only
// skipped when deleting, so the cache may briefly hold more than kPreviewsKept old entries.
struct MediaFiles::State {
  // Set by the constructor, before any job can run; read-only afterwards.
  std::shared_ptr<platform::PhotoLibrary> library;
  std::shared_ptr<platform::ResourceManager> resourceManager;
  std::shared_ptr<platform::TypeRegistry> typeRegistry;
  std::shared_ptr<platform::Environment> environment;
  // Told of every file answered; may be null.
  std::shared_ptr<platform::ServedFiles> served;
  // Told of every file answered, written and pruned; may be null.
  std::shared_ptr<platform::CacheKeeper> keeper;

  base::Mutex mutex;
  std::set<std::string> exporting GUARDED_BY(mutex);  // file names inside the cache folder

  // Deletes every visible entry but the kPreviewsKept newest once there are kPruneThreshold
  // or more. Failures are ignored: pruning only keeps the folder small.
  void prune(const fs::path& folder) {
    base::MutexLock lock(mutex);
    std::optional<std::vector<CacheEntry>> entries = listEntries(folder);
    if (!entries || entries->size() < kPruneThreshold) return;
    std::stable_sort(
        entries->begin(), entries->end(),
        [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
    const std::size_t doomed = entries->size() - kPreviewsKept;
    for (std::size_t i = 0; i < doomed; ++i) {
      const fs::path& path = (*entries)[i].path;
      if (exporting.count(path.filename().string()) > 0) continue;
      std::error_code ignored;
      if (fs::remove(path, ignored) && keeper) keeper->noteRemoved(path);
    }
  }

  void finishExport(const bridge::CallPtr& call, const fs::path& temporary, const fs::path& preview,
                    const std::optional<std::string>& error, const std::string& identifier) {
    bool placed = false;
    {
      base::MutexLock lock(mutex);
      std::error_code failure;
      if (!error) {
        // rename() replaces an existing preview in one step: a reader sees the old file or the
        // new one, never none, and nothing can fail between a deletion and the move.
        fs::rename(temporary, preview, failure);
        placed = !failure;
      }
      if (!placed) fs::remove(temporary, failure);
      exporting.erase(temporary.filename().string());
    }
    if (placed && served) served->note(preview, identifier);
    answerPath(call, placed ? preview.string() : std::string());
  }

  static void runJob(const std::shared_ptr<State>& state, const bridge::CallPtr& call,
                     const std::string& identifier) {
    const std::optional<platform::Asset> asset =
        library::fetchAssetByIdentifier(*state->library, identifier);
    if (!asset) return answerPath(call, "");
    const std::optional<platform::AssetResource> resource =
        library::primaryResource(*state->library, *asset);
    if (!resource) return answerPath(call, "");

    const fs::path folder = storage::videoCacheDir(*state->environment);
    const fs::path preview = folder / (storage::sha256Hex(identifier) + "." +
                                       extensionFor(*state->typeRegistry, *asset, *resource));
    // Before the test, so that the keeper either removed the file already or keeps it.
    platform::noteCacheAnswered(state->keeper, preview);
    std::error_code ignored;
    if (fs::exists(preview, ignored)) {
      if (state->served) state->served->note(preview, identifier);
      return answerPath(call, preview.string());
    }

    state->prune(folder);
    const std::string name = base::randomUuid() + ".tmp";
    const fs::path temporary = folder / name;
    {
      base::MutexLock lock(state->mutex);
      state->exporting.insert(name);
    }
    // Not under the mutex: a manager may call the completion before writeData returns.
    platform::ResourceRequestOptions options;
    options.networkAccessAllowed = true;
    // Held until the completion has put the preview in place (or given up).
    auto writing = std::make_shared<platform::CacheWriting>(state->keeper, preview);
    state->resourceManager->writeData(
        *resource, temporary, options,
        [state, call, temporary, preview, identifier,
         writing = std::move(writing)](std::optional<std::string> error) mutable {
          state->finishExport(call, temporary, preview, error, identifier);
          writing.reset();
        });
  }
};

MediaFiles::MediaFiles(std::shared_ptr<platform::PhotoLibrary> library,
                       std::shared_ptr<platform::ResourceManager> resourceManager,
                       std::shared_ptr<platform::TypeRegistry> typeRegistry,
                       std::shared_ptr<platform::Environment> environment,
                       dispatch::SerialQueue& scanQueue,
                       std::shared_ptr<platform::ServedFiles> served,
                       std::shared_ptr<platform::CacheKeeper> keeper)
    : state_(std::make_shared<State>()), scanQueue_(scanQueue) {
  state_->served = std::move(served);
  state_->keeper = std::move(keeper);
  state_->library = std::move(library);
  state_->resourceManager = std::move(resourceManager);
  state_->typeRegistry = std::move(typeRegistry);
  state_->environment = std::move(environment);
}

void MediaFiles::mediaUrl(const bridge::CallPtr& call) {
  const std::optional<std::string> uri = call->optionText("uri");
  if (!uri || uri->empty()) return answerPath(call, "");
  scanQueue_.post([state = state_, call, identifier = library::localIdentifierFromUri(*uri)] {
    State::runJob(state, call, identifier);
  });
}

}  // namespace dd::media
