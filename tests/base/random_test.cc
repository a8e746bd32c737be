#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>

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
