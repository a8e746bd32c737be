#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace dd::base {
namespace {

TEST(RandomUuid, IsAnUpperCaseVersionFourUuid) {
  // Version nibble 4, variant bits 10: the third group starts with 4, the fourth with 8-B.
  static const std::regex kPattern(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = randomUuid();
    EXPECT_TRUE(std::regex_match(uuid, kPattern)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(TimeOrderedUuid, IsAVersionSevenUuidThatSortsByTheTimeItWasMade) {
  static const std::regex kPattern(
      "[0-9A-F]{8}-[0-9A-F]{4}-7[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  // The first 48 bits are the milliseconds since 1970, most significant first.
  const auto millisecondsIn = [](const std::string& uuid) {
    return std::stoull(uuid.substr(0, 8) + uuid.substr(9, 4), nullptr, 16);
  };
  const auto now = [] {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  };
  const unsigned long long before = now();
  std::vector<std::string> made;
  for (int i = 0; i < 256; ++i) made.push_back(timeOrderedUuid());
  const unsigned long long after = now();
  std::set<std::string> seen(made.begin(), made.end());
  EXPECT_EQ(seen.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(made[i]);
    EXPECT_TRUE(std::regex_match(made[i], kPattern));
    EXPECT_GE(millisecondsIn(made[i]), before);
    EXPECT_LE(millisecondsIn(made[i]), after);
    if (i > 0) {
      EXPECT_GE(millisecondsIn(made[i]), millisecondsIn(made[i - 1]));
    }
  }
}

TEST(FillRandom, FillsTheWholeBufferAnewEachTime) {
  // More than getrandom promises in one call, so that the loop is needed.
  std::array<unsigned char, 4096> first{};
  std::array<unsigned char, 4096> second{};
  ASSERT_TRUE(fillRandom(first).ok());
  ASSERT_TRUE(fillRandom(second).ok());
  EXPECT_NE(first, second);
  // A buffer left partly unfilled would end in a run of zeros.
  std::size_t trailingZeros = 0;
  for (auto it = first.rbegin(); it != first.rend() && *it == 0; ++it) ++trailingZeros;
  EXPECT_LT(trailingZeros, 8u);
}

}  // namespace
}  // namespace dd::base
