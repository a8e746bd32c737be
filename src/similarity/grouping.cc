#include "similarity/grouping.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <numeric>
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
  std::vector<std::size_t> leaders;
};

class EntryBuilder {
 public:
  EntryBuilder(const std::vector<Candidate>& candidates, const DuplicateTest& duplicates,
               double miniatureLimit, DisjointSets& sets)
      : candidates_(candidates),
        duplicates_(duplicates),
        miniatureLimit_(miniatureLimit),
        sets_(sets) {}

  // Members in index order; `entry.leaders` gets the clusters' leaders.
  void build(const std::vector<std::size_t>& members, HashEntry& entry) {
    const bool video = candidates_[members.front()].video;
    if (!video) {
      // A still without a miniature is decided by its hash alone, so it joins every other
      // member and stands for them all.
      for (std::size_t m : members) {
        if (wholeMiniature(candidates_[m])) continue;
        for (std::size_t other : members) sets_.join(m, other);
        entry.leaders = {m};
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
    entry.leaders.clear();
    for (const auto& [mean, leader] : byMean_) entry.leaders.push_back(leader);
    entry.leaders.insert(entry.leaders.end(), unknown_.begin(), unknown_.end());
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
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> byHash;
  for (std::size_t i : members) byHash[*candidates[i].hash].push_back(i);
  std::vector<HashEntry> entries;
  entries.reserve(byHash.size());
  EntryBuilder builder(candidates, duplicates, miniatureLimit, sets);
  for (auto& [hash, sharing] : byHash) {
    if (stop.stop_requested()) return false;
    HashEntry& entry = entries.emplace_back();
    entry.hash = hash;
    builder.build(sharing, entry);
  }
  // A fixed order, whatever the map's: the joins do not depend on it, the work a little.
  std::sort(entries.begin(), entries.end(),
            [](const HashEntry& a, const HashEntry& b) { return a.leaders[0] < b.leaders[0]; });

  std::vector<std::uint64_t> hashes;
  hashes.reserve(entries.size());
  for (const HashEntry& entry : entries) hashes.push_back(entry.hash);
  auto joinEntries = [&](const HashEntry& a, const HashEntry& b) {
    for (std::size_t la : a.leaders) {
      for (std::size_t lb : b.leaders) {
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
  auto consider = [&](std::size_t a, std::size_t b) {
    if (std::popcount(*candidates[a].hash ^ *candidates[b].hash) > distance) return;
    if (sets.find(a) != sets.find(b)) sets.join(a, b);
  };
  // Beyond this many in the window, its pictures are looked up by blocks of their hashes
  // rather than met one by one: thousands taken in one second (a burst, or files whose times
  // were lost to one copy date) would otherwise meet each other pair by pair.
  constexpr std::size_t kFewInTheWindow = 64;
  constexpr int kBlocks = 4;
  constexpr int kBlockBits = 16;
  // Members by position in time order; the ones out of the window form a prefix of each
  // bucket, skipped by its start.
  std::vector<std::vector<std::uint32_t>> buckets;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> masks;
  std::size_t indexedUpTo = 0;
  auto blockValue = [&](std::size_t position, int block) {
    return block * (std::size_t{1} << kBlockBits) +
           blockOf(*candidates[members[position]].hash, block, kBlockBits);
  };
  std::size_t low = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (stop.stop_requested()) return false;
    const Candidate& own = candidates[members[i]];
    while (!withinWindow(candidates[members[low]], own, window)) ++low;
    if (i - low <= kFewInTheWindow) {
      for (std::size_t j = low; j < i; ++j) consider(members[j], members[i]);
      continue;
    }
    if (buckets.empty()) {
      buckets.resize(kBlocks << kBlockBits);
      starts.assign(buckets.size(), 0);
      masks = masksUpTo(kBlockBits, distance / kBlocks);
    }
    for (; indexedUpTo < i; ++indexedUpTo) {
      for (int block = 0; block < kBlocks; ++block) {
        buckets[blockValue(indexedUpTo, block)].push_back(static_cast<std::uint32_t>(indexedUpTo));
      }
    }
    for (int block = 0; block < kBlocks; ++block) {
      const std::size_t base = block * (std::size_t{1} << kBlockBits);
      const std::size_t value = blockValue(i, block) - base;
      for (std::uint32_t mask : masks) {
        const std::size_t bucket = base + (value ^ mask);
        const std::vector<std::uint32_t>& found = buckets[bucket];
        std::uint32_t& first = starts[bucket];
        while (first < found.size() && found[first] < low) ++first;
        for (std::size_t k = first; k < found.size(); ++k) consider(members[found[k]], members[i]);
      }
    }
  }
  return true;
}

std::vector<std::vector<std::size_t>> groupsOf(const std::vector<Candidate>& candidates,
                                               DisjointSets& sets) {
  std::unordered_map<std::size_t, std::vector<std::size_t>> byRoot;
  for (std::size_t i = 0; i < candidates.size(); ++i) byRoot[sets.find(i)].push_back(i);
  std::vector<std::vector<std::size_t>> groups;
  for (auto& [root, members] : byRoot) {
    if (members.size() < 2) continue;
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return olderThan(candidates, a, b); });
    groups.push_back(std::move(members));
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
