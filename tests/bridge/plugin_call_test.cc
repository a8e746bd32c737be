/*
 * Pins down how a PluginCall reads its options and how it delivers its one answer. Two case tables
 * drive the typed reads and optionStringList(): each case's options go into a CallCapture and are
 * read back through its call. The other tests settle calls with data, without data, from another
 * thread or by rejection, then check which handler ran, how often and with what. A call is to be
 * settled once; a second attempt ends the process when debug checks are on and is otherwise
 * ignored.
 */
#include "bridge/plugin_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "bridge/options.h"
#include "fakes/call_capture.h"

namespace dd::bridge {
namespace {

using ::dd::testing::CallCapture;

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// One option value and what each typed read should make of it.
struct ReadCase {
  const char* name;
  Json value;
  // In this and the next three fields an empty optional means that the read must refuse the value.
  // No read converts between text, flags and numbers: "3" is text only and true is not 1.
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<double> number;
  std::optional<std::int64_t> integer;

  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

// The integer column turns on the int64 range, from -2^63 to 2^63 - 1. A double of -2^63 is
// therefore accepted and one of 2^63 refused, while 9223372036854774784.0 still fits. Fractions
// are refused rather than cut off, so 1e-300 does not become 0. As a double, kInt64Max rounds up
// to 2^63, which is why its number column holds the same value as that of 2^63 itself.
const ReadCase kReadCases[] = {
    {"String", "abc", "abc", {}, {}, {}},
    {"EmptyString", "", "", {}, {}, {}},
    {"NumericString", "3", "3", {}, {}, {}},
    {"True", true, {}, true, {}, {}},
    {"False", false, {}, false, {}, {}},
    {"Integer", 42, {}, {}, 42.0, 42},
    {"NegativeInteger", -7, {}, {}, -7.0, -7},
    {"Zero", 0, {}, {}, 0.0, 0},
    {"Int64MaxInteger", kInt64Max, {}, {}, 9223372036854775807.0, kInt64Max},
    {"Int64MinInteger", kInt64Min, {}, {}, -9223372036854775808.0, kInt64Min},
    {"UnsignedInsideRange",
     static_cast<std::uint64_t>(kInt64Max),
     {},
     {},
     9223372036854775807.0,
     kInt64Max},
    {"UnsignedTwoToThe63", std::uint64_t{1} << 63, {}, {}, 9223372036854775808.0, {}},
    {"Uint64Max", std::numeric_limits<std::uint64_t>::max(), {}, {}, 18446744073709551615.0, {}},
    {"IntegralDouble", 3.0, {}, {}, 3.0, 3},
    {"NegativeIntegralDouble", -12.0, {}, {}, -12.0, -12},
    {"FractionalDouble", 3.5, {}, {}, 3.5, {}},
    {"SmallFraction", 1e-300, {}, {}, 1e-300, {}},
    {"DoubleAboveInt64", 9.3e18, {}, {}, 9.3e18, {}},
    {"DoubleBelowInt64", -9.3e18, {}, {}, -9.3e18, {}},
    {"DoubleMinusTwoToThe63", -9223372036854775808.0, {}, {}, -9223372036854775808.0, kInt64Min},
    {"DoubleTwoToThe63", 9223372036854775808.0, {}, {}, 9223372036854775808.0, {}},
    // The largest double below 2^63.
    {"DoubleJustBelowTwoToThe63",
     9223372036854774784.0,
     {},
     {},
     9223372036854774784.0,
     9223372036854774784},
    {"HugeDouble", 1e300, {}, {}, 1e300, {}},
    {"Null", nullptr, {}, {}, {}, {}},
    {"Array", Json::array({1}), {}, {}, {}, {}},
    {"Object", Json{{"inner", 1}}, {}, {}, {}, {}},
};

class OptionReadTest : public ::testing::TestWithParam<ReadCase> {};

// Each value is put through all four reads, so a read that accepts too much fails as surely as one
// that accepts too little.
TEST_P(OptionReadTest, EachTypedReadTakesOnlyItsKind) {
  const ReadCase& c = GetParam();
  CallCapture capture(Json{{"value", c.value}});
  const PluginCall& call = *capture.call();
  EXPECT_EQ(call.optionText("value"), c.text);
  EXPECT_EQ(call.optionBool("value"), c.flag);
  EXPECT_EQ(call.optionDouble("value"), c.number);
  EXPECT_EQ(call.optionInt("value"), c.integer);
}

INSTANTIATE_TEST_SUITE_P(Values, OptionReadTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PluginCallTest, MissingKeysGiveNothing) {
  CallCapture capture(Json{{"present", 1}, {"text", "x"}});
  const PluginCall& call = *capture.call();
  EXPECT_EQ(call.optionText("absent"), std::nullopt);
  EXPECT_EQ(call.optionBool("absent"), std::nullopt);
  EXPECT_EQ(call.optionDouble("absent"), std::nullopt);
  EXPECT_EQ(call.optionInt("absent"), std::nullopt);
  // "present" holds the integer 1, so a lookup that ignored case would return 1 here.
  EXPECT_EQ(call.optionInt("Present"), std::nullopt) << "keys are matched exactly";
}

TEST(PluginCallTest, OptionsThatAreNotAnObjectBecomeEmpty) {
  for (const Json& options : {Json(nullptr), Json::array({1, 2}), Json("text"), Json(5), Json(true),
                              Json::array({Json{{"value", 1}}})}) {
    // Adds the options at hand to any failure message, since the checks below are the same for
    // each pass of the loop.
    SCOPED_TRACE(options.dump());
    CallCapture capture(options);
    const PluginCall& call = *capture.call();
    EXPECT_EQ(call.optionMap(), Json::object());
    // The last case has "value" inside an object within an array; the read must not reach into it.
    EXPECT_EQ(call.optionInt("value"), std::nullopt);
  }
}

TEST(PluginCallTest, ObjectOptionsAreKeptWhole) {
  const Json options = {{"a", 1}, {"b", {{"c", "d"}}}};
  CallCapture capture(options, "someMethod");
  EXPECT_EQ(capture.call()->optionMap(), options);
  EXPECT_EQ(capture.call()->methodName(), "someMethod");
}

TEST(PluginCallTest, ResolveWithAMapReachesTheHandlerOnce) {
  CallCapture capture;
  EXPECT_FALSE(capture.call()->isResolved());
  capture.call()->resolve(Json{{"count", 3}});
  EXPECT_TRUE(capture.call()->isResolved());
  EXPECT_EQ(capture.answerCount(), 1);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(capture.result(), (Json{{"count", 3}}));
}

TEST(PluginCallTest, ResolveWithoutDataReachesTheHandlerOnce) {
  CallCapture capture;
  capture.call()->resolve();
  EXPECT_TRUE(capture.call()->isResolved());
  EXPECT_EQ(capture.answerCount(), 1);
  // An answer without data is told apart from one that carries an empty or null value.
  EXPECT_TRUE(capture.resolvedWithoutData());
}

TEST(PluginCallDeathTest, SecondResolutionIsCaught) {
  if (base::kDchecksOn) {
    // This style runs the test binary anew for the child process instead of only forking, which is
    // the sounder choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CallCapture capture;
    // The whole block runs in the child process, so both resolutions happen there; the parent only
    // checks that the child died with the expected message.
    EXPECT_DEATH(
        {
          capture.call()->resolve(Json{{"first", true}});
          capture.call()->resolve();
        },
        "resolved twice");
  } else {
    CallCapture capture;
    capture.call()->resolve(Json{{"first", true}});
    capture.call()->resolve();
    // With checks off the second resolution is dropped: the handler is not called again and the
    // first answer stands.
    EXPECT_EQ(capture.answerCount(), 1);
    EXPECT_EQ(capture.result(), (Json{{"first", true}}));
  }
}

TEST(PluginCallTest, ResolutionFromAnotherThreadRunsTheHandlerThere) {
  std::thread::id handledOn;
  int answers = 0;
  std::optional<Json> answer;
  CallPtr call = makeCall("test", Json::object(), [&](std::optional<Json> result) {
    ++answers;
    handledOn = std::this_thread::get_id();
    answer = std::move(result);
  });
  std::thread::id resolverId;
  std::thread resolver([&] {
    // Taken inside the thread, because after join() the thread object no longer reports the id it
    // ran under.
    resolverId = std::this_thread::get_id();
    call->resolve(Json{{"done", true}});
  });
  // Joining comes before the reads below and makes the other thread's writes visible, so the plain
  // variables need no lock.
  resolver.join();
  EXPECT_EQ(answers, 1);
  // The handler ran inside resolve() on the calling thread; nothing moved it back to the thread
  // that made the call.
  EXPECT_EQ(handledOn, resolverId);
  EXPECT_EQ(answer.value_or(Json()), (Json{{"done", true}}));
  EXPECT_TRUE(call->isResolved());
}

TEST(PluginCallTest, ARejectionReachesItsHandlerInsteadOfTheAnswer) {
  int answers = 0;
  std::vector<std::pair<std::string, std::string>> rejections;
  CallPtr call =
      makeTextCall("test", Json::object(), [&](std::optional<std::string>) { ++answers; });
  // The handler has to be set before reject() is called; without one the rejection takes the path
  // of the next test.
  call->setRejectHandler([&](std::string code, std::string message) {
    rejections.emplace_back(std::move(code), std::move(message));
  });
  call->reject("bad-cursor", "the cursor cannot be read");
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(rejections, (std::vector<std::pair<std::string, std::string>>{
                            {"bad-cursor", "the cursor cannot be read"}}));
  EXPECT_TRUE(call->isResolved());
}

TEST(PluginCallTest, WithoutARejectHandlerTheRefusalIsTheAnswer) {
  CallCapture capture;
  capture.call()->reject("bad-cursor", "why");
  EXPECT_EQ(capture.answerCount(), 1);
  // The refusal travels through the ordinary answer handler as an "error" object, so a caller
  // without a reject handler still gets its one answer.
  EXPECT_EQ(capture.result(), (Json{{"error", {{"code", "bad-cursor"}, {"message", "why"}}}}));
}

struct StringListCase {
  const char* name;
  Json options;
  // Nullopt means the option was refused or missing, while an empty vector is a valid list without
  // elements.
  std::optional<std::vector<std::string>> expected;

  friend void PrintTo(const StringListCase& c, std::ostream* os) { *os << c.name; }
};

// One element that is not a string refuses the whole list instead of being skipped, so ["a", 1,
// "b"] gives nullopt and not ["a", "b"]. Order and duplicates are kept.
std::vector<StringListCase> stringListCases() {
  // 1 << 20 makes a string of 1,048,576 characters.
  const std::string huge(1 << 20, 'x');
  // Bytes that are not valid UTF-8, and an embedded NUL: the list carries bytes, not text.
  const std::string notUtf8("\xff\xfe\xc3(\x80", 5);
  // The length of 3 is needed because a string built from the bare literal would end at the NUL
  // and hold only "a".
  const std::string withNul("a\0b", 3);
  return {
      {"KeptInOrderWithDuplicates",
       {{"ids", {"b", "a", "b"}}},
       std::vector<std::string>{"b", "a", "b"}},
      {"EmptyArray", {{"ids", Json::array()}}, std::vector<std::string>{}},
      {"OneNumberSpoilsTheList", {{"ids", {"a", 1, "b"}}}, std::nullopt},
      {"OneNullSpoilsTheList", {{"ids", {"a", nullptr}}}, std::nullopt},
      {"NestedArray", {{"ids", Json::array({Json::array({"a"})})}}, std::nullopt},
      {"PlainString", {{"ids", "a"}}, std::nullopt},
      {"Object", {{"ids", {{"0", "a"}}}}, std::nullopt},
      {"Missing", {{"other", {"a"}}}, std::nullopt},
      {"HugeAndOddStringsSurvive",
       {{"ids", {huge, notUtf8, withNul}}},
       std::vector<std::string>{huge, notUtf8, withNul}},
  };
}

class OptionStringListTest : public ::testing::TestWithParam<StringListCase> {};

TEST_P(OptionStringListTest, TakesOnlyArraysOfStrings) {
  CallCapture capture(GetParam().options);
  // Comparing the optionals checks refusal and contents at once.
  EXPECT_EQ(optionStringList(*capture.call(), "ids"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, OptionStringListTest, ::testing::ValuesIn(stringListCases()),
                         [](const ::testing::TestParamInfo<StringListCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dd::bridge
