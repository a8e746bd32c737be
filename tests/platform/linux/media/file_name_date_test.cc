// Dates that cameras, messengers and screenshot tools write into file names.
#include "platform/linux/media/file_name_date.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop {
namespace {

constexpr double k20230519 = 1684454400;  // 2023-05-19 00:00:00 UTC
constexpr double k20220301 = 1646092800;  // 2022-03-01 00:00:00 UTC
constexpr double kHour = 3600;

struct NameCase {
  const char* name;
  std::optional<double> utc;  // in UTC, the zone of the first test
};

const NameCase kNames[] = {
    {"IMG_20230519_085805.jpg", k20230519 + 8 * kHour + 58 * 60 + 5},
    {"VID_20230519_085805.mp4", k20230519 + 8 * kHour + 58 * 60 + 5},
    {"PXL_20230519_085805123.jpg", k20230519 + 8 * kHour + 58 * 60 + 5.123},
    {"PXL_20230519_085805123.NIGHT.jpg", k20230519 + 8 * kHour + 58 * 60 + 5.123},
    // A date alone: the middle of that day.
    {"IMG-20211101-WA0285.jpg", 1635724800 + 12 * kHour},
    {"VID-20211101-WA0001.mp4", 1635724800 + 12 * kHour},
    {"Screenshot_20220301-101010.png", k20220301 + 10 * kHour + 610},
    {"Screenshot_2022-03-01-10-10-10-123_com.example.jpg", k20220301 + 10 * kHour + 610},
    {"Screenshot 2022-03-01 at 10.10.10.png", k20220301 + 10 * kHour + 610},
    {"Screenshot 2022-03-01 at 10.10.10 PM.png", k20220301 + 22 * kHour + 610},
    {"Screen Shot 2021-09-01 at 10.00.00.png", 1630454400 + 10 * kHour},
    {"Screen_Recording_20220301-101010.mp4", k20220301 + 10 * kHour + 610},
    {"photo_2021-07-01_11-11-11.jpg", 1625097600 + 11 * kHour + 671},
    {"signal-2022-03-01-101010.jpg", k20220301 + 10 * kHour + 610},
    {"20230519_085805.jpg", k20230519 + 8 * kHour + 58 * 60 + 5},
    // Leap days exist in leap years only; months, days and times have their ranges.
    {"IMG_20240229_120000.jpg", 1709208000},
    {"IMG_20230229_120000.jpg", std::nullopt},
    {"IMG_20231301_120000.jpg", std::nullopt},
    {"IMG_20230431_120000.jpg", std::nullopt},
    {"IMG_20230519_250000.jpg", std::nullopt},
    {"IMG_20230519_126000.jpg", std::nullopt},
    {"IMG-20230000-WA0001.jpg", std::nullopt},
    // Not these patterns: other digits, other letter case, counters, no date at all.
    {"IMG_0001.jpg", std::nullopt},
    {"IMG_2023051_085805.jpg", std::nullopt},
    {"img_20230519_085805.jpg", std::nullopt},
    {"IMG_20230519_0858051.jpg", std::nullopt},
    {"holiday.jpg", std::nullopt},
    // Unix times: instants, in seconds or milliseconds, alone or after a tool's prefix.
    {"RPReplay_Final1681234567.MP4", 1681234567},
    {"1681234567.jpg", 1681234567},
    {"1681234567123.jpg", 1681234567.123},
    {"1681234567 (1).jpg", 1681234567},
    {"FB_IMG_1681234567123.jpg", 1681234567.123},
    {"mmexport1681234567123.jpg", 1681234567.123},
    {"IMG_1681234567123.jpg", 1681234567.123},
    {"IMG_1681234567.jpg", 1681234567},
    // Other digit runs: too few or too many digits, before 2001 or past 2100, inside a
    // name whose beginning says nothing of time, digits running on into letters.
    {"IMG_0042.jpg", std::nullopt},
    {"168123456.jpg", std::nullopt},
    {"16812345671.jpg", std::nullopt},
    {"16812345671234.jpg", std::nullopt},
    {"0999999999.jpg", std::nullopt},
    {"5551234567.jpg", std::nullopt},
    {"9999999999999.jpg", std::nullopt},
    {"Call 1681234567.jpg", std::nullopt},
    {"received_1681234567.jpeg", std::nullopt},
    {"1681234567abc.jpg", std::nullopt},
    {"", std::nullopt},
};

TEST(FileNameDateTest, ReadsTheKnownPatternsAsRealDates) {
  const testing::ScopedTimeZone utc("UTC0");
  for (const NameCase& item : kNames) {
    SCOPED_TRACE(item.name);
    const auto found = dateFromFileName(item.name);
    ASSERT_EQ(found.has_value(), item.utc.has_value());
    if (item.utc) {
      EXPECT_NEAR(*found, *item.utc, 1e-6);
    }
  }
}

TEST(FileNameDateTest, NamesAreLocalTime) {
  {
    const testing::ScopedTimeZone india("IST-5:30");
    EXPECT_EQ(dateFromFileName("IMG_20230519_085805.jpg"),
              k20230519 + 8 * kHour + 58 * 60 + 5 - 5.5 * kHour);
    EXPECT_EQ(dateFromFileName("IMG-20230519-WA0001.jpg"), k20230519 + 12 * kHour - 5.5 * kHour);
  }
  // Summer time where the date falls in it: Berlin is two hours ahead in May, one in January.
  const testing::ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(dateFromFileName("IMG_20230519_085805.jpg"),
            k20230519 + 8 * kHour + 58 * 60 + 5 - 2 * kHour);
  EXPECT_EQ(dateFromFileName("IMG_20230119_085805.jpg"),
            1674086400 + 8 * kHour + 58 * 60 + 5 - kHour);
}

}  // namespace
}  // namespace dd::platform::linux_desktop
