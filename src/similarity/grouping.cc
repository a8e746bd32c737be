#include "similarity/grouping.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>

#include "similarity/perceptual.h"

namespace dd::similarity {
namespace {

// Blocks grow with the library so that a bucket holds about one hash: with fixed blocks the
// candidates per query would grow with n, and the search with n squared.
int blockBitsFor(std::size_t n) {
  int bits = 16;
  while (bits < 22 && (std::size_t{1} << bits) < n) ++bits;
  return bits;
}

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t size) : parent_(size) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

std::uint32_t blockOf(std::uint64_t hash, int block, int bits) {
  return static_cast<std::uint32_t>((hash >> (block * bits)) & ((std::uint64_t{1} << bits) - 1));
}

// Every `bits`-bit mask with at most `ones` bits set.
std::vector<std::uint32_t> masksUpTo(int bits, int ones) {
  std::vector<std::uint32_t> masks;
  for (std::uint32_t m = 0; m < (std::uint32_t{1} << bits); ++m) {
    if (std::popcount(m) <= ones) masks.push_back(m);
  }
  return masks;
}

// One block's buckets as a counting sort: the members of bucket v are
// members[offsets[v] .. offsets[v + 1]).
struct BlockIndex {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> members;
};

BlockIndex indexBlock(const std::vector<std::uint64_t>& hashes, int block, int bits) {
  const std::size_t buckets = std::size_t{1} << bits;
  BlockIndex index;
  index.offsets.assign(buckets + 1, 0);
  for (std::uint64_t hash : hashes) ++index.offsets[blockOf(hash, block, bits) + 1];
  for (std::size_t v = 0; v < buckets; ++v) index.offsets[v + 1] += index.offsets[v];
  index.members.resize(hashes.size());
  std::vector<std::uint32_t> next(index.offsets.begin(), index.offsets.end() - 1);
  for (std::uint32_t i = 0; i < hashes.size(); ++i) {
    index.members[next[blockOf(hashes[i], block, bits)]++] = i;
  }
  return index;
}

bool withinWindow(const Candidate& a, const Candidate& b, double window) {
  return std::abs(a.time - b.time) <= window;  // false when either is NaN
}

bool olderThan(const std::vector<Candidate>& candidates, std::size_t a, std::size_t b) {
  const double ta = candidates[a].time;
  const double tb = candidates[b].time;
  const bool knownA = !std::isnan(ta);
  const bool knownB = !std::isnan(tb);
  if (knownA != knownB) return knownA;
  if (knownA && ta != tb) return ta < tb;
  return a < b;
}

bool wholeMiniature(const Candidate& c) {
  return c.miniature.size() == std::size_t{kMiniatureSide} * kMiniatureSide;
}

// The mean grey level of a whole miniature: two miniatures whose means differ by more than a
// limit differ on average by more than it, so only leaders near in mean need a look.
double meanLevel(const std::string& miniature) {
  double sum = 0;
  for (char level : miniature) sum += static_cast<unsigned char>(level);
  return sum / static_cast<double>(miniature.size());
}

bool durationsAgree(double a, double b) {
  return std::abs(a - b) <=
         std::max(kDurationToleranceSeconds, kDurationToleranceRatio * std::max(a, b));
}

// Whether the stills or videos a and b, already of one kind, are duplicates by their pictures.
class DuplicateTest {
 public:
  DuplicateTest(const std::vector<Candidate>& candidates, int distance, double miniatureLimit)
      : candidates_(candidates), distance_(distance), miniatureLimit_(miniatureLimit) {}

  bool operator()(std::size_t ia, std::size_t ib) const {
    const Candidate& a = candidates_[ia];
    const Candidate& b = candidates_[ib];
    if (std::popcount(*a.hash ^ *b.hash) > distance_) return false;
    if (a.video) {
      if (a.frameHashes.size() != b.frameHashes.size()) return false;
      if (!durationsAgree(*a.durationSeconds, *b.durationSeconds)) return false;
      for (std::size_t k = 0; k < a.frameHashes.size(); ++k) {
        if (std::popcount(a.frameHashes[k] ^ b.frameHashes[k]) > distance_) return false;
      }
    }
    const std::optional<double> difference = miniatureDifference(a.miniature, b.miniature);
    return !difference || *difference <= miniatureLimit_;
  }

 private:
  const std::vector<Candidate>& candidates_;
  const int distance_;
  const double miniatureLimit_;
};

// The members of one hash (of one kind), as the leaders of its clusters: every member is joined
// to the leaders it looks like, and leads a cluster of its own when it looks like none.
struct HashEntry {
  std::uint64_t hash = 0;
  // The entry's leaders are leaders[first .. first + count) of the one array they share.
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

class EntryBuilder {
 public:
  EntryBuilder(const std::vector<Candidate>& candidates, const DuplicateTest& duplicates,
               double miniatureLimit, DisjointSets& sets)
      : candidates_(candidates),
        duplicates_(duplicates),
        miniatureLimit_(miniatureLimit),
        sets_(sets) {}

  // Members in index order; their clusters' leaders are appended to `leaders`.
  void build(std::span<const std::size_t> members, std::vector<std::size_t>& leaders) {
    const bool video = candidates_[members.front()].video;
    if (!video) {
      // A still without a miniature is decided by its hash alone, so it joins every other
      // member and stands for them all.
      for (std::size_t m : members) {
        if (wholeMiniature(candidates_[m])) continue;
        for (std::size_t other : members) sets_.join(m, other);
        leaders.push_back(m);
        return;
      }
    }
    byMean_.clear();
    unknown_.clear();
    for (std::size_t m : members) {
      bool joined = false;
      auto consider = [&](std::size_t leader) {
        if (sets_.find(leader) == sets_.find(m) || !duplicates_(m, leader)) return;
        sets_.join(m, leader);
        joined = true;
      };
      if (wholeMiniature(candidates_[m])) {
        const double mean = meanLevel(candidates_[m].miniature);
        // A hair wider than the limit, for the rounding of the two means.
        const double reach = miniatureLimit_ + 1e-9;
        for (auto it = byMean_.lower_bound(mean - reach);
             it != byMean_.end() && it->first <= mean + reach; ++it) {
          consider(it->second);
        }
        for (std::size_t leader : unknown_) consider(leader);
        if (!joined) byMean_.emplace(mean, m);
      } else {
        for (const auto& [mean, leader] : byMean_) consider(leader);
        for (std::size_t leader : unknown_) consider(leader);
        if (!joined) unknown_.push_back(m);
      }
    }
    for (const auto& [mean, leader] : byMean_) leaders.push_back(leader);
    leaders.insert(leaders.end(), unknown_.begin(), unknown_.end());
  }

 private:
  const std::vector<Candidate>& candidates_;
  const DuplicateTest& duplicates_;
  const double miniatureLimit_;
  DisjointSets& sets_;
  std::multimap<double, std::size_t> byMean_;
  std::vector<std::size_t> unknown_;
};

// Joins the duplicates among `members` (all stills or all videos, each with what its kind
// needs for a comparison by pictures). False when stopped.
bool joinDuplicatesByPicture(const std::vector<Candidate>& candidates,
                             const std::vector<std::size_t>& members, int distance,
                             double miniatureLimit, DisjointSets& sets,
                             const std::stop_token& stop) {
  if (members.empty()) return true;
  const DuplicateTest duplicates(candidates, distance, miniatureLimit);
  // Sorted by hash, the members of one hash are a run; most runs are one picture, its own
  // leader.
  std::vector<std::size_t> sorted = members;
  std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const std::uint64_t ha = *candidates[a].hash;
    const std::uint64_t hb = *candidates[b].hash;
    return ha != hb ? ha < hb : a < b;
  });
  std::vector<HashEntry> entries;
  std::vector<std::size_t> leaders;
  leaders.reserve(sorted.size());
  EntryBuilder builder(candidates, duplicates, miniatureLimit, sets);
  for (std::size_t run = 0; run < sorted.size();) {
    if (stop.stop_requested()) return false;
    const std::uint64_t hash = *candidates[sorted[run]].hash;
    std::size_t end = run + 1;
    while (end < sorted.size() && *candidates[sorted[end]].hash == hash) ++end;
    HashEntry& entry = entries.emplace_back();
    entry.hash = hash;
    entry.first = static_cast<std::uint32_t>(leaders.size());
    if (end - run == 1) {
      leaders.push_back(sorted[run]);
    } else {
      builder.build(std::span<const std::size_t>(sorted).subspan(run, end - run), leaders);
    }
    entry.count = static_cast<std::uint32_t>(leaders.size() - entry.first);
    run = end;
  }

  std::vector<std::uint64_t> hashes;
  hashes.reserve(entries.size());
  for (const HashEntry& entry : entries) hashes.push_back(entry.hash);
  auto joinEntries = [&](const HashEntry& a, const HashEntry& b) {
    for (std::uint32_t ka = a.first; ka < a.first + a.count; ++ka) {
      for (std::uint32_t kb = b.first; kb < b.first + b.count; ++kb) {
        const std::size_t la = leaders[ka];
        const std::size_t lb = leaders[kb];
        if (sets.find(la) != sets.find(lb) && duplicates(la, lb)) sets.join(la, lb);
      }
    }
  };
  // Two hashes within d bits agree within d / blocks bits on at least one block (the bits
  // left over past the last block only lower the sum).
  const int bits = blockBitsFor(hashes.size());
  const int blocks = 64 / bits;
  const std::vector<std::uint32_t> masks = masksUpTo(bits, distance / blocks);
  for (int block = 0; block < blocks; ++block) {
    const BlockIndex index = indexBlock(hashes, block, bits);
    for (std::uint32_t i = 0; i < hashes.size(); ++i) {
      if (stop.stop_requested()) return false;
      const std::uint32_t own = blockOf(hashes[i], block, bits);
      for (std::uint32_t mask : masks) {
        const std::uint32_t bucket = own ^ mask;
        for (std::uint32_t k = index.offsets[bucket]; k < index.offsets[bucket + 1]; ++k) {
          const std::uint32_t j = index.members[k];
          // The compact copy first: most candidates fail here without a trip to `candidates`.
          if (j <= i || std::popcount(hashes[i] ^ hashes[j]) > distance) continue;
          joinEntries(entries[i], entries[j]);
        }
      }
    }
  }
  return true;
}

// Joins the duplicates of `candidates` into `sets`. False when stopped.
bool joinDuplicates(const std::vector<Candidate>& candidates, int distance, double miniatureLimit,
                    DisjointSets& sets, const std::stop_token& stop) {
  // The same bytes, by key: a still and a video never share them, but the key keeps them
  // apart whatever the digests say.
  std::unordered_map<std::string_view, std::size_t> firstWithDigest[2];
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].digest) continue;
    auto [it, inserted] = firstWithDigest[candidates[i].video].emplace(*candidates[i].digest, i);
    if (!inserted) sets.join(it->second, i);
  }
  if (stop.stop_requested()) return false;
  std::vector<std::size_t> stills;
  std::vector<std::size_t> videos;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.hash) continue;
    if (!c.video) {
      stills.push_back(i);
    } else if (!c.frameHashes.empty() && c.durationSeconds) {
      videos.push_back(i);
    }
  }
  return joinDuplicatesByPicture(candidates, stills, distance, miniatureLimit, sets, stop) &&
         joinDuplicatesByPicture(candidates, videos, distance, miniatureLimit, sets, stop);
}

// Joins the similar ones among `members` (all stills or all videos, each with a hash and a
// time) into `sets`. False when stopped.
bool joinSimilar(const std::vector<Candidate>& candidates, std::vector<std::size_t> members,
                 int distance, double window, DisjointSets& sets, const std::stop_token& stop) {
  // Time first: in time order each picture meets only those taken within the window before
  // it, a handful in a real library.
  std::sort(members.begin(), members.end(),
            [&](std::size_t a, std::size_t b) { return candidates[a].time < candidates[b].time; });
  // By position in time order: the compact copy is what most comparisons read.
  std::vector<std::uint64_t> hashes;
  hashes.reserve(members.size());
  for (std::size_t m : members) hashes.push_back(*candidates[m].hash);
  auto consider = [&](std::size_t j, std::size_t i) {
    if (std::popcount(hashes[i] ^ hashes[j]) > distance) return;
    if (sets.find(members[i]) != sets.find(members[j])) sets.join(members[i], members[j]);
  };
  // Beyond this many in the window, its pictures are looked up by blocks of their hashes
  // rather than met one by one: thousands taken in one second (a burst, or files whose times
  // were lost to one copy date) would otherwise meet each other pair by pair.
  constexpr std::size_t kFewInTheWindow = 64;
  constexpr int kBlocks = 4;
  constexpr int kBlockBits = 16;
  // The start of each picture's window, and whether it holds few enough to meet one by one.
  std::vector<std::uint32_t> lows(members.size());
  bool crowded = false;
  std::size_t low = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (stop.stop_requested()) return false;
    while (!withinWindow(candidates[members[low]], candidates[members[i]], window)) ++low;
    lows[i] = static_cast<std::uint32_t>(low);
    if (i - low <= kFewInTheWindow) {
      for (std::size_t j = low; j < i; ++j) consider(j, i);
    } else {
      crowded = true;
    }
  }
  if (!crowded) return true;
  // The crowded windows through an index of all the positions, one block at a time so that
  // its arrays stay in the cache: a bucket lists its positions in time order, so those before
  // a window form a prefix, skipped by the bucket's start, and those after the picture a
  // suffix.
  const std::vector<std::uint32_t> masks = masksUpTo(kBlockBits, distance / kBlocks);
  for (int block = 0; block < kBlocks; ++block) {
    const BlockIndex index = indexBlock(hashes, block, kBlockBits);
    std::vector<std::uint32_t> starts(index.offsets.begin(), index.offsets.end() - 1);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i - lows[i] <= kFewInTheWindow) continue;
      if (stop.stop_requested()) return false;
      const std::uint32_t value = blockOf(hashes[i], block, kBlockBits);
      for (std::uint32_t mask : masks) {
        const std::uint32_t bucket = value ^ mask;
        std::uint32_t& first = starts[bucket];
        const std::uint32_t end = index.offsets[bucket + 1];
        while (first < end && index.members[first] < lows[i]) ++first;
        for (std::uint32_t k = first; k < end && index.members[k] < i; ++k) {
          consider(index.members[k], i);
        }
      }
    }
  }
  return true;
}

std::vector<std::vector<std::size_t>> groupsOf(const std::vector<Candidate>& candidates,
                                               DisjointSets& sets) {
  // By root, then index: each set a run.
  std::vector<std::pair<std::size_t, std::size_t>> byRoot;
  byRoot.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) byRoot.emplace_back(sets.find(i), i);
  std::sort(byRoot.begin(), byRoot.end());
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t run = 0; run < byRoot.size();) {
    std::size_t end = run + 1;
    while (end < byRoot.size() && byRoot[end].first == byRoot[run].first) ++end;
    if (end - run >= 2) {
      std::vector<std::size_t>& members = groups.emplace_back();
      for (std::size_t k = run; k < end; ++k) members.push_back(byRoot[k].second);
      std::sort(members.begin(), members.end(),
                [&](std::size_t a, std::size_t b) { return olderThan(candidates, a, b); });
    }
    run = end;
  }
  std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    return olderThan(candidates, a.front(), b.front());
  });
  return groups;
}

}  // namespace

std::vector<std::vector<std::size_t>> findGroups(const std::vector<Candidate>& candidates,
                                                 const GroupRules& rules, std::stop_token stop) {
  const int distance = std::clamp(rules.distance, 0, kMaximumDistance);
  if (rules.kind == GroupKind::kDuplicates) {
    DisjointSets sets(candidates.size());
    if (!joinDuplicates(candidates, distance, rules.miniatureDifference, sets, stop)) return {};
    return groupsOf(candidates, sets);
  }

  // Similar: each duplicate group stands as its best member only.
  std::vector<bool> standsIn(candidates.size(), true);
  if (rules.duplicateDistance >= 0) {
    DisjointSets duplicates(candidates.size());
    if (!joinDuplicates(candidates, std::min(rules.duplicateDistance, kMaximumDistance),
                        rules.miniatureDifference, duplicates, stop)) {
      return {};
    }
    for (const std::vector<std::size_t>& group : groupsOf(candidates, duplicates)) {
      const std::size_t best = bestOf(group, candidates);
      for (std::size_t i : group) standsIn[i] = i == best;
    }
  }
  std::vector<std::size_t> stills;
  std::vector<std::size_t> videos;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!standsIn[i] || !c.hash || std::isnan(c.time)) continue;
    (c.video ? videos : stills).push_back(i);
  }
  DisjointSets sets(candidates.size());
  if (!joinSimilar(candidates, std::move(stills), distance, rules.windowSeconds, sets, stop) ||
      !joinSimilar(candidates, std::move(videos), distance, rules.windowSeconds, sets, stop)) {
    return {};
  }
  return groupsOf(candidates, sets);
}

std::size_t bestOf(const std::vector<std::size_t>& group,
                   const std::vector<Candidate>& candidates) {
  double sharpest = 0;
  for (std::size_t i : group) sharpest = std::max(sharpest, candidates[i].sharpness);
  const double tie = sharpest * kSharpnessTieRatio;
  std::size_t best = group.front();
  bool found = false;
  for (std::size_t i : group) {
    const Candidate& c = candidates[i];
    if (c.sharpness < tie) continue;
    if (!found) {
      best = i;
      found = true;
      continue;
    }
    const Candidate& b = candidates[best];
    if (c.pixels != b.pixels) {
      if (c.pixels > b.pixels) best = i;
      continue;
    }
    if (c.bytes != b.bytes) {
      if (c.bytes > b.bytes) best = i;
      continue;
    }
    if (olderThan(candidates, i, best)) best = i;
  }
  return best;
}

}  // namespace dd::similarity
