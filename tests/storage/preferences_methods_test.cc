// The junk bag, the settings and the statistics: the methods kept in the preferences store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/retrying_preferences_store.h"
#include "storage/junk_bag.h"
#include "storage/settings.h"
#include "storage/statistics.h"
#include "storage/store_fixture.h"

namespace dd::storage {
namespace {

using bridge::Json;
using Keys = std::vector<std::string>;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The three subsystems share one store and one queue, as in the program. Tests reach past that
// store to fake_.preferences, the layer beneath it, to plant entries before a call and to see what
// was really written after it.
class PreferencesMethodsTest : public testing::StoreFixture {
 protected:
  Json getBag() {
    return call([&](const auto& c) { bag_.getBag(c); });
  }
  Json setBag(Json options) {
    return call([&](const auto& c) { bag_.setBag(c); }, std::move(options));
  }
  Json getSettings() {
    return call([&](const auto& c) { settings_.getSettings(c); });
  }
  Json setSettings(Json options) {
    return call([&](const auto& c) { settings_.setSettings(c); }, std::move(options));
  }
  Json getStats() {
    return call([&](const auto& c) { stats_.getStats(c); });
  }
  Json addStats(Json options) {
    return call([&](const auto& c) { stats_.addStats(c); }, std::move(options));
  }

  // The store as the program builds it: a write the disk refuses stays visible and is retried.
  std::shared_ptr<platform::PreferencesStore> store_ =
      std::make_shared<platform::RetryingPreferencesStore>(fake_.failingPreferences,
                                                           [](const std::string&) {});
  // Members are initialised in declaration order, so store_ has to stay above these three, whose
  // initialisers read it.
  JunkBag bag_{store_, *storeQueue_};
  Settings settings_{store_, *storeQueue_};
  Statistics stats_{store_, *storeQueue_};
};

// --- the junk bag ---------------------------------------------------------------------------

TEST_F(PreferencesMethodsTest, BagIsStoredExactlyAsSent) {
  EXPECT_EQ(getBag(), (Json{{"keys", Json::array()}}));
  EXPECT_EQ(setBag({{"keys", {"a", "b", "a", ""}}}), (Json{{"ok", true}}));
  EXPECT_EQ(getBag()["keys"].get<Keys>(), (Keys{"a", "b", "a", ""}));
  EXPECT_EQ(fake_.preferences->stringArray("junk_bag_keys"), (Keys{"a", "b", "a", ""}));
}

// The options cover a missing list, a list with one number in it, a plain string, null and an
// object. One bad element discards the whole list: ["a", 5] stores nothing of "a".
TEST_F(PreferencesMethodsTest, MalformedBagOptionStoresAnEmptyArray) {
  for (const Json& options : {Json::object(), Json{{"keys", Json{"a", 5}}}, Json{{"keys", "a"}},
                              Json{{"keys", nullptr}}, Json{{"keys", {{"a", "b"}}}}}) {
    SCOPED_TRACE(options.dump());
    // Planted again in each round, so an empty entry afterwards proves that this round's call
    // wrote it and not the round before.
    fake_.preferences->setStringArray("junk_bag_keys", {"old"});
    EXPECT_EQ(setBag(options), (Json{{"ok", true}}));
    // Stored as an empty array, not removed.
    EXPECT_EQ(fake_.preferences->stringArray("junk_bag_keys"), Keys{});
    EXPECT_EQ(getBag(), (Json{{"keys", Json::array()}}));
  }
}

// An integer under the bag's key cannot be read as a string array, and the bag answers as if
// nothing were stored instead of failing.
TEST_F(PreferencesMethodsTest, BagOfAnotherKindReadsAsEmpty) {
  fake_.preferences->setInteger("junk_bag_keys", 3);
  EXPECT_EQ(getBag(), (Json{{"keys", Json::array()}}));
}

TEST_F(PreferencesMethodsTest, WritesTheDiskRefusesAreStillReadAndSavedLater) {
  setBag({{"keys", {"old"}}});
  // From here writes fail while reads go on. The answers below must come from what the retrying
  // store holds in memory, and line up with the refused values, not with "old".
  fake_.failingPreferences->setFailWrites(true);
  EXPECT_EQ(setBag({{"keys", {"new"}}}), (Json{{"ok", true}}));
  EXPECT_EQ(setSettings({{"settings", {{"labels", false}}}}), (Json{{"ok", true}}));
  EXPECT_EQ(addStats({{"swipes", 2}})["swipes"], 2);
  EXPECT_EQ(getBag()["keys"].get<Keys>(), Keys{"new"});
  EXPECT_EQ(getSettings()["settings"], (Json{{"labels", false}}));
  EXPECT_EQ(getStats()["swipes"], 2);
  // The layer beneath still has the value from before the failure, which shows that the answers
  // above did not come from it.
  EXPECT_EQ(fake_.preferences->stringArray("junk_bag_keys"), Keys{"old"});

  fake_.failingPreferences->setFailWrites(false);
  // The sum starts from the unsaved 2, hence 3. No bag or settings call follows the recovery, so
  // their entries can reach the lower store only through the retry of the refused writes.
  EXPECT_EQ(addStats({{"swipes", 1}})["swipes"], 3);
  EXPECT_EQ(fake_.preferences->stringArray("junk_bag_keys"), Keys{"new"});
  EXPECT_TRUE(fake_.preferences->data("junk_settings_json").has_value());
  EXPECT_EQ(fake_.preferences->integer("junk_stats_swipes"), 3);
}

TEST_F(PreferencesMethodsTest, BagCallsFromSeveralThreadsApplyInArrivalOrder) {
  std::mutex order;
  std::vector<std::string> issued;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<testing::CallCapture>> captures;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The lock spans both noting the key and issuing the call. Released in between, another
        // thread could issue its call first, and the order in issued would no longer be the order
        // of arrival. It also guards the two vectors, which all four threads grow.
        std::lock_guard lock(order);
        issued.push_back(std::to_string(t) + "/" + std::to_string(i));
        captures.push_back(std::make_unique<testing::CallCapture>(Json{{"keys", {issued.back()}}}));
        bag_.setBag(captures.back()->call());
      }
    });
  }
  // After the joins no thread touches issued or captures any more, so both are read below without
  // the lock.
  for (auto& thread : threads) thread.join();
  // A read issued after the writes sees the last one.
  EXPECT_EQ(getBag()["keys"].get<Keys>(), Keys{issued.back()});
  for (const auto& capture : captures) EXPECT_EQ(capture->result(), (Json{{"ok", true}}));
}

// --- settings -------------------------------------------------------------------------------

TEST_F(PreferencesMethodsTest, SettingsRoundTripWithTheirKinds) {
  // With nothing stored the answer has no "settings" key at all, which is how a caller tells this
  // from a stored empty object.
  EXPECT_EQ(getSettings(), Json::object());
  const Json settings = {
      {"text", "é"}, {"number", 1.5}, {"integer", 3}, {"nested", {{"a", {true, nullptr}}}}};
  EXPECT_EQ(setSettings({{"settings", settings}}), (Json{{"ok", true}}));
  const Json answer = getSettings();
  EXPECT_EQ(answer, (Json{{"settings", settings}}));
  // Json equality treats 3 and 3.0 as equal, so the comparison above would miss an integer that
  // came back as a float. The kinds need checks of their own.
  EXPECT_TRUE(answer["settings"]["integer"].is_number_integer());
  EXPECT_TRUE(answer["settings"]["number"].is_number_float());
  // Stored as compact JSON bytes.
  EXPECT_EQ(fake_.preferences->data("junk_settings_json"), settings.dump());
}

TEST_F(PreferencesMethodsTest, EmptySettingsObjectIsStoredAndDiffersFromNone) {
  setSettings({{"settings", Json::object()}});
  EXPECT_EQ(getSettings(), (Json{{"settings", Json::object()}}));
}

// There is no merging: "a" and "b" are gone although the second call does not mention them.
TEST_F(PreferencesMethodsTest, SecondSettingsReplaceTheFirstWhole) {
  setSettings({{"settings", {{"a", 1}, {"b", 2}}}});
  setSettings({{"settings", {{"c", 3}}}});
  EXPECT_EQ(getSettings(), (Json{{"settings", {{"c", 3}}}}));
}

// Unlike a malformed bag, which empties the stored one, malformed settings leave the stored value
// alone. The answer is still ok, so a caller cannot tell from it that nothing was written.
TEST_F(PreferencesMethodsTest, SettingsThatAreNotAnObjectStoreNothing) {
  setSettings({{"settings", {{"kept", true}}}});
  for (const Json& options :
       {Json::object(), Json{{"settings", Json{1, 2}}}, Json{{"settings", "x"}},
        Json{{"settings", 4}}, Json{{"settings", false}}, Json{{"settings", nullptr}}}) {
    SCOPED_TRACE(options.dump());
    EXPECT_EQ(setSettings(options), (Json{{"ok", true}}));
    EXPECT_EQ(getSettings(), (Json{{"settings", {{"kept", true}}}}));
  }
}

// The bytes cover text that does not parse, valid JSON of another type, no bytes at all and an
// object cut off in the middle. Each reads as no settings, not as an error.
TEST_F(PreferencesMethodsTest, StoredSettingsThatAreNotAJsonObjectReadAsNone) {
  for (const std::string bytes : {"not json", "[1,2]", "\"text\"", "", "{\"a\":"}) {
    SCOPED_TRACE(bytes);
    fake_.preferences->setData("junk_settings_json", bytes);
    EXPECT_EQ(getSettings(), Json::object());
  }
  // The text itself would be a valid object, but it is stored as a string array and not as bytes,
  // so the kind of the entry alone makes it read as none.
  fake_.preferences->setStringArray("junk_settings_json", {"{}"});
  EXPECT_EQ(getSettings(), Json::object());
}

TEST(SettingsValidity, NumbersMustBeFinite) {
  EXPECT_TRUE(isValidJsonObject(Json{{"a", 1.0}}));
  // Despite the name an array passes at the top level too; a bare scalar such as 3 below does not.
  // That settings must be an object is a separate rule, since an array sent as settings stores
  // nothing.
  EXPECT_TRUE(isValidJsonObject(Json::array()));
  EXPECT_FALSE(isValidJsonObject(Json{{"a", std::nan("")}}));
  // The infinity sits in an array inside an object inside the outer object, so the check has to
  // descend through both kinds of container.
  EXPECT_FALSE(
      isValidJsonObject(Json{{"a", {{"b", {1, std::numeric_limits<double>::infinity()}}}}}));
  EXPECT_FALSE(isValidJsonObject(Json(3)));
}

TEST_F(PreferencesMethodsTest, SettingsThatCannotBeSerialisedKeepTheStoredOne) {
  setSettings({{"settings", {{"kept", true}}}});
  // Only an in-process caller can build these; the bridge's JSON parser never does.
  setSettings({{"settings", {{"bad", std::nan("")}}}});
  // The byte FF cannot occur in UTF-8, so the value has no valid JSON text. The stored entry must
  // survive the failed attempt.
  setSettings({{"settings", {{"bad", std::string("\xFF")}}}});
  EXPECT_EQ(getSettings(), (Json{{"settings", {{"kept", true}}}}));
}

// --- statistics -----------------------------------------------------------------------------

Json stats(std::int64_t removedFiles, std::int64_t removedBytes, std::int64_t swipes,
           std::int64_t kept, std::int64_t cacheBytes = 0, std::int64_t cacheRuns = 0) {
  // Builds the full answer the methods give. Byte totals are integers here although the store
  // keeps them as doubles, and the cache totals default to zero because addStats does not write
  // them.
  return {{"removedFiles", removedFiles},
          {"removedBytes", removedBytes},
          {"swipes", swipes},
          {"kept", kept},
          {"cacheBytes", cacheBytes},
          {"cacheRuns", cacheRuns}};
}

TEST_F(PreferencesMethodsTest, FreshStatisticsAreSixIntegerZeros) {
  const Json answer = getStats();
  EXPECT_EQ(answer, stats(0, 0, 0, 0));
  // Checked apart from the values because 0 and 0.0 compare equal as Json.
  for (const auto& [key, value] : answer.items()) EXPECT_TRUE(value.is_number_integer()) << key;
}

// One row of the table: before is planted under full store keys, options goes to addStats under
// the short names, and answer is expected both from that call and from a getStats after it.
struct AddCase {
  const char* name;
  Json before;  // stored entries: key -> integer or double
  Json options;
  Json answer;
};

class AddStatsTest : public PreferencesMethodsTest,
                     public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddStatsTest, AddsDeltasAndNeverGoesBelowZero) {
  for (const auto& [key, value] : GetParam().before.items()) {
    // The way a number is written in the table picks the stored kind: 4.0 is planted as a double,
    // 4 would be planted as an integer. Byte totals in before therefore need a fraction or an
    // exponent.
    if (value.is_number_integer()) {
      fake_.preferences->setInteger(key, value.get<std::int64_t>());
    } else {
      fake_.preferences->setDouble(key, value.get<double>());
    }
  }
  EXPECT_EQ(addStats(GetParam().options), GetParam().answer);
  // A second read shows that the clamped totals were kept and not just computed for the answer.
  EXPECT_EQ(getStats(), GetParam().answer);
}

// Count deltas are truncated before they are added: 10 with 2.9 gives 12, and 10 with -2.9 gives
// 8, where rounding down would give 7. Sums are then held between zero and kMax: -1e300 becomes
// kMin, kMax plus kMin is -1, and that is stored as 0. Byte totals are truncated for the answer,
// so 99.9 reads as 99. The cache totals are outside the clamping at zero, which is why -1e300
// reads as kMin. Names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddStatsTest,
    ::testing::Values(AddCase{"FilesAndBytes",
                              Json::object(),
                              {{"removedFiles", 3}, {"removedBytes", 1048576}},
                              stats(3, 1048576, 0, 0)},
                      AddCase{"NegativeBelowZeroStopsAtZero",
                              {{"junk_stats_removedFiles", 3}},
                              {{"removedFiles", -5}},
                              stats(0, 0, 0, 0)},
                      AddCase{"FractionsTruncateTowardZero",
                              {{"junk_stats_swipes", 10}},
                              {{"swipes", 2.9}, {"kept", -2.9}},
                              stats(0, 0, 12, 0)},
                      AddCase{"NegativeFractionSubtracts",
                              {{"junk_stats_swipes", 10}},
                              {{"swipes", -2.9}},
                              stats(0, 0, 8, 0)},
                      AddCase{"BytesBelowZeroStoreZero",
                              {{"junk_stats_removedBytes", 4.0}},
                              {{"removedBytes", -10}},
                              stats(0, 0, 0, 0)},
                      AddCase{"NonNumbersCountZero",
                              {{"junk_stats_kept", 2}},
                              {{"kept", "5"}, {"swipes", true}, {"removedFiles", nullptr}},
                              stats(0, 0, 0, 2)},
                      AddCase{"NegativeStoredTotalsBecomeZero",
                              {{"junk_stats_kept", -4}, {"junk_stats_removedBytes", -1.5}},
                              Json::object(),
                              stats(0, 0, 0, 0)},
                      AddCase{"CacheEntriesAreReportedNeverWritten",
                              {{"junk_stats_cacheBytes", 99.9}, {"junk_stats_cacheRuns", 7}},
                              {{"cacheBytes", 5}, {"cacheRuns", 5}},
                              stats(0, 0, 0, 0, 99, 7)},
                      AddCase{"HugeDeltaSaturates",
                              {{"junk_stats_swipes", 5}},
                              {{"swipes", 1e300}},
                              stats(0, 0, kMax, 0)},
                      AddCase{"SumOverflowSaturates",
                              {{"junk_stats_kept", kMax}},
                              {{"kept", 1}},
                              stats(0, 0, 0, kMax)},
                      AddCase{"HugeNegativeDeltaStopsAtZero",
                              {{"junk_stats_kept", kMax}},
                              {{"kept", -1e300}},
                              stats(0, 0, 0, 0)},
                      AddCase{
                          "StoredBytesOutsideTheRangeReadAtTheLimit",
                          {{"junk_stats_removedBytes", 1e300}, {"junk_stats_cacheBytes", -1e300}},
                          Json::object(),
                          stats(0, kMax, 0, 0, kMin, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// The first half byte answers 0 but stays in the store as 0.5, so the second brings the total to
// 1.0. Truncating the delta or the stored total would lose it for good.
TEST_F(PreferencesMethodsTest, FractionsOfBytesAccumulateInTheStore) {
  EXPECT_EQ(addStats({{"removedBytes", 0.5}})["removedBytes"], 0);
  EXPECT_EQ(addStats({{"removedBytes", 0.5}})["removedBytes"], 1);
  EXPECT_EQ(fake_.preferences->doubleValue("junk_stats_removedBytes"), 1.0);
}

TEST_F(PreferencesMethodsTest, StatisticsKeepTheirStoredKinds) {
  addStats({{"removedFiles", 1}, {"removedBytes", 2}, {"swipes", 3}, {"kept", 4}});
  EXPECT_TRUE(
      std::holds_alternative<std::int64_t>(*fake_.preferences->entry("junk_stats_removedFiles")));
  EXPECT_TRUE(std::holds_alternative<double>(*fake_.preferences->entry("junk_stats_removedBytes")));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(*fake_.preferences->entry("junk_stats_swipes")));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(*fake_.preferences->entry("junk_stats_kept")));
  // addStats must not create a cache entry, not even one holding zero.
  EXPECT_FALSE(fake_.preferences->entry("junk_stats_cacheBytes").has_value());
}

TEST_F(PreferencesMethodsTest, ConcurrentAddStatsLoseNoUpdate) {
  // Sized in advance so that the threads can fill their slots without a lock; growing the vector
  // while they run would be a data race.
  std::vector<std::unique_ptr<testing::CallCapture>> captures(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 8, t + 16 and so on, so each index belongs to exactly one thread.
      for (int i = t; i < 1000; i += 8) {
        captures[i] = std::make_unique<testing::CallCapture>(
            Json{{"swipes", 1}, {"removedBytes", 0.5}, {"kept", 2}});
        stats_.addStats(captures[i]->call());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The 1000 calls add 1 swipe, 2 kept and 0.5 bytes each. Halves add up exactly in a double, so
  // the 500 does not depend on the order the calls arrive in.
  EXPECT_EQ(getStats(), stats(0, 500, 1000, 2000));
  for (const auto& capture : captures) EXPECT_EQ(capture->answerCount(), 1);
}

// A page resends a delta whose answer it never got; the id makes the second one add nothing.
TEST_F(PreferencesMethodsTest, DeltaWithAnIdSeenBeforeAddsNothing) {
  const Json delta = {{"id", "a1"}, {"swipes", 1}, {"kept", 1}};
  EXPECT_EQ(addStats(delta), stats(0, 0, 1, 1));
  EXPECT_EQ(addStats(delta), stats(0, 0, 1, 1));
  // The repeat answers the current totals, whatever it carries.
  EXPECT_EQ(addStats({{"swipes", 5}}), stats(0, 0, 6, 1));
  // A known id drops the whole delta, even when its numbers differ from those first sent with it.
  EXPECT_EQ(addStats({{"id", "a1"}, {"swipes", 100}}), stats(0, 0, 6, 1));
  // A new id may carry negative deltas: 6 - 1 swipes and 1 - 1 kept.
  EXPECT_EQ(addStats({{"id", "a2"}, {"swipes", -1}, {"kept", -1}}), stats(0, 0, 5, 0));
  // Ids are kept oldest first. The repeats of "a1" added no second entry, and the delta without an
  // id left no trace.
  EXPECT_EQ(fake_.preferences->stringArray(kRecentIdsKey), (Keys{"a1", "a2"}));
}

TEST_F(PreferencesMethodsTest, IdsThatAreNotShortTextAreTakenAsAbsent) {
  for (const Json& id : {Json(7), Json(nullptr), Json(true), Json::array({"a"}), Json{{"a", "b"}},
                         Json(""), Json(std::string(kMaxIdLength + 1, 'x'))}) {
    SCOPED_TRACE(id.dump());
    // Read anew for each id, as the totals carry over from one round to the next.
    const std::int64_t before = getStats()["swipes"].get<std::int64_t>();
    // Both count, as deltas without an id always do.
    addStats({{"id", id}, {"swipes", 1}});
    EXPECT_EQ(addStats({{"id", id}, {"swipes", 1}})["swipes"], before + 2);
  }
  // An unusable id is not recorded either, so it pushes no valid one out of the list.
  EXPECT_FALSE(fake_.preferences->stringArray(kRecentIdsKey).has_value());
  const std::string longest(kMaxIdLength, 'x');
  addStats({{"id", longest}, {"swipes", 1}});
  // The seven ids above counted twice each, which makes 14. The longest allowed id counts once,
  // and its repeat adds nothing, hence 15.
  EXPECT_EQ(addStats({{"id", longest}, {"swipes", 1}})["swipes"], 15);
}

TEST_F(PreferencesMethodsTest, OnlyTheLatestIdsAreRemembered) {
  // Runs one past the limit, so the last id pushes out d0 and leaves d1 at the front.
  for (std::size_t i = 0; i <= kRecentIdCount; ++i)
    addStats({{"id", "d" + std::to_string(i)}, {"swipes", 1}});
  const auto stored = fake_.preferences->stringArray(kRecentIdsKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), kRecentIdCount);
  EXPECT_EQ(stored->front(), "d1");
  // The loop counted kRecentIdCount + 1 swipes. d0 has been forgotten, so it counts again and is
  // recorded again, which pushes out d1.
  EXPECT_EQ(addStats({{"id", "d0"}, {"swipes", 1}})["swipes"], kRecentIdCount + 2);
  // This has to be d2, as d1 was pushed out by the line above. d2 is still remembered, so the
  // total stays.
  EXPECT_EQ(addStats({{"id", "d2"}, {"swipes", 1}})["swipes"], kRecentIdCount + 2);
}

TEST(StatisticsArithmetic, SaturatesAtTheLimits) {
  EXPECT_EQ(saturatingTruncate(std::nan("")), 0);
  // This is 2^63, one above kMax. Converting it to a 64-bit integer directly would be undefined
  // behaviour, so the range has to be tested before the cast.
  EXPECT_EQ(saturatingTruncate(9223372036854775808.0), kMax);
  EXPECT_EQ(saturatingTruncate(-9223372036854775808.0), kMin);
  EXPECT_EQ(saturatingTruncate(-2.9), -2);
  EXPECT_EQ(saturatingTruncate(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMin, -1), kMin);
  // Operands of opposite sign cannot overflow, so even the two extremes give their exact sum.
  EXPECT_EQ(saturatingAdd(kMin, kMax), -1);
}

}  // namespace
}  // namespace dd::storage
