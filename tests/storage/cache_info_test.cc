/*
 * Checks what CacheInfo answers about disk space and about clearing its cache, with a fake
 * environment supplying the volume figures. A call is captured, handed to CacheInfo, and the JSON
 * it answers is compared whole. The free figure is the important-usage number if there is one,
 * else the available number, else 0. The fixture and CacheInfo share one environment object, so
 * figures set on it show in the next answer.
 */
#include "storage/cache_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fakes/call_capture.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_platform.h"
#include "storage/folders.h"

namespace dd::storage {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using platform::VolumeCapacities;
using testing::CallCapture;

class CacheInfoTest : public ::testing::Test {
 protected:
  Json cacheInfoResult() {
    CallCapture capture;
    info_.cacheInfo(capture.call());
    return capture.result();
  }

  testing::TempFolder root_;
  // Declared after root_ and before info_: members are built in this order, and each one needs the
  // one above it.
  std::shared_ptr<testing::FakeEnvironment> environment_ =
      std::make_shared<testing::FakeEnvironment>(root_.path());
  CacheInfo info_{environment_};
};

TEST_F(CacheInfoTest, ReportsTheHomeVolumeWithTheImportantUsageFigureFirst) {
  constexpr std::int64_t kTerabytes = 3'000'000'000'000;  // beyond 32 bits
  struct Case {
    const char* name;
    // Empty stands for a failed request, unlike VolumeCapacities{}, a request that worked but
    // reported no figures. Both must end in zeros.
    std::optional<VolumeCapacities> capacities;
    std::int64_t free;
    std::int64_t total;
  };
  const Case cases[] = {
      {"all three figures", VolumeCapacities{700, 1000, 5000}, 700, 5000},
      {"important usage above available", VolumeCapacities{9000, 1000, 5000}, 9000, 5000},
      {"important usage of zero is still a figure", VolumeCapacities{0, 1000, 5000}, 0, 5000},
      {"no important usage", VolumeCapacities{std::nullopt, 1000, 5000}, 1000, 5000},
      {"no free figure at all", VolumeCapacities{std::nullopt, std::nullopt, 5000}, 0, 5000},
      {"no total", VolumeCapacities{700, 1000, std::nullopt}, 700, 0},
      {"nothing reported", VolumeCapacities{}, 0, 0},
      {"large volume", VolumeCapacities{std::nullopt, kTerabytes, 2 * kTerabytes}, kTerabytes,
       2 * kTerabytes},
      {"the request failed", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment_->setVolumeCapacities(c.capacities);
    const Json result = cacheInfoResult();
    EXPECT_EQ(result, (Json{{"free", c.free},
                            {"total", c.total},
                            {"access", false},
                            {"cacheClear", false},
                            {"systemTrash", true}}));
    EXPECT_EQ(result.size(), 5u);
    // The volume asked about must be the one holding the home folder, which the fake roots at the
    // temporary folder.
    EXPECT_EQ(environment_->volumeQueried(), root_.path());
  }
}

// The second figure differs from the first, so an answer remembered from the earlier call would
// give 1000 again.
TEST_F(CacheInfoTest, ReadsTheVolumeAfreshOnEveryCall) {
  environment_->setVolumeCapacities(VolumeCapacities{std::nullopt, 1000, 5000});
  EXPECT_EQ(cacheInfoResult()["free"], 1000);
  environment_->setVolumeCapacities(VolumeCapacities{std::nullopt, 10, 5000});
  EXPECT_EQ(cacheInfoResult()["free"], 10);
}

TEST_F(CacheInfoTest, ClearCacheIsUnsupportedAndLeavesEveryFileAlone) {
  // The folder functions also create their folders, so the streams below can open files there
  // without further setup.
  const fs::path files[] = {
      thumbsCacheDir(*environment_) / "0a1b.jpg",
      videoCacheDir(*environment_) / "0a1b.mp4",
      appSupportDir(*environment_) / "state.json",
  };
  for (const auto& file : files) std::ofstream(file, std::ios::binary) << "keep me";

  CallCapture capture;
  CacheInfo::clearCache(capture.call());
  EXPECT_EQ(capture.result(), (Json{{"unsupported", true}}));

  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::is_regular_file(file));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
}

}  // namespace
}  // namespace dd::storage
