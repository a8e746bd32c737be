/*
 * Checks the two existence queries, one counting how many of the given URIs still have an asset
 * and one answering for each URI in turn. Both run against the fixture's library of A, B and C and
 * must answer before they return. The fake's record of identifier fetches shows what was looked up
 * and how often.
 */
#include "library/existence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library_fixture.h"

namespace dd::library {
namespace {

using bridge::Json;
using Fetches = std::vector<std::vector<std::string>>;

class ExistenceTest : public testing::LibraryFixture {
 protected:
  // Builds a new Existence on each call, so it works on the library that resetLibrary has just put
  // into photos_.
  Json countExisting(Json options) {
    return call([&](const bridge::CallPtr& c) { Existence(photos_).countExisting(c); },
                std::move(options));
  }
  Json inspect(Json options) {
    return call([&](const bridge::CallPtr& c) { Existence(photos_).inspect(c); },
                std::move(options));
  }
};

TEST_F(ExistenceTest, CountExistingCountsTheAssetsNamed) {
  struct Case {
    const char* name;
    Json options;
    std::int64_t alive;
    Fetches fetches;
  };
  const Case cases[] = {
      {"one unknown among three", {{"uris", {"ph://A", "ph://X", "ph://C"}}}, 2, {{"A", "X", "C"}}},
      {"with and without the prefix", {{"uris", {"ph://A", "B"}}}, 2, {{"A", "B"}}},
      {"repeats count once", {{"uris", {"ph://A", "A", "ph://A"}}}, 1, {{"A", "A", "A"}}},
      {"prefix in another case is part of the identifier", {{"uris", {"PH://A"}}}, 0, {{"PH://A"}}},
      {"empty list", {{"uris", Json::array()}}, 0, {}},
      {"missing", Json::object(), 0, {}},
      {"a single string", {{"uris", "ph://A"}}, 0, {}},
      {"a number inside", {{"uris", Json{"ph://A", 1}}}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetLibrary();
    const Json answer = countExisting(c.options);
    EXPECT_EQ(answer, (Json{{"alive", c.alive}}));
    // JSON equality treats 2 and 2.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(answer["alive"].is_number_integer());
    EXPECT_EQ(photos_->identifierFetches(), c.fetches);
    EXPECT_EQ(photos_->fetchCount(), c.fetches.size());
  }
}

TEST_F(ExistenceTest, InspectAnswersEveryUriAsSentInOrder) {
  const Json answer = inspect({{"uris", {"ph://C", "X", "A", "ph://A", "ph://X", "PH://B"}}});
  EXPECT_EQ(answer, (Json{{"items",
                           {{{"uri", "ph://C"}, {"exists", true}},
                            {{"uri", "X"}, {"exists", false}},
                            {{"uri", "A"}, {"exists", true}},
                            {{"uri", "ph://A"}, {"exists", true}},
                            {{"uri", "ph://X"}, {"exists", false}},
                            {{"uri", "PH://B"}, {"exists", false}}}}}));
  EXPECT_EQ(photos_->identifierFetches(), (Fetches{{"C", "X", "A", "A", "X", "PH://B"}}));
}

TEST_F(ExistenceTest, InspectOfNoUrisStillLooksUpOnce) {
  for (const Json& options :
       {Json{{"uris", Json::array()}}, Json::object(), Json{{"uris", Json{"A", 2}}}}) {
    SCOPED_TRACE(options.dump());
    resetLibrary();
    EXPECT_EQ(inspect(options), (Json{{"items", Json::array()}}));
    // This is one fetch with an empty list of identifiers, not the absence of a fetch.
    // countExisting differs here, as it skips the lookup.
    EXPECT_EQ(photos_->identifierFetches(), (Fetches{{}}));
  }
}

}  // namespace
}  // namespace dd::library
