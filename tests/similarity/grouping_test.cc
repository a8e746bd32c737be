#include "similarity/grouping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stop_token>
#include <string>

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

std::string flat(int level) {
  return std::string(kMiniatureSide * kMiniatureSide, static_cast<char>(level));
}

// Pictures that hash alike but look different pixel for pixel, as shots of a burst do: never
// duplicates, so that similar groups keep them all.
std::vector<Candidate> lookingApart(std::vector<Candidate> candidates) {
  std::mt19937 random(3);
  for (Candidate& c : candidates) {
    c.miniature.resize(kMiniatureSide * kMiniatureSide);
    for (char& level : c.miniature) level = static_cast<char>(random() & 0xff);
  }
  return candidates;
}

using GroupSets = std::set<std::set<std::size_t>>;

GroupSets asSets(const Groups& groups) {
  GroupSets out;
  for (const auto& group : groups) out.insert(std::set<std::size_t>(group.begin(), group.end()));
  return out;
}

// The components of the graph that joins every pair `joined` accepts, of two or more.
template <typename Joined>
GroupSets allPairsGroups(std::size_t n, Joined joined) {
  std::vector<std::size_t> label(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = i;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (label[i] == label[j] || !joined(i, j)) continue;
        label[i] = label[j] = std::min(label[i], label[j]);
        changed = true;
      }
    }
  }
  std::map<std::size_t, std::set<std::size_t>> byLabel;
  for (std::size_t i = 0; i < n; ++i) byLabel[label[i]].insert(i);
  GroupSets out;
  for (auto& [root, members] : byLabel) {
    if (members.size() > 1) out.insert(members);
  }
  return out;
}

TEST(GroupingTest, DistanceEqualToTheLimitJoinsAndOneMoreDoesNot) {
  const std::uint64_t base = 0x0123456789abcdefULL;
  for (GroupKind kind : {GroupKind::kDuplicates, GroupKind::kSimilar}) {
    for (int limit : {0, 3, 4, 7, 10, 15}) {
      for (auto layout : {spread, packed}) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit << " kind " << int(kind));
        GroupRules rules{kind, limit};
        auto pair = [&](int bits) {
          std::vector<Candidate> two = {hashed(base), hashed(base ^ layout(bits))};
          return kind == GroupKind::kSimilar ? lookingApart(two) : two;
        };
        EXPECT_EQ(findGroups(pair(limit), rules), (Groups{{0, 1}}));
        EXPECT_TRUE(findGroups(pair(limit + 1), rules).empty());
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
    // Similar pictures that are not duplicates: similar groups keep them all.
    const std::vector<Candidate> pictures =
        kind == GroupKind::kSimilar ? lookingApart(candidates) : candidates;
    for (int limit : {4, 10, 15}) {
      GroupRules rules{kind, limit};
      const GroupSets want = allPairsGroups(pictures.size(), [&](std::size_t i, std::size_t j) {
        return hashDistance(*pictures[i].hash, *pictures[j].hash) <= limit &&
               (kind == GroupKind::kDuplicates ||
                std::abs(pictures[i].time - pictures[j].time) <= rules.windowSeconds);
      });
      EXPECT_EQ(asSets(findGroups(pictures, rules)), want) << "limit " << limit;
      EXPECT_FALSE(want.empty());
    }
  }
}

TEST(GroupingTest, ManyPicturesAtOneTimeGroupAsAllPairsDo) {
  // Thousands of shots in a few seconds (times lost to one copy date): the window holds more
  // than are met one by one.
  std::mt19937_64 random(11);
  std::vector<Candidate> candidates;
  for (int cluster = 0; cluster < 500; ++cluster) {
    const std::uint64_t centre = random();
    for (int m = 1 + static_cast<int>(random() % 3); m > 0; --m) {
      std::uint64_t hash = centre;
      for (int f = static_cast<int>(random() % 13); f > 0; --f) hash ^= 1ULL << (random() % 64);
      candidates.push_back(hashed(hash, static_cast<double>(random() % 3)));
    }
  }
  candidates = lookingApart(candidates);
  for (int limit : {4, 10, 15}) {
    const GroupRules rules{GroupKind::kSimilar, limit};
    const GroupSets want = allPairsGroups(candidates.size(), [&](std::size_t i, std::size_t j) {
      return hashDistance(*candidates[i].hash, *candidates[j].hash) <= limit;
    });
    EXPECT_EQ(asSets(findGroups(candidates, rules)), want) << "limit " << limit;
    EXPECT_FALSE(want.empty());
  }
}

TEST(GroupingTest, IdenticalHashesInThousandsSplitByTheirLooks) {
  // One hash, three looks (each member a level or so off its look's), a few without a
  // miniature elsewhere, and near hashes of one look: what a library of copies of one small
  // picture, and of a few pictures of one layout, gives.
  const std::uint64_t h = 0x5555aaaa3333ccccULL;
  const int looks[] = {40, 120, 200};
  std::vector<Candidate> candidates;
  for (int i = 0; i < 3000; ++i) {
    Candidate c = hashed(h, i);
    c.miniature = flat(looks[i % 3]);
    c.miniature[i % c.miniature.size()] ^= 1;
    candidates.push_back(c);
  }
  Candidate near = hashed(h ^ 0b1011, 5000);
  near.miniature = flat(120);
  candidates.push_back(near);
  const Candidate unrelated = hashed(~h, 6000);
  candidates.push_back(unrelated);
  candidates.push_back(unrelated);
  Groups groups = findGroups(candidates, GroupRules{});
  ASSERT_EQ(groups.size(), 4u);
  for (int look = 0; look < 3; ++look) {
    std::set<std::size_t> want;
    for (std::size_t i = look; i < 3000; i += 3) want.insert(i);
    if (look == 1) want.insert(3000);
    EXPECT_EQ(std::set<std::size_t>(groups[look].begin(), groups[look].end()), want) << look;
  }
  EXPECT_EQ(groups[3], (std::vector<std::size_t>{3001, 3002}));

  // A still without a miniature goes by its hash, and so joins every look.
  candidates[1500].miniature.clear();
  groups = findGroups(candidates, GroupRules{});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 3001u);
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
      {"unknown time", {hashed(h, 0), hashed(h, std::nan(""))}, {}},
      {"one picture", {hashed(h, 0)}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findGroups(lookingApart(c.candidates), similar), c.expected) << c.name;
  }
  // Duplicates do not care when they were taken.
  EXPECT_EQ(findGroups({hashed(h, 0), hashed(h, 1e9)}, GroupRules{}), (Groups{{0, 1}}));
}

TEST(GroupingTest, SimilarLeavesOutWhatDuplicatesShow) {
  const std::uint64_t h = 0x0f0f0f0f12345678ULL;
  // a and its re-saved copy b (sharper: the best of the two); c and d other shots of the
  // scene, hashing alike but looking different.
  auto shot = [&](std::uint64_t hash, double time, int look, double sharpness) {
    Candidate c = hashed(hash, time);
    c.miniature = flat(look);
    c.sharpness = sharpness;
    return c;
  };
  const Candidate a = shot(h, 0, 100, 50);
  const Candidate b = shot(h ^ 1, 10, 100, 500);
  const Candidate c = shot(h ^ 0b111'0000, 20, 140, 50);
  const Candidate d = shot(h ^ 0b1'1100'0000'0000, 30, 30, 50);
  const GroupRules similar{GroupKind::kSimilar, kDefaultSimilarDistance};
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    Groups duplicates;
    Groups similar;
  };
  const std::vector<Case> cases = {
      {"a pair and another shot", {a, b, c}, {{0, 1}}, {{1, 2}}},
      {"only the pair", {a, b}, {{0, 1}}, {}},
      {"the pair and two shots", {a, b, c, d}, {{0, 1}}, {{1, 2, 3}}},
      {"no duplicates", {a, c, d}, {}, {{0, 1, 2}}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(findGroups(test.candidates, GroupRules{}), test.duplicates) << test.name;
    EXPECT_EQ(findGroups(test.candidates, similar), test.similar) << test.name;
  }
  // Without the duplicates left out, the pair is in it as well.
  GroupRules everything = similar;
  everything.duplicateDistance = -1;
  EXPECT_EQ(findGroups({a, b, c}, everything), (Groups{{0, 1, 2}}));
}

TEST(GroupingTest, VideosAreDuplicatesWhenTheirLengthAndEveryFrameAgree) {
  const std::uint64_t f0 = 0x1111222233334444ULL;
  const std::uint64_t f1 = 0x9999aaaabbbbccccULL;
  const std::uint64_t f2 = 0x0123456789abcdefULL;
  auto clip = [&](double seconds, std::vector<std::uint64_t> frames) {
    Candidate c;
    c.video = true;
    c.hash = frames.empty() ? f1 : frames[frames.size() / 2];
    c.frameHashes = std::move(frames);
    c.durationSeconds = seconds;
    c.miniature = flat(90);
    c.time = 0;
    return c;
  };
  const Candidate minute = clip(60, {f0, f1, f2});
  Candidate still = hashed(f1, 0);
  still.miniature = flat(90);
  Candidate oldRecord = clip(60, {});
  oldRecord.durationSeconds.reset();
  struct Case {
    const char* name;
    Candidate other;
    bool duplicates;
  };
  const std::vector<Case> cases = {
      {"the same length and frames", clip(60, {f0, f1, f2}), true},
      {"frames within the distance", clip(60, {f0 ^ 0b1111, f1 ^ 1, f2 ^ 0b11}), true},
      {"a second longer", clip(61, {f0, f1, f2}), true},
      {"half as long", clip(30, {f0, f1, f2}), false},
      {"longer than a second but within 2%", clip(61.2, {f0, f1, f2}), true},
      {"one frame differs", clip(60, {f0, f1, ~f2}), false},
      {"the same middle, fewer frames", clip(60, {f1}), false},
      {"a still of the middle frame", still, false},
      {"kept before frames were", oldRecord, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!findGroups({minute, c.other}, GroupRules{}).empty(), c.duplicates) << c.name;
  }
  // 2% of a long clip is more than a second.
  EXPECT_FALSE(
      findGroups({clip(100, {f0, f1, f2}), clip(102, {f0, f1, f2})}, GroupRules{}).empty());
  EXPECT_TRUE(
      findGroups({clip(100, {f0, f1, f2}), clip(102.1, {f0, f1, f2})}, GroupRules{}).empty());

  // The same bytes are duplicates whatever the frames say.
  Candidate copy = clip(30, {});
  copy.digest = "d1";
  Candidate original = oldRecord;
  original.digest = "d1";
  EXPECT_EQ(findGroups({original, copy}, GroupRules{}), (Groups{{0, 1}}));

  // A still and a video are not similar either.
  const GroupRules similar{GroupKind::kSimilar, kDefaultSimilarDistance};
  Candidate burst = clip(10, {f0, f1, f2});
  burst.miniature = flat(10);
  EXPECT_TRUE(findGroups({still, burst}, similar).empty());
  EXPECT_EQ(findGroups({minute, burst}, similar), (Groups{{0, 1}}));
}

TEST(GroupingTest, ARaisedStopEndsWithNothing) {
  std::vector<Candidate> candidates;
  for (int i = 0; i < 100; ++i) candidates.push_back(hashed(0x42, i));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(findGroups(candidates, GroupRules{}, stop.get_token()).empty());
  EXPECT_TRUE(
      findGroups(lookingApart(candidates), GroupRules{GroupKind::kSimilar, 10}, stop.get_token())
          .empty());
  // Unraised, the same finds them.
  EXPECT_EQ(findGroups(candidates, GroupRules{}, std::stop_source().get_token()).size(), 1u);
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
    // Similar shots need not look alike pixel for pixel; the pair shows in one list only.
    EXPECT_EQ(findGroups(candidates, GroupRules{GroupKind::kSimilar, 10}).empty(), c.duplicates)
        << c.name;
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
