// Which files of one folder make one asset: phones and cameras write several files for one
// picture (a still and its short clip, an edited render beside its original, a JPEG beside a
// RAW, sidecars naming the file they describe), and the library shows each picture once.
// Pure functions of names, types and the few probed facts that tell a Live Photo's clip from
// any other video; no file is read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dd::platform::linux_desktop {

// The kinds of files that describe another file and are no media of their own.
enum class SidecarKind { kNone, kXmp, kAdjustments, kExportJson };

// By the name's extension alone (".xmp", ".aae", ".json", any case).
SidecarKind sidecarKindOf(std::string_view fileName);

// The UTI the catalog records for a sidecar; empty for kNone.
std::string_view sidecarUti(SidecarKind kind);

// One file of a folder as the pairing sees it. Views: the caller keeps the strings alive.
struct PairingFile {
  std::string_view name;
  std::string_view uti;  // a sidecar's is sidecarUti()
  int mediaType = 0;     // platform::media_type; kUnknown for a sidecar
  std::int64_t size = 0;
  double duration = 0;                 // seconds, as probed; 0 when unknown
  std::string_view contentIdentifier;  // empty when the file carries none
  std::int64_t embeddedVideoOffset = 0;
  std::int64_t embeddedVideoLength = 0;  // 0: no clip inside the file
};

struct PairedResource {
  std::size_t file = 0;  // index into the input
  int type = 0;          // platform::resource_type
  // The resource is the byte range embeddedVideoOffset/Length of `file`, not all of it.
  bool embedded = false;

  bool operator==(const PairedResource&) const = default;
};

struct PairedAsset {
  int mediaType = 0;  // platform::media_type
  // In library order: by resource type, then by name.
  std::vector<PairedResource> resources;
  // The resource that stands for the asset (full-size photo, else photo; the video or sound
  // of a video or audio asset).
  std::size_t primary = 0;
  // Subtypes the grouping itself tells (media_subtype::kPhotoLive), added to the primary's.
  std::uint64_t subtypes = 0;
};

// A clip of at most this many seconds beside a still of its stem is the still's Live Photo
// video when neither file carries a content identifier.
inline constexpr double kMaxPairedClipSeconds = 4.0;

// For each file, the file it is a sidecar of (an index into `files`); nothing for files that
// are no sidecar and for sidecars that name no file here (orphans, which are no asset).
std::vector<std::optional<std::size_t>> sidecarOwners(std::span<const PairingFile> files);

// The key a media file (no sidecar) pairs under: its lower-case stem, an edited render's or
// adjusted original's that of its original ("IMG_E1234.JPG" and "IMG_1234.HEIC" share one).
// Media files of different keys never make one asset, so a folder without sidecars can be
// paired in parts split along keys.
std::string pairingKey(std::string_view fileName);

// The assets `files` (one folder's) make, in the order of their primary files. Files in no
// asset: orphan sidecars. Any thread.
std::vector<PairedAsset> pairFiles(std::span<const PairingFile> files);

}  // namespace dd::platform::linux_desktop
