/*
 * Checks setting and reading the favorite mark. Setting is asynchronous: the call asks for one
 * library change, and its answer waits until the test completes or refuses that change. Reading
 * answers at once. Each set case runs as its own parameterized test on a new library where only B
 * is marked, then compares the answer, the number of fetches and all three marks.
 */
#include "library/favorites.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "library/library_fixture.h"

namespace dd::library {
namespace {

using bridge::Json;

class FavoritesTest : public testing::LibraryFixture {
 protected:
  // Returns the capture still open, because the answer may depend on a change that the test has
  // yet to complete.
  std::unique_ptr<testing::CallCapture> startSet(Json options) {
    return start([&](const bridge::CallPtr& c) { Favorites(photos_).setFavorite(c); },
                 std::move(options));
  }
  // Reading involves no change, so the call helper can insist on an answer before the method
  // returns.
  Json isFavorite(Json options) {
    return call([&](const bridge::CallPtr& c) { Favorites(photos_).isFavorite(c); },
                std::move(options));
  }
  // Reads the mark from the library itself, not from an answer. An identifier the library doesn't
  // hold makes value() throw.
  bool favorite(const char* id) const { return photos_->asset(id).value().isFavorite; }
};

struct SetCase {
  const char* name;
  Json options;
  std::optional<bool> changeSucceeds;  // nothing: no change is expected
  // This is true for an empty or unreadable list, where there is nothing to do, but false when the
  // list names only unknown assets or the change is refused.
  bool ok;
  // A list that reads as empty costs no fetch; any other costs one, even if no asset is found.
  std::size_t fetches;
  // The marks of A, B and C afterwards; A starts unmarked, B marked.
  bool a, b, c;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetFavoriteTest : public FavoritesTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetFavoriteTest, MarksInOneChangeAndAnswersFromIt) {
  const SetCase& c = GetParam();
  auto capture = startSet(c.options);
  // A failed ASSERT inside this helper leaves only the helper, so the checks below still run and
  // report.
  settleChange(*capture, c.changeSucceeds);
  EXPECT_EQ(capture->result(), (Json{{"ok", c.ok}}));
  EXPECT_EQ(photos_->fetchCount(), c.fetches);
  EXPECT_EQ(favorite("A"), c.a);
  EXPECT_EQ(favorite("B"), c.b);
  EXPECT_EQ(favorite("C"), c.c);
}

// Two cases to compare: "FalseClears" unmarks A and B and the change succeeds, so all marks end
// false. "Refused" asks for the same but the change fails, so B keeps its mark and the answer is
// not ok. Unknown URIs beside known ones do no harm, as "ValueDefaultsToTrue" shows. The names
// become test names, so they may hold only letters, digits and underscores and must differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetFavoriteTest,
    ::testing::Values(
        SetCase{"ValueDefaultsToTrue",
                {{"uris", {"ph://A", "C", "ph://X"}}},
                true,
                true,
                1,
                true,
                true,
                true},
        SetCase{"ValueOfAnotherKindIsAbsent",
                {{"uris", {"ph://A"}}, {"value", "false"}},
                true,
                true,
                1,
                true,
                true,
                false},
        SetCase{"FalseClears",
                {{"uris", {"ph://B", "ph://A"}}, {"value", false}},
                true,
                true,
                1,
                false,
                false,
                false},
        SetCase{"Refused",
                {{"uris", {"ph://A", "ph://B"}}, {"value", false}},
                false,
                false,
                1,
                false,
                true,
                false},
        SetCase{"Repeats", {{"uris", {"ph://C", "C"}}}, true, true, 1, false, true, true},
        SetCase{"NoneKnown", {{"uris", {"ph://X"}}}, std::nullopt, false, 1, false, true, false},
        SetCase{"EmptyList", {{"uris", Json::array()}}, std::nullopt, true, 0, false, true, false},
        SetCase{"Missing", {{"value", false}}, std::nullopt, true, 0, false, true, false},
        SetCase{"ASingleString", {{"uris", "ph://A"}}, std::nullopt, true, 0, false, true, false},
        SetCase{"ANumberInside",
                {{"uris", Json{"ph://A", 1}}},
                std::nullopt,
                true,
                0,
                false,
                true,
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown asset and an unusable URI both read as false; the number of fetches tells them apart,
// as an empty, missing or non-string URI is turned away before the lookup.
TEST_F(FavoritesTest, IsFavoriteReadsTheMarkOfTheAssetNamed) {
  struct Case {
    const char* name;
    Json options;
    bool favorite;
    std::size_t fetches;
  };
  const Case cases[] = {
      {"marked", {{"uri", "ph://B"}}, true, 1},
      {"marked, without the prefix", {{"uri", "B"}}, true, 1},
      {"unmarked", {{"uri", "ph://A"}}, false, 1},
      {"unknown", {{"uri", "ph://X"}}, false, 1},
      {"no uri", Json::object(), false, 0},
      {"empty uri", {{"uri", ""}}, false, 0},
      {"uri of another kind", {{"uri", 7}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetLibrary();
    EXPECT_EQ(isFavorite(c.options), (Json{{"favorite", c.favorite}}));
    EXPECT_EQ(photos_->fetchCount(), c.fetches);
  }
}

TEST_F(FavoritesTest, IsFavoriteOfADeletedAssetIsFalse) {
  // Must come before performChanges, so that the deletion is complete by the time isFavorite looks
  // for B.
  photos_->setAutoCompleteChanges(true);
  photos_->performChanges(
      [&](platform::ChangeRequests& requests) {
        requests.deleteAssets(*photos_->fetchAssetsWithLocalIdentifiers({"B"}));
      },
      [](bool, const std::string&) {});
  EXPECT_EQ(isFavorite({{"uri", "ph://B"}}), (Json{{"favorite", false}}));
}

}  // namespace
}  // namespace dd::library
