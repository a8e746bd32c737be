// Value types of the photo library: what an asset, a resource and a collection are, and the
// numeric values the library uses for their kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dd::platform {

// Seconds since 1970-01-01 00:00:00 UTC; negative before 1970.
using Timestamp = double;

enum class AccessLevel { kAddOnly = 1, kReadWrite = 2 };

// Kept as the library's raw integer: a library may report a value outside the known ones,
// and callers must treat such values explicitly.
using AuthorizationStatus = int;
namespace authorization {
inline constexpr AuthorizationStatus kNotDetermined = 0;
inline constexpr AuthorizationStatus kRestricted = 1;
inline constexpr AuthorizationStatus kDenied = 2;
inline constexpr AuthorizationStatus kAuthorized = 3;
inline constexpr AuthorizationStatus kLimited = 4;
}  // namespace authorization

namespace media_type {
inline constexpr int kUnknown = 0;
inline constexpr int kImage = 1;
inline constexpr int kVideo = 2;
inline constexpr int kAudio = 3;
}  // namespace media_type

// Bit flags of Asset::mediaSubtypes.
namespace media_subtype {
inline constexpr std::uint64_t kPhotoPanorama = 1 << 0;
inline constexpr std::uint64_t kPhotoHDR = 1 << 1;
inline constexpr std::uint64_t kPhotoScreenshot = 1 << 2;
inline constexpr std::uint64_t kPhotoLive = 1 << 3;
inline constexpr std::uint64_t kVideoStreamed = 1 << 16;
inline constexpr std::uint64_t kVideoHighFrameRate = 1 << 17;
inline constexpr std::uint64_t kVideoTimelapse = 1 << 18;
}  // namespace media_subtype

namespace resource_type {
inline constexpr int kPhoto = 1;
inline constexpr int kVideo = 2;
inline constexpr int kAudio = 3;
inline constexpr int kAlternatePhoto = 4;
inline constexpr int kFullSizePhoto = 5;
inline constexpr int kFullSizeVideo = 6;
inline constexpr int kAdjustmentData = 7;
inline constexpr int kPairedVideo = 9;
inline constexpr int kFullSizePairedVideo = 10;
}  // namespace resource_type

namespace collection_type {
inline constexpr int kAlbum = 1;
inline constexpr int kSmartAlbum = 2;
}  // namespace collection_type

namespace collection_subtype {
inline constexpr std::int64_t kAlbumRegular = 2;
inline constexpr std::int64_t kSmartAlbumVideos = 202;
inline constexpr std::int64_t kSmartAlbumFavorites = 203;
inline constexpr std::int64_t kSmartAlbumUserLibrary = 209;
inline constexpr std::int64_t kSmartAlbumScreenshots = 211;
inline constexpr std::int64_t kSmartAlbumScreenRecordings = 217;
inline constexpr std::int64_t kAny = INT64_MAX;
}  // namespace collection_subtype

// A snapshot of one asset's properties, as they were when it was fetched.
struct Asset {
  std::string localIdentifier;  // opaque, stable, unique; used only as an exact-match key
  int mediaType = media_type::kUnknown;
  std::uint64_t mediaSubtypes = 0;
  std::optional<Timestamp> creationDate;
  std::optional<Timestamp> modificationDate;
  double duration = 0;  // seconds; 0 for still images
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  bool isFavorite = false;
};

// One stored file of an asset.
// How far a library's first reading of its storage has come: the assets taken in so far, of
// about how many it expects (an estimate that may grow while the storage is still being walked).
struct IndexingProgress {
  std::int64_t done = 0;
  std::int64_t estimate = 0;
};

struct AssetResource {
  std::string assetLocalIdentifier;
  int type = 0;  // resource_type
  std::string originalFilename;
  std::string uniformTypeIdentifier;
  std::optional<std::int64_t> fileSize;  // absent when the library does not know it
  // The folder holding the file, relative to the library's root ("" for the root itself);
  // absent from a library that keeps no folders.
  std::optional<std::string> folder;
};

struct AssetCollection {
  std::string localIdentifier;
  int type = collection_type::kAlbum;
  std::int64_t subtype = collection_subtype::kAlbumRegular;
  std::optional<std::string> localizedTitle;
};

// The answer of a fetch: a count and an ordered enumeration. Implementations may read
// lazily, so an enumeration of a large library need not hold it all in memory. Safe to
// use from any thread, one enumeration at a time.
template <typename T>
class FetchResult {
 public:
  FetchResult() = default;
  FetchResult(const FetchResult&) = delete;
  FetchResult& operator=(const FetchResult&) = delete;
  virtual ~FetchResult() = default;

  virtual std::size_t count() const = 0;
  virtual std::optional<T> firstObject() const = 0;
  // Calls `visit` for every object in order with its zero-based position. The reference is
  // valid only during that call.
  virtual void enumerateObjects(const std::function<void(const T&, std::size_t)>& visit) const = 0;
};

// A fetch result held in memory.
template <typename T>
class VectorFetchResult final : public FetchResult<T> {
 public:
  explicit VectorFetchResult(std::vector<T> objects) : objects_(std::move(objects)) {}
  std::size_t count() const override { return objects_.size(); }
  std::optional<T> firstObject() const override {
    if (objects_.empty()) return std::nullopt;
    return objects_.front();
  }
  void enumerateObjects(const std::function<void(const T&, std::size_t)>& visit) const override {
    for (std::size_t i = 0; i < objects_.size(); ++i) visit(objects_[i], i);
  }
  const std::vector<T>& objects() const { return objects_; }

 private:
  const std::vector<T> objects_;
};

using AssetFetchResult = FetchResult<Asset>;
using AssetFetchResultPtr = std::shared_ptr<const AssetFetchResult>;
using CollectionFetchResult = FetchResult<AssetCollection>;
using CollectionFetchResultPtr = std::shared_ptr<const CollectionFetchResult>;

}  // namespace dd::platform
