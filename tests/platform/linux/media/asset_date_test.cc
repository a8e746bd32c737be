// Which of an asset's dates is its creation date.
#include "platform/linux/media/asset_date.h"

#include <gtest/gtest.h>

#include <vector>

namespace dd::platform::linux_desktop {
namespace {

// The first six rows each take away one more source from the front of the order, so the expected
// date moves on by one source per row.
TEST(AssetDateTest, TakesTheFirstSourceThatHasADate) {
  // All six values differ, so the date that comes back shows which source it came from. The edit
  // is later than the original, which keeps "earliest" apart from "first listed".
  constexpr Timestamp kPrimary = 1000, kEdit = 3000, kOriginal = 2000, kVideo = 4000,
                      kSidecar = 5000, kName = 6000;
  const std::vector<Timestamp> stills = {kEdit, kOriginal};
  struct Case {
    const char* why;
    AssetDateSources sources;
    std::optional<Timestamp> expected;
  };
  const Case cases[] = {
      {"the primary's EXIF first", {kPrimary, stills, kVideo, kSidecar, kName}, kPrimary},
      {"then the earliest still's, whatever their order",
       {std::nullopt, stills, kVideo, kSidecar, kName},
       kOriginal},
      {"then the clip's container", {std::nullopt, {}, kVideo, kSidecar, kName}, kVideo},
      {"then the export sidecar", {std::nullopt, {}, std::nullopt, kSidecar, kName}, kSidecar},
      {"then the name", {std::nullopt, {}, std::nullopt, std::nullopt, kName}, kName},
      {"else none", {std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      // A date of 0 (1970) is a date like any other: only an absent one gives way.
      {"a zero date counts", {0, stills, kVideo, kSidecar, kName}, 0},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.why);
    EXPECT_EQ(assetCreationDate(item.sources), item.expected);
  }
  // The table lists 3000 before 2000 and this list has them the other way round. Both must give
  // 2000, so neither taking the first still nor taking the last one passes.
  const std::vector<Timestamp> reversed = {kOriginal, kEdit};
  EXPECT_EQ(assetCreationDate({std::nullopt, reversed, kVideo, {}, {}}), kOriginal);
}

}  // namespace
}  // namespace dd::platform::linux_desktop
