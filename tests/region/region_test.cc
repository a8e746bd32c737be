/*
 * Checks how getRegion decides whether the user is in Russia: a Russian time zone or the region
 * code RU is enough on its own. The tests set both values in a fake environment, make the call and
 * compare the whole answer, in which network and sim stay empty.
 */
#include "region/region.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fakes/call_capture.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_platform.h"

namespace dd::region {
namespace {

using bridge::Json;
using testing::CallCapture;

class RegionTest : public ::testing::Test {
 protected:
  // Reads the result straight after the call, so getRegion must answer before it returns.
  Json regionFor(const std::string& timeZone, std::optional<std::string> regionCode) {
    environment_->setTimeZone(timeZone);
    environment_->setRegion(std::move(regionCode));
    CallCapture capture;
    region_.getRegion(capture.call());
    return capture.result();
  }

  testing::TempFolder root_;
  std::shared_ptr<testing::FakeEnvironment> environment_ =
      std::make_shared<testing::FakeEnvironment>(root_.path());
  Region region_{environment_};
};

TEST_F(RegionTest, RussiaByTimeZoneOrByRegion) {
  struct Case {
    const char* timeZone;
    std::optional<std::string> region;
    bool russia;
    const char* country;
  };
  // A missing region and an empty one both give the country "". Codes are upper-cased and then
  // compared whole, so "rU" counts as RU but "RUS" does not. The trailing space in "Europe/Moscow
  // " is enough to miss the zone.
  const Case cases[] = {
      {"Europe/Moscow", "DE", true, "DE"},
      {"America/New_York", "RU", true, "RU"},
      {"America/New_York", "ru", true, "RU"},
      {"America/New_York", "rU", true, "RU"},
      {"Europe/Kaliningrad", "US", true, "US"},
      {"Asia/Anadyr", std::nullopt, true, ""},
      {"Asia/Ust-Nera", "", true, ""},
      {"Europe/Berlin", std::nullopt, false, ""},
      {"Europe/Berlin", "", false, ""},
      {"europe/moscow", "DE", false, "DE"},  // zone names are matched exactly
      {"Europe/Minsk", "by", false, "BY"},
      {"Europe/Moscow ", "US", false, "US"},
      {"America/New_York", "RUS", false, "RUS"},
      {"Asia/Tokyo", "419", false, "419"},
      {"", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.timeZone << " / " << c.region.value_or("(none)"));
    const Json result = regionFor(c.timeZone, c.region);
    EXPECT_EQ(result, (Json{{"russia", c.russia},
                            {"network", ""},
                            {"sim", ""},
                            {"tz", c.timeZone},
                            {"country", c.country}}));
    EXPECT_EQ(result.size(), 5u);
  }
}

TEST_F(RegionTest, EveryRussianZoneCountsWhateverTheRegion) {
  EXPECT_EQ(russiaTimeZones().size(), 26u);
  // The region is US throughout, so the time zone alone must make russia true.
  for (const auto& zone : russiaTimeZones()) {
    SCOPED_TRACE(zone);
    EXPECT_EQ(regionFor(zone, "US")["russia"], true);
  }
}

TEST_F(RegionTest, ReadsTheSettingsAfreshOnEveryCall) {
  EXPECT_EQ(regionFor("Europe/Moscow", "DE")["russia"], true);
  // The same Region object is asked again after the settings change, so a value kept from the
  // first call would still say true.
  const Json later = regionFor("Europe/Berlin", "FR");
  EXPECT_EQ(later["russia"], false);
  EXPECT_EQ(later["tz"], "Europe/Berlin");
  EXPECT_EQ(later["country"], "FR");
}

}  // namespace
}  // namespace dd::region
