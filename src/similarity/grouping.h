// Groups of duplicate and similar pictures among analysed assets. Pure code: the plugin
// gathers the candidates, this finds the groups without comparing all pairs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace dd::similarity {

inline constexpr int kDefaultDuplicateDistance = 4;
inline constexpr int kDefaultSimilarDistance = 10;
// Beyond this a 64-bit DCT hash joins pictures that only share a layout; the limit also
// bounds the duplicate search (see findGroups).
inline constexpr int kMaximumDistance = 15;
inline constexpr double kSimilarWindowSeconds = 10 * 60;
// Sharpness scores this close to the sharpest count as a tie, broken by size: a resized copy
// and its original score alike, and the original should win.
inline constexpr double kSharpnessTieRatio = 0.9;
// Duplicates must also look the same in miniature (mean grey-level difference at most this):
// re-saved, resized and recompressed copies differ by well under one level, a burst shot 1%
// apart or a 5% crop by more than one, a brightened copy by tens.
inline constexpr double kDuplicateMiniatureDifference = 1.0;

struct Candidate {
  std::optional<std::uint64_t> hash;
  std::optional<std::string> digest;
  // See perceptual.h; empty when unknown, and then the hash alone decides.
  std::string miniature;
  // Seconds since 1970; NaN when unknown (never within any window).
  double time = std::numeric_limits<double>::quiet_NaN();
  double sharpness = 0;
  std::int64_t pixels = 0;  // width x height
  std::int64_t bytes = 0;
};

enum class GroupKind { kDuplicates, kSimilar };

struct GroupRules {
  GroupKind kind = GroupKind::kDuplicates;
  // Largest hash distance that joins two pictures; clamped to 0..kMaximumDistance.
  int distance = kDefaultDuplicateDistance;
  double windowSeconds = kSimilarWindowSeconds;
  double miniatureDifference = kDuplicateMiniatureDifference;
};

// Duplicates: the same digest, or hash distance at most `distance` and miniatures alike (see
// kDuplicateMiniatureDifference). Similar: hash distance at
// most `distance` and times at most `windowSeconds` apart. Groups are the connected pictures
// (each joined to at least one other member), two or more; members oldest first (unknown times
// last, then by index), groups by their oldest member. Indices are into `candidates`.
//
// Neither compares all pairs. Similar pictures are met in time order, each with those taken
// within the window after it. Duplicates are found by multi-index hashing: the hashes are cut
// into blocks of about log2(n) bits, and two hashes within d bits agree within d / blocks bits
// on at least one block, so only the pictures in nearby buckets of each block are compared.
std::vector<std::vector<std::size_t>> findGroups(const std::vector<Candidate>& candidates,
                                                 const GroupRules& rules);

// The member to keep: the sharpest (ties within kSharpnessTieRatio), then the most pixels,
// then the most bytes, then the oldest.
std::size_t bestOf(const std::vector<std::size_t>& group, const std::vector<Candidate>& candidates);

}  // namespace dd::similarity
