// Groups of duplicate and similar pictures and videos among analysed assets. Pure code: the
// plugin gathers the candidates, this finds the groups without comparing all pairs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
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
// Two videos run alike when their durations differ by at most the larger of these: containers
// round the length differently, a remux drops a frame, but a clip cut to half is another clip.
inline constexpr double kDurationToleranceSeconds = 1.0;
inline constexpr double kDurationToleranceRatio = 0.02;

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
  // Videos: `hash` and `miniature` are the middle frame's, `frameHashes` every sampled one's
  // (see platform::GreyVideo). A video without frame hashes or duration (analysed before they
  // were kept) is a duplicate only by its digest.
  bool video = false;
  std::vector<std::uint64_t> frameHashes;
  std::optional<double> durationSeconds;
};

enum class GroupKind { kDuplicates, kSimilar };

struct GroupRules {
  GroupKind kind = GroupKind::kDuplicates;
  // Largest hash distance that joins two pictures; clamped to 0..kMaximumDistance.
  int distance = kDefaultDuplicateDistance;
  double windowSeconds = kSimilarWindowSeconds;
  double miniatureDifference = kDuplicateMiniatureDifference;
  // Similar only: the duplicates found at this distance are one picture to it (their best),
  // so that it does not list again what the duplicates show. Below 0: none are.
  int duplicateDistance = kDefaultDuplicateDistance;
};

// Duplicates: the same digest, or hash distance at most `distance` and miniatures alike (see
// kDuplicateMiniatureDifference); two videos also need durations that agree (see
// kDurationToleranceSeconds) and every sampled frame within `distance`. Similar: hash distance
// at most `distance` and times at most `windowSeconds` apart, among the duplicates' best
// members (see `duplicateDistance`) and the pictures no duplicate has. A still and a video are
// neither. Groups are the connected members (each joined to at least one other member), two
// or more; members oldest first (unknown times last, then by index), groups by their oldest
// member. Indices are into `candidates`. Nothing when `stop` is raised before the end, which
// comes soon after.
//
// Neither compares all pairs, and neither compares members already joined. Equal hashes are
// one entry, whose members are told apart by their miniatures against the entry's few
// distinct ones. Duplicates between entries are found by multi-index hashing: the hashes are
// cut into blocks of about log2(n) bits, and two hashes within d bits agree within d / blocks
// bits on at least one block, so only the entries in nearby buckets of each block are
// compared. Similar pictures are met in time order, each with those taken within the window
// before it: one by one while they are few, through the same kind of index over the window
// when many were taken at once.
std::vector<std::vector<std::size_t>> findGroups(const std::vector<Candidate>& candidates,
                                                 const GroupRules& rules,
                                                 std::stop_token stop = {});

// The member to keep: the sharpest (ties within kSharpnessTieRatio), then the most pixels,
// then the most bytes, then the oldest.
std::size_t bestOf(const std::vector<std::size_t>& group, const std::vector<Candidate>& candidates);

}  // namespace dd::similarity
