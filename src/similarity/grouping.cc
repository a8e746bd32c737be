#include "similarity/grouping.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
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

bool lookAlike(const Candidate& a, const Candidate& b, double limit) {
  const std::optional<double> difference = miniatureDifference(a.miniature, b.miniature);
  return !difference || *difference <= limit;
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

}  // namespace

std::vector<std::vector<std::size_t>> findGroups(const std::vector<Candidate>& candidates,
                                                 const GroupRules& rules) {
  const int distance = std::clamp(rules.distance, 0, kMaximumDistance);
  DisjointSets sets(candidates.size());

  if (rules.kind == GroupKind::kDuplicates) {
    std::unordered_map<std::string_view, std::size_t> firstWithDigest;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!candidates[i].digest) continue;
      auto [it, inserted] = firstWithDigest.emplace(*candidates[i].digest, i);
      if (!inserted) sets.join(it->second, i);
    }
  }

  // Only the pictures that have a hash (and, for similar ones, a time) take part.
  std::vector<std::size_t> hashed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].hash) continue;
    if (rules.kind == GroupKind::kSimilar && std::isnan(candidates[i].time)) continue;
    hashed.push_back(i);
  }
  auto consider = [&](std::size_t a, std::size_t b) {
    if (std::popcount(*candidates[a].hash ^ *candidates[b].hash) > distance) return;
    if (rules.kind == GroupKind::kDuplicates &&
        !lookAlike(candidates[a], candidates[b], rules.miniatureDifference)) {
      return;
    }
    sets.join(a, b);
  };

  if (rules.kind == GroupKind::kSimilar) {
    // Time first: in time order each picture meets only those taken within the window after
    // it, a handful in a real library.
    std::sort(hashed.begin(), hashed.end(), [&](std::size_t a, std::size_t b) {
      return candidates[a].time < candidates[b].time;
    });
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      for (std::size_t j = i + 1; j < hashed.size(); ++j) {
        if (!withinWindow(candidates[hashed[i]], candidates[hashed[j]], rules.windowSeconds)) break;
        consider(hashed[i], hashed[j]);
      }
    }
  } else if (!hashed.empty()) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(hashed.size());
    for (std::size_t i : hashed) hashes.push_back(*candidates[i].hash);
    // Two hashes within d bits agree within d / blocks bits on at least one block (the bits
    // left over past the last block only lower the sum).
    const int bits = blockBitsFor(hashes.size());
    const int blocks = 64 / bits;
    const std::vector<std::uint32_t> masks = masksUpTo(bits, distance / blocks);
    for (int block = 0; block < blocks; ++block) {
      const BlockIndex index = indexBlock(hashes, block, bits);
      for (std::uint32_t i = 0; i < hashes.size(); ++i) {
        const std::uint32_t own = blockOf(hashes[i], block, bits);
        for (std::uint32_t mask : masks) {
          const std::uint32_t bucket = own ^ mask;
          for (std::uint32_t k = index.offsets[bucket]; k < index.offsets[bucket + 1]; ++k) {
            const std::uint32_t j = index.members[k];
            // The compact copy first: most candidates fail here without a trip to `candidates`.
            if (j <= i || std::popcount(hashes[i] ^ hashes[j]) > distance) continue;
            consider(hashed[i], hashed[j]);
          }
        }
      }
    }
  }

  std::unordered_map<std::size_t, std::vector<std::size_t>> byRoot;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    byRoot[sets.find(i)].push_back(i);
  }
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
