/*
 * Groups the files of one folder into assets by comparing lower-case stems, types and probed
 * facts. pairFiles sorts media indexes into groups per stem, builds photo assets from them, gives
 * what is left an asset each, then attaches sidecars through sidecarOwners and puts resources and
 * assets in order. Files are handled as indexes into the caller's span, and one `used` vector
 * shared by the picking helpers keeps a file from being taken twice. The img_e/img_o stem rule is
 * shared by pairFiles, sidecarOwners and pairingKey, so a change to it affects all three.
 */
#include "platform/linux/library/pairing.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "platform/linux/media/export_sidecar.h"
#include "platform/photo_types.h"
#include "platform/type_registry.h"

namespace dd::platform::linux_desktop {
namespace {

// Marks "no file" or "no asset" where an index is expected; no real index reaches this value.
constexpr std::size_t kNone = SIZE_MAX;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which the
  // bytes of UTF-8 names can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name without its last extension, as path::stem().
std::string_view stemOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// Uses the same dot rule as stemOf, so a name such as ".xmp" is all stem and has no extension, and
// therefore counts as no sidecar.
std::string_view extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

// "img_e1234" (lower case) to "img_1234", the stem of the original an editor's render sits
// beside; the same for "img_o1234", which phones give the original's adjustments. Empty for
// other stems.
std::string originalStemOf(const std::string& stem) {
  // "img_e" is five characters, so asking for six guarantees at least one character after the
  // letter; all_of would accept an empty rest and yield the bare stem "img_".
  if (stem.size() < 6 || stem.compare(0, 4, "img_") != 0) return {};
  if (stem[4] != 'e' && stem[4] != 'o') return {};
  const std::string digits = stem.substr(5);
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return {};
  }
  return "img_" + digits;
}

bool isStill(const PairingFile& file) { return file.mediaType == media_type::kImage; }
bool isVideo(const PairingFile& file) { return file.mediaType == media_type::kVideo; }

// Whether `clip` is the moving part of `still`: the phone wrote the same identifier into
// both, or, when one of them carries none, the clip is as short as such clips are.
bool clipBelongs(const PairingFile& still, const PairingFile& clip) {
  // When both identifiers are present they decide alone: a mismatch rejects even a two-second
  // clip, and a match accepts a clip of any length.
  if (!still.contentIdentifier.empty() && !clip.contentIdentifier.empty()) {
    return still.contentIdentifier == clip.contentIdentifier;
  }
  // A duration of 0 means unknown, so such a clip is not paired on length.
  return clip.duration > 0 && clip.duration <= kMaxPairedClipSeconds;
}

// Of several candidates, the one a phone would have written: a matching identifier first,
// then a QuickTime movie, then the first name.
std::size_t bestClip(std::span<const PairingFile> files, const PairingFile& still,
                     const std::vector<std::size_t>& clips, const std::vector<bool>& used) {
  std::size_t best = kNone;
  const auto rank = [&](std::size_t i) {
    const PairingFile& clip = files[i];
    const bool sameId =
        !clip.contentIdentifier.empty() && clip.contentIdentifier == still.contentIdentifier;
    const bool movie = lower(extensionOf(clip.name)) == "mov";
    // Tuples compare from left to right and false sorts before true, hence the negations: a
    // matching identifier outranks a .mov extension, which outranks the name.
    return std::tuple(!sameId, !movie, clip.name);
  };
  for (const std::size_t i : clips) {
    // Clips already in an asset are passed over, so a second still of the same stem can only get a
    // clip that is left.
    if (used[i] || !clipBelongs(still, files[i])) continue;
    if (best == kNone || rank(i) < rank(best)) best = i;
  }
  return best;
}

// Of several stills of one stem, the one that is the picture: HEIC, then JPEG, then the rest
// by name.
std::size_t bestStill(std::span<const PairingFile> files, const std::vector<std::size_t>& stills,
                      const std::vector<bool>& used) {
  std::size_t best = kNone;
  const auto rank = [&](std::size_t i) {
    const std::string_view uti = files[i].uti;
    const int kind = uti == "public.heic" ? 0 : uti == "public.jpeg" ? 1 : 2;
    return std::pair(kind, files[i].name);
  };
  for (const std::size_t i : stills) {
    if (used[i]) continue;
    if (best == kNone || rank(i) < rank(best)) best = i;
  }
  return best;
}

// The media of one lower-case stem, as indexes into the input. RAW files are kept apart because
// they become the alternate when a still exists and the photo when none does.
struct StemFiles {
  std::vector<std::size_t> stills;  // not RAW
  std::vector<std::size_t> raws;
  std::vector<std::size_t> videos;
};

}  // namespace

SidecarKind sidecarKindOf(std::string_view fileName) {
  const std::string extension = lower(extensionOf(fileName));
  if (extension == "xmp") return SidecarKind::kXmp;
  if (extension == "aae") return SidecarKind::kAdjustments;
  if (extension == "json") return SidecarKind::kExportJson;
  return SidecarKind::kNone;
}

std::string_view sidecarUti(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::kXmp:
      return "com.adobe.xmp";
    case SidecarKind::kAdjustments:
      return "com.apple.photos.adjustment-data";
    case SidecarKind::kExportJson:
      return "public.json";
    case SidecarKind::kNone:
      break;
  }
  return {};
}

// Works in two passes, since a sidecar may come before its media in the input: the first indexes
// all media by name, the second looks up each sidecar. Owners are always media files, never other
// sidecars.
std::vector<std::optional<std::size_t>> sidecarOwners(std::span<const PairingFile> files) {
  std::vector<std::optional<std::size_t>> owners(files.size());
  // Media by lower-case stem and by lower-case name; by the first few bytes of the name for
  // the export JSON, whose name may be cut to fit a limit (so no exact key finds it).
  constexpr std::size_t kPrefix = 12;
  std::unordered_map<std::string, std::vector<std::size_t>> byStem;
  std::unordered_map<std::string, std::size_t> byName;
  // The keys are views into the caller's names, so building them copies nothing. Unlike the other
  // two maps, this one is case-sensitive.
  std::unordered_map<std::string_view, std::vector<std::size_t>> byPrefix;
  const bool anySidecar = std::any_of(files.begin(), files.end(), [](const PairingFile& file) {
    return file.mediaType == media_type::kUnknown && sidecarKindOf(file.name) != SidecarKind::kNone;
  });
  if (!anySidecar) return owners;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].mediaType == media_type::kUnknown) continue;
    byStem[lower(stemOf(files[i].name))].push_back(i);
    // emplace keeps the first entry, so of two names that differ only in case the earlier file in
    // the input owns the sidecar.
    byName.emplace(lower(files[i].name), i);
    byPrefix[files[i].name.substr(0, kPrefix)].push_back(i);
  }
  // What an XMP of a stem describes: the RAW a developer edits, else the picture, else a clip.
  const auto preferred = [&](const std::vector<std::size_t>& candidates) {
    // Needs at least one candidate; the callers pass either a byStem entry, which is created with
    // its first file, or a list they have checked.
    std::size_t best = candidates.front();
    const auto rank = [&](std::size_t i) {
      const int kind = isRawImageType(files[i].uti) ? 0 : isStill(files[i]) ? 1 : 2;
      return std::pair(kind, files[i].name);
    };
    for (const std::size_t i : candidates) {
      if (rank(i) < rank(best)) best = i;
    }
    return best;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].mediaType != media_type::kUnknown) continue;
    const std::string_view name = files[i].name;
    switch (sidecarKindOf(name)) {
      case SidecarKind::kNone:
        break;
      case SidecarKind::kXmp: {
        // "NAME.EXT.xmp" names its file; "NAME.xmp" its stem.
        const std::string stem = lower(stemOf(name));
        // The full name is tried first: "IMG_1.JPG.xmp" has the stem "img_1.jpg" and finds that
        // very file, while "IMG_1.xmp" gives "img_1", which is no file name here and falls through
        // to the stem.
        if (const auto found = byName.find(stem); found != byName.end()) {
          owners[i] = found->second;
        } else if (const auto stems = byStem.find(stem); stems != byStem.end()) {
          owners[i] = preferred(stems->second);
        }
        break;
      }
      case SidecarKind::kAdjustments: {
        std::string stem = lower(stemOf(name));
        // "IMG_O1234.AAE" and "IMG_E1234.AAE" are both looked up as "img_1234", so they go to the
        // original and not to the render.
        if (const std::string original = originalStemOf(stem); !original.empty()) stem = original;
        const auto stems = byStem.find(stem);
        if (stems == byStem.end()) break;
        // Clips sharing the stem are dropped, so adjustments beside nothing but a video stay
        // without an owner. RAW files count as stills here.
        std::vector<std::size_t> stills;
        for (const std::size_t file : stems->second) {
          if (isStill(files[file])) stills.push_back(file);
        }
        if (!stills.empty()) owners[i] = preferred(stills);
        break;
      }
      case SidecarKind::kExportJson:
        // Media names shorter than 12 bytes are filed under their whole name, so each length has
        // to be tried: "a.jpg.json" finds "a.jpg" at length 5. The loop ends at the first owner
        // found.
        for (std::size_t length = 1; length <= std::min(kPrefix, name.size()) && !owners[i];
             ++length) {
          const auto found = byPrefix.find(name.substr(0, length));
          if (found == byPrefix.end()) continue;
          for (const std::size_t media : found->second) {
            // The shared prefix only narrows the search; this call makes the decision.
            if (isExportSidecarOf(name, files[media].name)) {
              owners[i] = media;
              break;
            }
          }
        }
        break;
    }
  }
  return owners;
}

// Must agree with the grouping in pairFiles: if files that can join one asset got different keys,
// a folder split along keys would lose those pairs.
std::string pairingKey(std::string_view fileName) {
  std::string key = lower(stemOf(fileName));
  if (std::string original = originalStemOf(key); !original.empty()) return original;
  return key;
}

std::vector<PairedAsset> pairFiles(std::span<const PairingFile> files) {
  // An ordered map visits "img_1234" before "img_e1234", as digits sort before letters, and makes
  // the result independent of hashing.
  std::map<std::string, StemFiles> stems;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PairingFile& file = files[i];
    if (file.mediaType == media_type::kUnknown || file.mediaType == media_type::kAudio) continue;
    StemFiles& stem = stems[lower(stemOf(file.name))];
    if (isVideo(file)) {
      stem.videos.push_back(i);
    } else if (isRawImageType(file.uti)) {
      stem.raws.push_back(i);
    } else {
      stem.stills.push_back(i);
    }
  }

  std::vector<bool> used(files.size(), false);
  // Asset of each file, for the sidecars.
  std::vector<std::size_t> assetOf(files.size(), kNone);
  std::vector<PairedAsset> assets;
  // Call this before the asset is pushed: assets.size() is then the position it will get. An
  // embedded clip is a range of a file already recorded, so it marks nothing.
  const auto add = [&](PairedAsset& asset, std::size_t file, int type, bool embedded = false) {
    asset.resources.push_back({file, type, embedded});
    if (!embedded) {
      used[file] = true;
      assetOf[file] = assets.size();
    }
  };

  // The stems of edited renders whose original is here are taken with the original.
  for (auto& [stem, group] : stems) {
    if (!originalStemOf(stem).empty() && stems.count(originalStemOf(stem)) > 0) {
      // The count check above ensures that this lookup inserts nothing while the map is being
      // walked.
      const StemFiles& original = stems[originalStemOf(stem)];
      if (!original.stills.empty() || !original.raws.empty()) continue;
    }
    // Each round makes one asset from the best unused still and RAW. With A.HEIC, A.JPG and one
    // RAW of stem "a", the first round takes the HEIC with the RAW and the second the JPG alone.
    for (;;) {
      std::size_t photo = bestStill(files, group.stills, used);
      std::size_t alternate = kNone;
      if (photo != kNone) {
        alternate = bestStill(files, group.raws, used);
      } else {
        photo = bestStill(files, group.raws, used);
      }
      if (photo == kNone) break;
      PairedAsset asset;
      asset.mediaType = media_type::kImage;
      add(asset, photo, resource_type::kPhoto);
      if (alternate != kNone) add(asset, alternate, resource_type::kAlternatePhoto);
      std::size_t clip = bestClip(files, files[photo], group.videos, used);
      // A separate clip wins over one inside the photo, so an asset gets at most one paired video.
      if (clip != kNone) {
        add(asset, clip, resource_type::kPairedVideo);
      } else if (files[photo].embeddedVideoLength > 0) {
        add(asset, photo, resource_type::kPairedVideo, true);
      }
      bool live = clip != kNone || files[photo].embeddedVideoLength > 0;
      // "IMG_E1234.JPG" and its clip beside "IMG_1234.JPG".
      const std::string edited = "img_e" + stem.substr(std::min<std::size_t>(4, stem.size()));
      if (stem.compare(0, 4, "img_") == 0 && originalStemOf(edited) == stem) {
        const auto found = stems.find(edited);
        if (found != stems.end()) {
          const std::size_t render = bestStill(files, found->second.stills, used);
          if (render != kNone) {
            add(asset, render, resource_type::kFullSizePhoto);
            const std::size_t renderClip =
                bestClip(files, files[render], found->second.videos, used);
            if (renderClip != kNone) {
              add(asset, renderClip, resource_type::kFullSizePairedVideo);
              live = true;
            }
          }
        }
      }
      if (live) asset.subtypes |= media_subtype::kPhotoLive;
      assets.push_back(std::move(asset));
    }
  }

  // Everything else is an asset of its own, as a file alone always was.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PairingFile& file = files[i];
    // Catches audio, videos not taken as clips, and files of skipped edited stems that the
    // original did not take, such as a second render.
    if (used[i] || file.mediaType == media_type::kUnknown) continue;
    PairedAsset asset;
    asset.mediaType = file.mediaType;
    const int type = file.mediaType == media_type::kVideo   ? resource_type::kVideo
                     : file.mediaType == media_type::kAudio ? resource_type::kAudio
                                                            : resource_type::kPhoto;
    add(asset, i, type);
    if (file.mediaType == media_type::kImage && file.embeddedVideoLength > 0) {
      add(asset, i, resource_type::kPairedVideo, true);
      asset.subtypes |= media_subtype::kPhotoLive;
    }
    assets.push_back(std::move(asset));
  }

  // Has to run before the assets are sorted, because assetOf holds their positions in the order
  // they were built.
  const std::vector<std::optional<std::size_t>> owners = sidecarOwners(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!owners[i] || assetOf[*owners[i]] == kNone) continue;
    PairedAsset& asset = assets[assetOf[*owners[i]]];
    asset.resources.push_back({i, resource_type::kAdjustmentData, false});
  }

  for (PairedAsset& asset : assets) {
    // The primary is an index into this list, so it is chosen only after the sort.
    std::stable_sort(asset.resources.begin(), asset.resources.end(),
                     [&](const PairedResource& a, const PairedResource& b) {
                       if (a.type != b.type) return a.type < b.type;
                       return files[a.file].name < files[b.file].name;
                     });
    const auto primaryOf = [&](int type) {
      for (std::size_t r = 0; r < asset.resources.size(); ++r) {
        if (asset.resources[r].type == type && !asset.resources[r].embedded) return r;
      }
      return kNone;
    };
    std::size_t primary = primaryOf(resource_type::kFullSizePhoto);
    if (primary == kNone) primary = primaryOf(resource_type::kPhoto);
    // Video and audio assets have no photo resource and fall back to their first one.
    asset.primary = primary == kNone ? 0 : primary;
  }
  // Every asset has at least one resource, and no two share a primary file, so the order is fully
  // determined.
  std::sort(assets.begin(), assets.end(), [](const PairedAsset& a, const PairedAsset& b) {
    return a.resources[a.primary].file < b.resources[b.primary].file;
  });
  return assets;
}

}  // namespace dd::platform::linux_desktop
