// The program's stored state when something is in the way: another program on the same
// container, a preferences file that cannot be written.
#include <gmock/gmock.h>
#include <poll.h>

#include <fstream>

#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;
using ::testing::HasSubstr;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ProgramTest, ASecondProgramOnTheSameContainerExitsNamingTheFirst) {
  const Running first = start();
  ASSERT_NE(first.port, 0);
  const Finished second = refused({});
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(lineCount(second.standardError), 1u) << second.standardError;
  EXPECT_THAT(second.standardError, HasSubstr("another DedoDurur"));
  EXPECT_THAT(second.standardError, HasSubstr("127.0.0.1:" + std::to_string(first.port)));
  // The token is the key to the first one's bridge: never shown to the second.
  EXPECT_THAT(second.standardError, ::testing::Not(HasSubstr(first.token)));
  EXPECT_EQ(first.call("checkAccess").status, 200u);
  EXPECT_EQ(stop().status, 0);
  // Once the first has gone, the container is free again.
  start();
  EXPECT_EQ(stop().status, 0);
}

// Started again from the menu while it runs, the program shows the running one in the browser
// (through that one's launch page, so the token stays out of every command line) and exits.
TEST_F(ProgramTest, ASecondStartWithABrowserShowsTheFirstOneThere) {
  const fs::path noted = root_ / "browser-arguments";
  installTestBrowser(noted);
  program_ = std::make_unique<Program>(root_, argumentsWithBrowser());
  ASSERT_FALSE(program_->firstLine().empty());
  const std::optional<BrowserNote> first = takeBrowserNote(noted);
  ASSERT_TRUE(first) << "the browser was not started";

  Program second(root_, argumentsWithBrowser());
  const Finished handedOver = second.finish();
  EXPECT_EQ(handedOver.status, 0) << handedOver.standardError;
  EXPECT_THAT(handedOver.standardError, HasSubstr("running already"));
  const std::optional<BrowserNote> again = takeBrowserNote(noted);
  ASSERT_TRUE(again) << "the browser was not shown the running program";
  EXPECT_EQ(again->argument, first->argument);

  // Without a browser to show it in, the second one still stops, saying why.
  EXPECT_EQ(refused({}).status, 2);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, WritesTheStoreCannotTakeAreStillAnsweredForTheRun) {
  // A folder where the preferences file should be: nothing can be written to it.
  const fs::path preferences = root_ / "container" / "Library" / "Preferences";
  fs::create_directories(preferences / "preferences.sqlite3");
  const Running app = start();
  for (int round = 0; round < 3; ++round) {
    const Json keys = {"a" + std::to_string(round), ""};
    ASSERT_EQ(app.call("setBag", Json{{"keys", keys}}.dump()).json()["data"], (Json{{"ok", true}}));
    EXPECT_EQ(app.call("getBag").json()["data"]["keys"], keys);
  }
  const Json settings = {{"labels", false}};
  app.call("setSettings", Json{{"settings", settings}}.dump());
  EXPECT_EQ(app.call("getSettings").json()["data"]["settings"], settings);
  EXPECT_EQ(app.call("addStats", R"({"swipes": 2})").json()["data"]["swipes"], 2);
  EXPECT_EQ(app.call("addStats", R"({"swipes": 1})").json()["data"]["swipes"], 3);

  // Once the way is clear, the next write saves everything kept meanwhile.
  fs::remove(preferences / "preferences.sqlite3");
  app.call("addStats", R"({"kept": 1})");
  const Finished finished = stop();
  EXPECT_EQ(finished.status, 0);
  const std::string& err = finished.standardError;
  // One line when it started failing, one when it worked again; none for each write between.
  EXPECT_EQ(occurrences(err, "cannot be written"), 1u) << err;
  EXPECT_EQ(occurrences(err, "can be written again"), 1u) << err;

  const Running again = start();
  EXPECT_EQ(again.call("getBag").json()["data"]["keys"], (Json{"a2", ""}));
  EXPECT_EQ(again.call("getSettings").json()["data"]["settings"], settings);
  EXPECT_EQ(again.call("getStats").json()["data"]["swipes"], 3);
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
