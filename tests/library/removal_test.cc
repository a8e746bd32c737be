/*
 * Starts removals on a test photo library and checks three results of each: the JSON answer, the
 * number of fetches, and which of the assets A, B and C are left. A table of cases drives one
 * parameterized test, which starts the removal, settles the change if the case expects one, and
 * only then reads the answer. Another test lets changes complete by themselves and checks the
 * number type of the count.
 */
#include "library/removal.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "library/library_fixture.h"

namespace dd::library {
namespace {

using bridge::Json;

class RemovalTest : public testing::LibraryFixture {
 protected:
  std::unique_ptr<testing::CallCapture> startRemove(Json options) {
    // The Removal is a temporary that is gone as soon as remove returns. An answer that comes
    // later, when the change is settled, must not depend on that object.
    return start([&](const bridge::CallPtr& c) { Removal(photos_).remove(c); }, std::move(options));
  }
  std::vector<std::string> remaining() const {
    std::vector<std::string> ids;
    // Probing in this fixed order lets the result be compared directly with a list such as {"A",
    // "C"}. Other ids are not looked at.
    for (const char* id : {"A", "B", "C"}) {
      if (photos_->hasAsset(id)) ids.push_back(id);
    }
    return ids;
  }
};

struct RemoveCase {
  const char* name;
  Json options;
  // Whether the library is asked for a change, and how the test answers it.
  std::optional<bool> changeSucceeds;
  Json answer;
  // The exact count. Three uris in one call still expect 1, so a separate fetch for each id would
  // fail.
  std::size_t fetches;
  std::vector<std::string> remaining;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from the gtest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class RemoveTest : public RemovalTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveTest, AnswersFromTheChangeOrAtOnce) {
  const RemoveCase& c = GetParam();
  auto capture = startRemove(c.options);
  // This comes before the answer is read, because a removal that asked for a change has its
  // outcome decided here.
  settleChange(*capture, c.changeSucceeds);
  EXPECT_EQ(capture->result(), c.answer);
  EXPECT_EQ(photos_->fetchCount(), c.fetches);
  EXPECT_EQ(remaining(), c.remaining);
}

// Finding nothing to remove counts as success with a count of 0, unlike a refused change, which
// answers ok false.
const Json kNothingDone = {{"ok", true}, {"done", 0}};
using Ids = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(Cases, RemoveTest,
                         ::testing::Values(RemoveCase{"OneUnknownAmongThree",
                                                      {{"uris", {"ph://A", "ph://X", "C"}}},
                                                      true,
                                                      {{"ok", true}, {"done", 2}},
                                                      1,
                                                      Ids{"B"}},
                                           RemoveCase{"Refused",
                                                      {{"uris", {"ph://A", "ph://B"}}},
                                                      false,
                                                      {{"ok", false}, {"done", 0}},
                                                      1,
                                                      Ids{"A", "B", "C"}},
                                           RemoveCase{"RepeatsDeleteOnce",
                                                      {{"uris", {"ph://B", "B", "ph://B"}}},
                                                      true,
                                                      {{"ok", true}, {"done", 1}},
                                                      1,
                                                      Ids{"A", "C"}},
                                           RemoveCase{"RestoreFalseIsAbsent",
                                                      {{"uris", {"ph://A"}}, {"restore", false}},
                                                      true,
                                                      {{"ok", true}, {"done", 1}},
                                                      1,
                                                      Ids{"B", "C"}},
                                           RemoveCase{"RestoreIsUnsupported",
                                                      {{"uris", {"ph://A"}}, {"restore", true}},
                                                      std::nullopt,
                                                      {{"ok", false}, {"unsupported", true}},
                                                      0,
                                                      Ids{"A", "B", "C"}},
                                           RemoveCase{"NoneKnown",
                                                      {{"uris", {"ph://X", "Y"}}},
                                                      std::nullopt,
                                                      kNothingDone,
                                                      1,
                                                      Ids{"A", "B", "C"}},
                                           RemoveCase{"EmptyList",
                                                      {{"uris", Json::array()}},
                                                      std::nullopt,
                                                      kNothingDone,
                                                      0,
                                                      Ids{"A", "B", "C"}},
                                           RemoveCase{"Missing", Json::object(), std::nullopt,
                                                      kNothingDone, 0, Ids{"A", "B", "C"}},
                                           RemoveCase{"ASingleString",
                                                      {{"uris", "ph://A"}},
                                                      std::nullopt,
                                                      kNothingDone,
                                                      0,
                                                      Ids{"A", "B", "C"}},
                                           RemoveCase{"ANumberInside",
                                                      {{"uris", Json{"ph://A", 3}}},
                                                      std::nullopt,
                                                      kNothingDone,
                                                      0,
                                                      Ids{"A", "B", "C"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// JSON equality treats 1 and 1.0 as the same number, so the table above would not notice a count
// that had become floating point.
TEST_F(RemovalTest, DoneIsAnInteger) {
  photos_->setAutoCompleteChanges(true);
  auto capture = startRemove({{"uris", {"ph://A"}}});
  EXPECT_TRUE(capture->result()["done"].is_number_integer());
}

}  // namespace
}  // namespace dd::library
