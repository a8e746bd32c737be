/*
 * Checks what LinuxEnvironment reports about folders, disk space, time zone, clock and locale
 * region. Tests that depend on variables set them with ScopedEnv, ask an environment object and
 * compare the answer. The time zone tables instead call timeZoneIdentifierFrom, which takes the TZ
 * value and two file paths as arguments, so neither the process's TZ nor the machine's own files
 * matter there. Variables belong to the whole process, so a ScopedEnv has to stay in scope until
 * the call it is meant for has returned.
 */
#include "platform/linux/desktop/linux_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

using dd::testing::ScopedEnv;

class LinuxEnvironmentTest : public ::testing::Test {
 protected:
  // Declared before dir_, which is initialised from it; the other order would read an unbuilt
  // object.
  const dd::testing::TempFolder temp_{"linux_environment"};
  const fs::path dir_ = temp_.path();
};

TEST_F(LinuxEnvironmentTest, ContainerHoldsEveryFolder) {
  // XDG settings must not leak into a containerised layout.
  ScopedEnv cache("XDG_CACHE_HOME", "/elsewhere/cache");
  ScopedEnv data("XDG_DATA_HOME", "/elsewhere/data");
  ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere/config");
  ScopedEnv home("HOME", "/elsewhere/home");

  // The constructor argument switches the layout: the container itself becomes the home, and the
  // rest hangs below its Library folder, whatever HOME and the XDG variables say.
  LinuxEnvironment environment(dir_);
  EXPECT_EQ(environment.standardDirectories(StandardDirectory::kCaches),
            std::vector<fs::path>{dir_ / "Library" / "Caches"});
  EXPECT_EQ(environment.standardDirectories(StandardDirectory::kApplicationSupport),
            std::vector<fs::path>{dir_ / "Library" / "Application Support"});
  EXPECT_EQ(environment.homeDirectory(), dir_);
  EXPECT_EQ(environment.preferencesDirectory(), dir_ / "Library" / "Preferences");
}

// One XDG base directory: its variable, its default under $HOME, and how to read it back.
struct XdgFolder {
  const char* name;
  const char* variable;
  const char* fallback;
  // Caches and application support come from standardDirectories, preferences from a method of
  // their own; this hides the difference from the shared test body.
  std::function<fs::path(const LinuxEnvironment&)> read;

  friend void PrintTo(const XdgFolder& f, std::ostream* os) { *os << f.variable; }
};

class XdgFolderTest : public LinuxEnvironmentTest,
                      public ::testing::WithParamInterface<XdgFolder> {};

TEST_P(XdgFolderTest, FollowsTheVariableOrFallsBackUnderHome) {
  const XdgFolder& folder = GetParam();
  const fs::path home = dir_ / "home";
  ScopedEnv homeVariable("HOME", home.string());
  // Built once, before the loop changes the variable, so the test passes only if the variable is
  // read at each call and not kept from construction.
  const LinuxEnvironment environment;

  struct Setting {
    std::optional<std::string> value;
    fs::path expected;
  };
  // With Caches, for example, an absolute value gives dir_/xdg/dedodurur, while a relative, empty
  // or unset one gives dir_/home/.cache/dedodurur. The program's own folder name is appended in
  // both cases.
  const Setting settings[] = {
      {(dir_ / "xdg").string(), dir_ / "xdg" / "dedodurur"},
      // The XDG rules make relative values invalid.
      {"relative/folder", home / folder.fallback / "dedodurur"},
      {"", home / folder.fallback / "dedodurur"},
      {std::nullopt, home / folder.fallback / "dedodurur"},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.value.value_or("(unset)"));
    ScopedEnv variable(folder.variable, setting.value);
    EXPECT_EQ(folder.read(environment), setting.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, XdgFolderTest,
    ::testing::Values(XdgFolder{"Caches", "XDG_CACHE_HOME", ".cache",
                                [](const LinuxEnvironment& environment) {
                                  auto folders =
                                      environment.standardDirectories(StandardDirectory::kCaches);
                                  // Any other count yields an empty path, which matches no
                                  // expected value, so the test fails cleanly instead of indexing
                                  // past the end.
                                  return folders.size() == 1 ? folders[0] : fs::path();
                                }},
                      XdgFolder{"ApplicationSupport", "XDG_DATA_HOME", ".local/share",
                                [](const LinuxEnvironment& environment) {
                                  auto folders = environment.standardDirectories(
                                      StandardDirectory::kApplicationSupport);
                                  return folders.size() == 1 ? folders[0] : fs::path();
                                }},
                      XdgFolder{"Preferences", "XDG_CONFIG_HOME", ".config",
                                [](const LinuxEnvironment& environment) {
                                  return environment.preferencesDirectory();
                                }}),
    [](const ::testing::TestParamInfo<XdgFolder>& info) { return std::string(info.param.name); });

TEST_F(LinuxEnvironmentTest, HomeWithoutContainerIsHome) {
  ScopedEnv home("HOME", (dir_ / "home").string());
  EXPECT_EQ(LinuxEnvironment().homeDirectory(), dir_ / "home");
}

TEST_F(LinuxEnvironmentTest, VolumeCapacitiesOfAnExistingFolder) {
  const auto capacities = LinuxEnvironment().volumeCapacities(dir_);
  // These are ASSERTs because the lines below dereference the optionals.
  ASSERT_TRUE(capacities.has_value());
  ASSERT_TRUE(capacities->available.has_value());
  ASSERT_TRUE(capacities->total.has_value());
  EXPECT_GT(*capacities->available, 0);
  EXPECT_GT(*capacities->total, 0);
  EXPECT_LE(*capacities->available, *capacities->total);
  EXPECT_EQ(capacities->availableForImportantUsage, std::nullopt);
}

TEST_F(LinuxEnvironmentTest, VolumeCapacitiesOfAMissingPathAreNothing) {
  // Two levels are missing, though dir_ above them exists: the lookup must not climb to the
  // nearest existing parent and answer for that.
  EXPECT_EQ(LinuxEnvironment().volumeCapacities(dir_ / "missing" / "deeper"), std::nullopt);
}

TEST(LinuxEnvironmentTimeTest, TimeZoneFollowsTz) {
  // Two zones in turn: the answer must be read afresh, not cached from the first call.
  for (const char* zone : {"Europe/Moscow", "America/New_York"}) {
    ScopedEnv tz("TZ", zone);
    EXPECT_EQ(LinuxEnvironment().currentTimeZoneIdentifier(), zone);
  }
}

// Both file paths lead nowhere, so the answer can come only from the TZ string. A leading colon is
// dropped, then everything up to "zoneinfo/", then a "posix/" or "right/" folder:
// ":/usr/share/zoneinfo/right/Asia/Omsk" becomes "Asia/Omsk". Rules such as "MSK-3" and paths
// without a zoneinfo folder come back unchanged. An empty TZ means UTC, which is not the same as
// an unset one.
TEST(LinuxEnvironmentTimeTest, TimeZoneOfEveryTzFormGlibcAccepts) {
  struct Case {
    std::optional<std::string> tz;
    std::string zone;
  };
  const Case cases[] = {
      {":Europe/Moscow", "Europe/Moscow"},
      {"Europe/Moscow", "Europe/Moscow"},
      {":/usr/share/zoneinfo/Europe/Moscow", "Europe/Moscow"},
      {"/usr/share/zoneinfo/Europe/Moscow", "Europe/Moscow"},
      {"/usr/share/zoneinfo/posix/Asia/Omsk", "Asia/Omsk"},
      {":/usr/share/zoneinfo/right/Asia/Omsk", "Asia/Omsk"},
      {"posix/Europe/Kaliningrad", "Europe/Kaliningrad"},
      {"/opt/tz/share/zoneinfo/Asia/Anadyr", "Asia/Anadyr"},
      {"MSK-3", "MSK-3"},
      {"UTC0", "UTC0"},
      {"", "UTC"},
      {"/srv/zones/moscow", "/srv/zones/moscow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeZoneIdentifierFrom(c.tz, "/nonexistent/localtime", "/nonexistent/timezone"),
              c.zone)
        << *c.tz;
  }
}

TEST_F(LinuxEnvironmentTest, WithoutTzTheZoneIsWhatTheSystemFilesSay) {
  const fs::path localtime = dir_ / "localtime";
  const fs::path timezone = dir_ / "timezone";
  { std::ofstream(timezone) << "Asia/Tomsk\n"; }
  // No link: the name in the timezone file.
  EXPECT_EQ(timeZoneIdentifierFrom(std::nullopt, localtime, timezone), "Asia/Tomsk");
  // The link wins, in absolute and relative form, with the variant folders.
  struct Case {
    const char* target;
    const char* zone;
  };
  for (const Case& c : {Case{"/usr/share/zoneinfo/Europe/Samara", "Europe/Samara"},
                        Case{"../usr/share/zoneinfo/posix/Asia/Chita", "Asia/Chita"},
                        Case{"/usr/share/zoneinfo/right/Asia/Chita", "Asia/Chita"}}) {
    // create_symlink fails if the name is taken, so the last link goes first; on the first round
    // there is nothing to remove, which is no error. The targets need not exist, since the zone is
    // taken from the link's text.
    fs::remove(localtime);
    fs::create_symlink(c.target, localtime);
    EXPECT_EQ(timeZoneIdentifierFrom(std::nullopt, localtime, timezone), c.zone) << c.target;
  }
  // A copy of a zone file instead of a link says nothing; the timezone file still does.
  fs::remove(localtime);
  std::ofstream(localtime) << "TZif";
  EXPECT_EQ(timeZoneIdentifierFrom(std::nullopt, localtime, timezone), "Asia/Tomsk");
  fs::remove(timezone);
  // The localtime copy is still there but names no zone, so with the timezone file gone the result
  // is empty, not "UTC" as for an empty TZ.
  EXPECT_EQ(timeZoneIdentifierFrom(std::nullopt, localtime, timezone), "");
}

// The same rule as in the table above, this time through the real variable and the member
// function.
TEST(LinuxEnvironmentTimeTest, TzGivenAsAZoneFilePathIsReportedByName) {
  ScopedEnv tz("TZ", ":/usr/share/zoneinfo/Europe/Moscow");
  EXPECT_EQ(LinuxEnvironment().currentTimeZoneIdentifier(), "Europe/Moscow");
}

TEST(LinuxEnvironmentTimeTest, NowIsTheWallClock) {
  const double now = LinuxEnvironment().now();
  // Shows that now() counts seconds from the Unix epoch, as time() does; the wide margin keeps a
  // slow machine from failing the test.
  EXPECT_LT(std::fabs(now - static_cast<double>(std::time(nullptr))), 60.0);
}

struct LocaleCase {
  const char* name;
  std::optional<std::string> lcAll;
  std::optional<std::string> lang;
  std::optional<std::string> region;
  // These come after region and default to unset, so a case that needs just LC_ALL and LANG can
  // leave them out. The field order is not the order of precedence.
  std::optional<std::string> lcTime = std::nullopt;
  std::optional<std::string> lcMonetary = std::nullopt;
  std::optional<std::string> lcMessages = std::nullopt;

  friend void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }
};

// Needs no folder on disk, so it does not build on LinuxEnvironmentTest.
class LocaleRegionTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleRegionTest, ComesFromTheLocaleVariables) {
  const LocaleCase& c = GetParam();
  // All five variables are set or cleared for each case, so the locale of the machine running the
  // test cannot leak in.
  ScopedEnv lcAll("LC_ALL", c.lcAll);
  ScopedEnv lcTime("LC_TIME", c.lcTime);
  ScopedEnv lcMonetary("LC_MONETARY", c.lcMonetary);
  ScopedEnv lcMessages("LC_MESSAGES", c.lcMessages);
  ScopedEnv lang("LANG", c.lang);
  EXPECT_EQ(LinuxEnvironment().currentLocaleRegionCode(), c.region);
}

// The order is LC_ALL, LC_TIME, LC_MONETARY, LANG, and an empty LC_ALL is passed over. The first
// one that counts settles the matter even when it has no region: LC_TIME=C.UTF-8 with
// LANG=ru_RU.UTF-8 gives nothing, not RU. The region is what follows the underscore, up to a dot
// or an at sign, so "sr_RS@latin" gives RS.
INSTANTIATE_TEST_SUITE_P(
    Locales, LocaleRegionTest,
    ::testing::Values(
        LocaleCase{"LanguageRegionCharset", std::nullopt, "ru_RU.UTF-8", "RU"},
        LocaleCase{"LanguageRegion", std::nullopt, "de_AT", "AT"},
        LocaleCase{"WithModifier", std::nullopt, "sr_RS@latin", "RS"},
        LocaleCase{"LanguageOnly", std::nullopt, "fr", std::nullopt},
        LocaleCase{"C", std::nullopt, "C", std::nullopt},
        LocaleCase{"CUtf8", std::nullopt, "C.UTF-8", std::nullopt},
        LocaleCase{"Posix", std::nullopt, "POSIX", std::nullopt},
        LocaleCase{"NothingSet", std::nullopt, std::nullopt, std::nullopt},
        LocaleCase{"LcAllWinsOverLang", "de_AT.UTF-8", "ru_RU.UTF-8", "AT"},
        LocaleCase{"LcAllCWinsOverLang", "C", "ru_RU.UTF-8", std::nullopt},
        LocaleCase{"EmptyLcAllCountsAsUnset", "", "ru_RU.UTF-8", "RU"},
        // The formats, not the language, say where the person is.
        LocaleCase{"LcTimeWinsOverLang", std::nullopt, "en_US.UTF-8", "RU", "ru_RU.UTF-8"},
        LocaleCase{"LcMonetaryWhenNoLcTime", std::nullopt, "en_US.UTF-8", "RU", std::nullopt,
                   "ru_RU.UTF-8"},
        LocaleCase{"LcTimeWinsOverLcMonetary", std::nullopt, "en_US.UTF-8", "DE", "de_DE.UTF-8",
                   "ru_RU.UTF-8"},
        LocaleCase{"LcAllWinsOverLcTime", "en_GB.UTF-8", "en_US.UTF-8", "GB", "ru_RU.UTF-8"},
        LocaleCase{"LcTimeCHasNone", std::nullopt, "ru_RU.UTF-8", std::nullopt, "C.UTF-8"},
        LocaleCase{"MessagesSayNothing", std::nullopt, "en_US.UTF-8", "US", std::nullopt,
                   std::nullopt, "ru_RU.UTF-8"}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dd::platform::linux_desktop
