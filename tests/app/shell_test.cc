/*
 * Checks the outer shell of the program: connecting scenes to windows, relaying links and
 * activities, and reading the command line and the pictures folder. For a window scene,
 * SceneDelegate builds a window whose controller and bridge belong together, shows the bridge on
 * the host and reports the connection to the relay. The relay keeps its events, so a listener
 * added later gets them too. The parsing tests pass in a lookup function instead of changing the
 * real environment, so their cases do not affect each other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/app_delegate.h"
#include "app/program_options.h"
#include "app/scene_delegate.h"
#include "fakes/fake_platform.h"

namespace dd::app {
namespace {

namespace fs = std::filesystem;

// Takes the place of a real web view. It shares ownership of the bridge it shows, so hide has to
// drop that reference or the bridge would outlive its window.
class RecordingHost final : public WebViewHost {
 public:
  void show(std::shared_ptr<bridge::Bridge> bridge) override { shown = std::move(bridge); }
  void hide() override {
    hidden = true;
    shown.reset();
  }
  std::shared_ptr<bridge::Bridge> shown;
  bool hidden = false;
};

// Adds nothing to Scene: the only thing that sets it apart from a window scene is its type.
class OtherScene final : public Scene {};

class ShellTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared: the folder, then the platform made in
  // it, then the services taken from that platform. Moving one of them would use another before it
  // exists.
  ShellTest() : fake_(testing::makeFakePlatform(temp_.path())), services_{fake_.services(), {}} {}

  testing::TempFolder temp_;
  testing::FakePlatform fake_;
  const PluginServices services_;
  SceneEventRelay relay_;
  RecordingHost host_;
  const SceneSession session_{kWindowApplicationRole, "s1"};
  const ConnectionOptions options_{{"https://t.me/x"}, {{"browse", "https://example.org/"}}};
};

TEST_F(ShellTest, AWindowSceneGetsAWindowShowingTheBridgeWithThePlugin) {
  WindowScene scene(host_);
  SceneDelegate delegate(services_, relay_);
  delegate.sceneWillConnect(scene, session_, options_);

  ASSERT_NE(delegate.window(), nullptr);
  EXPECT_TRUE(delegate.window()->isKeyWindow());
  EXPECT_TRUE(delegate.window()->isVisible());
  const auto& controller = delegate.window()->rootViewController();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->preferredStatusBarStyle(), StatusBarStyle::kLightContent);
  ASSERT_NE(host_.shown, nullptr);
  // Controller and bridge each lead to the other. That pair must not keep itself alive, as the end
  // of this test requires the bridge to be gone.
  EXPECT_EQ(host_.shown->viewController(), controller);
  EXPECT_EQ(controller->bridge(), host_.shown);
  ASSERT_NE(host_.shown->plugin("DedoDurur"), nullptr);
  EXPECT_EQ(host_.shown->plugin("DedoDurur")->bridge(), host_.shown);

  const auto events = relay_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, SceneEvent::Kind::kWillConnect);
  // Compared by address: the event points to the scene that connected, not to a copy.
  EXPECT_EQ(events[0].scene, &scene);
  EXPECT_EQ(events[0].session.persistentIdentifier, "s1");
  EXPECT_EQ(events[0].options, options_);

  // The bridge goes with the window: the host lets go first, so nothing keeps it alive.
  std::weak_ptr<bridge::Bridge> bridge = host_.shown;
  // The weak pointer does not count as an owner, and `delegate` is still in scope. The bridge must
  // therefore be released by the disconnect itself, not by a later destructor.
  delegate.sceneDidDisconnect(scene);
  EXPECT_TRUE(host_.hidden);
  EXPECT_TRUE(bridge.expired());
}

TEST_F(ShellTest, AnotherKindOfSceneGetsNothing) {
  OtherScene scene;
  SceneDelegate delegate(services_, relay_);
  // The session has the same window role as in the test before, so it is the type of the scene,
  // not the role, that decides.
  delegate.sceneWillConnect(scene, session_, options_);
  EXPECT_EQ(delegate.window(), nullptr);
  EXPECT_TRUE(relay_.events().empty());
}

TEST_F(ShellTest, LinksAndActivitiesReachTheRelayUnchanged) {
  WindowScene scene(host_);
  SceneDelegate delegate(services_, relay_);
  std::vector<SceneEvent> heard;
  relay_.addListener([&](const SceneEvent& event) { heard.push_back(event); });
  const std::vector<std::string> urls = {"https://t.me/a", "dedodurur://open?x=1"};
  const UserActivity activity{"NSUserActivityTypeBrowsingWeb", "https://example.org/p"};
  // No scene was connected first: passing links and activities on does not depend on a window.
  delegate.openURLContexts(scene, urls);
  delegate.continueUserActivity(scene, activity);

  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].kind, SceneEvent::Kind::kOpenURLs);
  EXPECT_EQ(heard[0].urls, urls);
  EXPECT_EQ(heard[1].kind, SceneEvent::Kind::kContinueUserActivity);
  EXPECT_EQ(heard[1].activity, activity);
  // A listener that comes later still hears them.
  int late = 0;
  relay_.addListener([&](const SceneEvent&) { ++late; });
  // No event was sent after this listener was added, so both were replayed before addListener
  // returned.
  EXPECT_EQ(late, 2);
}

TEST_F(ShellTest, TheAppDelegateConfiguresTheSceneAndNothingElse) {
  AppDelegate delegate(services_);
  EXPECT_TRUE(delegate.didFinishLaunching());
  const SceneConfiguration configuration = delegate.configurationForConnecting(session_, options_);
  EXPECT_EQ(configuration.name, "Default Configuration");
  EXPECT_EQ(configuration.role, kWindowApplicationRole);
  // Must hold before the next line calls it: an empty function object cannot be called.
  ASSERT_TRUE(configuration.makeDelegate);
  EXPECT_NE(configuration.makeDelegate(), nullptr);
}

TEST_F(ShellTest, AControllerWithoutABridgeRegistersNothing) {
  auto controller = std::make_shared<MainViewController>(services_);
  // The hook runs here without a bridge, so it has to cope with a null one instead of registering
  // a plugin on it.
  controller->bridgeDidLoad();
  EXPECT_EQ(controller->bridge(), nullptr);
}

// The environment of one case, as the program would read it.
EnvironmentLookup environmentOf(std::map<std::string, std::string> values) {
  // The map is captured by value, so the returned function owns its values and stays usable after
  // the argument is gone. A name not in the map gives nullopt, as an unset variable would, rather
  // than an empty text.
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PicturesDirectory, FollowsTheUserDirsFile) {
  testing::TempFolder temp;
  const fs::path home = temp.path() / "home";
  const fs::path config = temp.path() / "config";
  fs::create_directories(home / ".config");
  fs::create_directories(config);
  // A leading $HOME is replaced by the home folder and an absolute path is taken as it stands. Any
  // other value counts as not set and leads to "Pictures" in the home folder, as a missing file
  // does. A backslash keeps a quote inside the value, so that it does not end there.
  const struct {
    const char* name;
    std::string file;  // written to $XDG_CONFIG_HOME/user-dirs.dirs; empty: none
    fs::path expected;
  } cases[] = {
      {"no file", "", home / "Pictures"},
      {"home relative", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home / "Bilder"},
      {"absolute", "# comment\nXDG_PICTURES_DIR=\"/data/photos\"\n", "/data/photos"},
      {"escaped quote", "XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n", home / "My \"Pics\""},
      {"relative is invalid", "XDG_PICTURES_DIR=\"Pics\"\n", home / "Pictures"},
      {"other keys only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Pictures"},
      {"last one wins", "XDG_PICTURES_DIR=\"/a\"\nXDG_PICTURES_DIR=\"/b\"\n", "/b"},
  };
  for (const auto& c : cases) {
    // Removed first so that the row without a file does not read the one left by an earlier round.
    fs::remove(config / "user-dirs.dirs");
    if (!c.file.empty()) std::ofstream(config / "user-dirs.dirs") << c.file;
    EXPECT_EQ(picturesDirectory(
                  environmentOf({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}})),
              c.expected)
        << c.name;
  }
  // Written only after the loop, so that no row above could have found it. With XDG_CONFIG_HOME
  // unset, the file is looked for in ".config" under the home folder.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n";
  EXPECT_EQ(picturesDirectory(environmentOf({{"HOME", home.string()}})), home / "Fotos");
}

TEST(ProgramOptionsParsing, TakesGoodCommandLinesAndRefusesBadOnes) {
  testing::TempFolder temp;
  const std::string folder = temp.path().string();
  const auto environment = environmentOf({{"HOME", folder}});
  // Puts a valid library and web folder in front of the arguments, so that a refusal comes from
  // the case itself and not from a missing requirement.
  auto parse = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--library", folder, "--web", folder});
    return parseProgramOptions(arguments, environment, "/nonexistent");
  };

  // Everything after "--" is taken as a link, even with leading dashes; that is why the last
  // argument ends up among the links below.
  const ParseOutcome good =
      parse({"--host", "::1", "--port", "0", "--access", "limited", "--limited-albums", "A,B",
             "--no-browser", "https://t.me/x", "--", "--not-an-option"});
  ASSERT_TRUE(good.options) << good.error;
  EXPECT_EQ(good.options->host, "::1");
  EXPECT_EQ(good.options->port, 0);
  EXPECT_FALSE(good.options->portFixed) << "0 lets the port served last come first";
  EXPECT_EQ(good.options->access, platform::authorization::kLimited);
  EXPECT_EQ(good.options->limitedAlbums, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(good.options->openBrowser);
  EXPECT_EQ(good.options->links, (std::vector<std::string>{"https://t.me/x", "--not-an-option"}));
  // Without --port the default is used but not fixed. Together with the checks on 0 and 9000 this
  // gives the rule: only a port named explicitly and other than 0 is fixed.
  EXPECT_EQ(parse({}).options->port, kDefaultPort);
  EXPECT_FALSE(parse({}).options->portFixed);
  EXPECT_TRUE(parse({"--port", "9000"}).options->portFixed);
  EXPECT_EQ(parse({}).options->host, "127.0.0.1");

  // Hosts beyond loopback are refused, including the wildcards and an IPv4 address mapped into
  // IPv6, although the one inside it is loopback. The missing library comes after the valid one
  // added by `parse`, so an earlier good value does not hide a later bad one. The last row lacks
  // its value.
  const std::vector<std::vector<std::string>> refused = {
      {"--host", "0.0.0.0"},
      {"--host", "192.0.2.1"},
      {"--host", "::"},
      {"--host", "::ffff:127.0.0.1"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "80x"},
      {"--access", "all"},
      {"--library", folder + "/missing"},
      {"--bogus"},
      {"--ready-file"},
  };
  for (const auto& arguments : refused) {
    const ParseOutcome outcome = parse(arguments);
    EXPECT_FALSE(outcome.options) << arguments[0];
    EXPECT_FALSE(outcome.error.empty()) << arguments[0];
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << arguments[0];
  }
  // Called directly because `parse` would add the web folder whose absence is tested here.
  EXPECT_FALSE(parseProgramOptions({"--library", folder}, environment, "/nonexistent").options);
  // Help is answered even though neither the library nor the web folder is given.
  EXPECT_FALSE(parseProgramOptions({"--help"}, environment, "/nonexistent").output.empty());
}

TEST(ProgramOptionsParsing, TakesACacheBudgetInBytesOrWithAUnit) {
  testing::TempFolder temp;
  const std::string folder = temp.path().string();
  const auto environment = environmentOf({{"HOME", folder}});
  auto parse = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--library", folder, "--web", folder});
    return parseProgramOptions(arguments, environment, "/nonexistent");
  };
  EXPECT_EQ(parse({}).options->cacheBudget, std::nullopt) << "the default is the disk's";

  constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;
  // Units are powers of 1024, so "2G" is 2 * 2^30 = 2147483648 bytes. A single letter may have
  // either case, and G, GB and GiB mean the same. The last row is a large count that still fits
  // after multiplying: 16777215 * 2^30 is just under 2^54.
  const struct {
    const char* text;
    std::uintmax_t bytes;
  } taken[] = {
      {"1", 1},
      {"1048576", kMiB},
      {"512K", 512 << 10},
      {"512k", 512 << 10},
      {"500M", 500 * kMiB},
      {"2G", std::uintmax_t{2} << 30},
      {"2g", std::uintmax_t{2} << 30},
      {"2GB", std::uintmax_t{2} << 30},
      {"2GiB", std::uintmax_t{2} << 30},
      {"16777215G", std::uintmax_t{16777215} << 30},
  };
  for (const auto& c : taken) {
    const ParseOutcome outcome = parse({"--cache-budget", c.text});
    ASSERT_TRUE(outcome.options) << c.text << ": " << outcome.error;
    EXPECT_EQ(outcome.options->cacheBudget, c.bytes) << c.text;
  }

  // Both large numbers are exactly 2^64, one past the largest value: the first already as digits,
  // the second only after multiplying, as 2^34 * 2^30. Unchecked, the product would wrap to 0. A
  // longer suffix must match in case as well, so "2Gb" is refused while "2g" and "2GB" are taken.
  for (const char* text : {"", "0", "0M", "-1", "+5", " 5", "5 ", "1.5G", "2T", "G", "2 G", "2Gb",
                           "2GiBs", "0x10", "18446744073709551616", "17179869184G"}) {
    const ParseOutcome outcome = parse({"--cache-budget", text});
    EXPECT_FALSE(outcome.options) << "'" << text << "'";
    EXPECT_NE(outcome.error.find("--cache-budget needs a size"), std::string::npos) << text;
    // The message repeats the refused text just as it was typed, spaces included; for an empty
    // value nothing follows "not ".
    EXPECT_NE(outcome.error.find(std::string("not ") + text), std::string::npos) << text;
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << text;
  }
  // Differs from the empty value above: here the option is the last argument and has no value at
  // all.
  EXPECT_FALSE(parse({"--cache-budget"}).options) << "a value is needed";
}

}  // namespace
}  // namespace dd::app
