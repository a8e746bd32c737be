#include "similarity/grouping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>

#include "similarity/perceptual.h"

namespace dd::similarity {
namespace {

using Groups = std::vector<std::vector<std::size_t>>;

Candidate hashed(std::uint64_t hash, double time = 0) {
  Candidate c;
  c.hash = hash;
  c.time = time;
  return c;
}

// `bits` low bits of each of the four 16-bit blocks, spread as evenly as they go, or all in
// one block: both layouts meet the index's block boundaries.
std::uint64_t spread(int bits) {
  std::uint64_t mask = 0;
  for (int i = 0; i < bits; ++i) mask |= std::uint64_t{1} << ((i % 4) * 16 + i / 4);
  return mask;
}
std::uint64_t packed(int bits) {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

TEST(GroupingTest, DistanceEqualToTheLimitJoinsAndOneMoreDoesNot) {
  const std::uint64_t base = 0x0123456789abcdefULL;
  for (GroupKind kind : {GroupKind::kDuplicates, GroupKind::kSimilar}) {
    for (int limit : {0, 3, 4, 7, 10, 15}) {
      for (auto layout : {spread, packed}) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit << " kind " << int(kind));
        GroupRules rules{kind, limit};
        const Groups at = findGroups({hashed(base), hashed(base ^ layout(limit))}, rules);
        EXPECT_EQ(at, (Groups{{0, 1}}));
        const Groups beyond = findGroups({hashed(base), hashed(base ^ layout(limit + 1))}, rules);
        EXPECT_TRUE(beyond.empty());
      }
    }
  }
}

TEST(GroupingTest, FindsWhatComparingAllPairsFinds) {
  // Clusters of near copies among unrelated hashes, as a library has them.
  std::mt19937_64 random(7);
  std::vector<Candidate> candidates;
  for (int cluster = 0; cluster < 300; ++cluster) {
    const std::uint64_t centre = random();
    const int members = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < members; ++m) {
      std::uint64_t hash = centre;
      const int flips = static_cast<int>(random() % 13);
      for (int f = 0; f < flips; ++f) hash ^= std::uint64_t{1} << (random() % 64);
      candidates.push_back(hashed(hash, static_cast<double>(random() % 4000)));
    }
  }
  for (GroupKind kind : {GroupKind::kDuplicates, GroupKind::kSimilar}) {
    for (int limit : {4, 10, 15}) {
      GroupRules rules{kind, limit};
      // Components of the all-pairs graph, by repeated relabelling.
      std::vector<std::size_t> label(candidates.size());
      for (std::size_t i = 0; i < label.size(); ++i) label[i] = i;
      for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            if (hashDistance(*candidates[i].hash, *candidates[j].hash) > limit) continue;
            if (kind == GroupKind::kSimilar &&
                std::abs(candidates[i].time - candidates[j].time) > rules.windowSeconds) {
              continue;
            }
            const std::size_t low = std::min(label[i], label[j]);
            if (label[i] != low || label[j] != low) changed = true;
            label[i] = label[j] = low;
          }
        }
      }
      std::map<std::size_t, std::set<std::size_t>> expected;
      for (std::size_t i = 0; i < label.size(); ++i) expected[label[i]].insert(i);
      std::set<std::set<std::size_t>> want;
      for (auto& [root, members] : expected) {
        if (members.size() > 1) want.insert(members);
      }
      std::set<std::set<std::size_t>> got;
      for (const auto& group : findGroups(candidates, rules)) {
        got.insert(std::set<std::size_t>(group.begin(), group.end()));
      }
      EXPECT_EQ(got, want) << "limit " << limit;
      EXPECT_FALSE(want.empty());
    }
  }
}

TEST(GroupingTest, SimilarNeedsTimesWithinTheWindowOfANeighbour) {
  const std::uint64_t h = 0xfeedfacecafebeefULL;
  const GroupRules similar{GroupKind::kSimilar, kDefaultSimilarDistance};
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    Groups expected;
  };
  const std::vector<Case> cases = {
      {"exactly ten minutes apart", {hashed(h, 1000), hashed(h, 1600)}, {{0, 1}}},
      {"just over ten minutes", {hashed(h, 1000), hashed(h, 1600.5)}, {}},
      {"a chain of neighbours", {hashed(h, 0), hashed(h, 500), hashed(h, 1000)}, {{0, 1, 2}}},
      {"unknown time", {hashed(h, 0), hashed(h)}, {}},
      {"one picture", {hashed(h, 0)}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Candidate> candidates = c.candidates;
    if (std::string(c.name) == "unknown time") candidates[1].time = std::nan("");
    EXPECT_EQ(findGroups(candidates, similar), c.expected) << c.name;
  }
  // Duplicates do not care when they were taken.
  EXPECT_EQ(findGroups({hashed(h, 0), hashed(h, 1e9)}, GroupRules{}), (Groups{{0, 1}}));
}

TEST(GroupingTest, SameBytesAreDuplicatesWithoutAHashAndOrderFollowsTime) {
  std::vector<Candidate> candidates(5);
  candidates[0].digest = "aa";
  candidates[0].time = 300;
  candidates[1].digest = "bb";
  candidates[1].time = 100;
  candidates[2].digest = "aa";
  candidates[2].time = 200;
  candidates[3].digest = "bb";
  candidates[3].time = 50;
  candidates[4].digest = "cc";
  candidates[4].time = 10;
  EXPECT_EQ(findGroups(candidates, GroupRules{}), (Groups{{3, 1}, {2, 0}}));
  // Similar groups come from the pictures alone.
  EXPECT_TRUE(findGroups(candidates, GroupRules{GroupKind::kSimilar, 10}).empty());
}

TEST(GroupingTest, DuplicatesMustAlsoLookAlikeInMiniature) {
  const std::uint64_t h = 0x1234;
  const std::string grey(kMiniatureSide * kMiniatureSide, '\x80');
  std::string lighter = grey;
  // A mean difference of exactly the limit, then just over it.
  for (std::size_t i = 0; i < lighter.size(); ++i) lighter[i] = static_cast<char>(0x81);
  std::string farther = lighter;
  farther[0] = static_cast<char>(0x90);
  struct Case {
    const char* name;
    std::string a, b;
    bool duplicates;
  };
  const std::vector<Case> cases = {
      {"the same miniature", grey, grey, true},
      {"one level apart", grey, lighter, true},
      {"just over", grey, farther, false},
      {"one unknown: the hash decides", grey, "", true},
  };
  for (const Case& c : cases) {
    std::vector<Candidate> candidates = {hashed(h, 0), hashed(h, 10)};
    candidates[0].miniature = c.a;
    candidates[1].miniature = c.b;
    EXPECT_EQ(!findGroups(candidates, GroupRules{}).empty(), c.duplicates) << c.name;
    // Similar shots need not look alike pixel for pixel.
    EXPECT_FALSE(findGroups(candidates, GroupRules{GroupKind::kSimilar, 10}).empty()) << c.name;
  }
}

TEST(GroupingTest, BestIsSharpestThenLargestThenOldest) {
  auto make = [](double sharpness, std::int64_t pixels, std::int64_t bytes, double time) {
    Candidate c;
    c.sharpness = sharpness;
    c.pixels = pixels;
    c.bytes = bytes;
    c.time = time;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> members;
    std::size_t best;
  };
  const std::vector<Case> cases = {
      {"sharpest wins", {make(100, 10, 10, 0), make(300, 10, 10, 1)}, 1},
      {"sharper beyond the tie beats larger", {make(100, 99, 99, 0), make(200, 10, 10, 1)}, 1},
      {"a near tie goes to more pixels", {make(300, 10, 10, 0), make(280, 40, 10, 1)}, 1},
      {"then to more bytes", {make(300, 10, 10, 0), make(300, 10, 20, 1)}, 1},
      {"then to the oldest", {make(300, 10, 10, 5), make(300, 10, 10, 1)}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> group(c.members.size());
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
    EXPECT_EQ(bestOf(group, c.members), c.best) << c.name;
  }
}

}  // namespace
}  // namespace dd::similarity
