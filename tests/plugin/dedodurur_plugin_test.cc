/*
 * Runs the plugin against fake platform services and checks the answer a call gives. Most tests
 * register the plugin with a bridge, dispatch a call by method name, let pending work finish and
 * then read the recorded answer. One table covers the methods with valid input, where later rows
 * read back what earlier rows stored. A parameterized suite then sends malformed options to each
 * method while photo access is undetermined or limited. Two tests invoke entries of the method
 * table directly, to cover a plugin that has no bridge or no view controller.
 */
#include "plugin/dedodurur_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "bridge/bridge.h"
#include "fakes/fake_platform.h"
#include "platform/services.h"

namespace dd::plugin {
namespace {

using bridge::Bridge;
using bridge::Json;
using ::testing::ElementsAre;
namespace auth = platform::authorization;

// The answers one dispatch received, from whichever thread gave them.
class Answers {
 public:
  // Counts each answer but keeps just the first, so a repeated answer shows up in count() without
  // hiding what came before it.
  void record(std::optional<Json> result) {
    base::MutexLock lock(mutex_);
    // The post-increment makes the first call see 0 and store its result. A second call sees 1,
    // raises the count to 2 and leaves first_ alone.
    if (count_++ == 0) first_ = std::move(result);
  }
  int count() const {
    base::MutexLock lock(mutex_);
    return count_;
  }
  // Returns a copy made under the lock, so the caller holds no reference into guarded state. The
  // result is empty both when no answer has come and when the first answer had no data; count()
  // tells the two apart.
  std::optional<Json> first() const {
    base::MutexLock lock(mutex_);
    return first_;
  }

 private:
  mutable base::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
  std::optional<Json> first_ GUARDED_BY(mutex_);
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.application->setSettingsURL("app-settings:dedodurur");
    fake_.environment->setTimeZone("Asia/Omsk");
    // Given in lower case on purpose: the getRegion row expects "KZ", which shows that the code is
    // upper-cased.
    fake_.environment->setRegion("kz");
    // Three different numbers, so a mix-up shows: cacheInfo must report 4321 as free and 9999 as
    // total, and 1000 must not appear.
    fake_.environment->setVolumeCapacities(platform::VolumeCapacities{4321, 1000, 9999});
  }

  // The callback shares ownership of the Answers object, so an answer that comes after the test
  // has dropped its own pointer still has somewhere to go. The returned outcome says just that the
  // call was dispatched; the answer may follow later. EXPECT is used because ASSERT needs a
  // function returning void.
  std::shared_ptr<Answers> dispatch(const std::string& method, Json options = Json::object()) {
    auto answers = std::make_shared<Answers>();
    const auto outcome =
        bridge_->dispatch("DedoDurur", method, std::move(options),
                          [answers](auto result) { answers->record(std::move(result)); });
    EXPECT_EQ(outcome, Bridge::DispatchResult::kDispatched) << method;
    return answers;
  }

  // Ends everything the calls are waiting for: the plugin's queues, main-thread work, link
  // opens, authorization prompts and pickers, including what each of them starts in turn.
  void settleEverything() {
    // Waiting for the queues does not count as progress, because work they hand to the main thread
    // is picked up further down in the same pass. At most one open, prompt, picker and change is
    // ended per pass, so several take several passes. For a task that opens one link, the first
    // pass runs the task and ends the open; if that starts nothing new, the second pass finds
    // nothing and returns.
    for (;;) {
      plugin_->storeQueue().waitUntilIdleForTesting();
      plugin_->scanQueue().waitUntilIdleForTesting();
      plugin_->thumbQueue().waitUntilIdleForTesting();
      bool progressed = fake_.application->runMainThreadTasks() > 0;
      if (fake_.application->pendingOpens() > 0) {
        fake_.application->finishNextOpen(true);
        progressed = true;
      }
      if (fake_.photos->pendingAuthorizationRequests() > 0) {
        fake_.photos->answerAuthorizationRequest(auth::kAuthorized);
        progressed = true;
      }
      if (fake_.photos->openPickers() > 0) {
        fake_.photos->closePicker();
        progressed = true;
      }
      if (fake_.photos->pendingChanges() > 0) {
        fake_.photos->completeNextChange(true);
        progressed = true;
      }
      if (!progressed) return;
    }
  }

  // Declaration order matters: fake_ is built from the folder's path and plugin_ from the fake's
  // services. Destruction runs in reverse, so the folder outlives everything built on it.
  testing::TempFolder root_;
  testing::FakePlatform fake_ = testing::makeFakePlatform(root_.path());
  std::shared_ptr<Bridge> bridge_ = Bridge::create(std::make_shared<testing::FakeViewController>());
  std::shared_ptr<DedoDururPlugin> plugin_ = std::make_shared<DedoDururPlugin>(fake_.services());
};

TEST_F(PluginTest, NamesItsMethodTableInTheWebLayersOrder) {
  EXPECT_EQ(plugin_->identifier(), "DedoDururPlugin");
  EXPECT_EQ(plugin_->jsName(), "DedoDurur");
  std::vector<std::string> names;
  for (const auto& method : plugin_->pluginMethods()) {
    SCOPED_TRACE(method.name);
    names.push_back(method.name);
    EXPECT_EQ(method.returnType, "promise");
    // An entry without a handler converts to false, so it is caught here and not when something
    // first invokes it.
    EXPECT_TRUE(static_cast<bool>(method.invoke));
  }
  // ElementsAre compares position by position, so a method that is added, removed or moved in the
  // table needs the same change here.
  EXPECT_THAT(names, ElementsAre("checkAccess", "requestAccess", "openAppSettings", "scan",
                                 "thumbnail", "mediaUrl", "remove", "countExisting", "inspect",
                                 "getKept", "updateKept", "getBag", "setBag", "classify",
                                 "analyzePhotos", "getSettings", "setSettings", "setFavorite",
                                 "isFavorite", "getRegion", "getStats", "addStats", "cacheInfo",
                                 "clearCache", "openCacheAccess", "pinWidget", "openLink"));
}

TEST_F(PluginTest, HasItsThreeWorkQueues) {
  EXPECT_EQ(plugin_->scanQueue().label(), "org.dedodurur.app.scan");
  EXPECT_EQ(plugin_->thumbQueue().label(), "org.dedodurur.app.thumbs");
  EXPECT_EQ(plugin_->storeQueue().label(), "org.dedodurur.app.store");
  EXPECT_EQ(plugin_->thumbQueue().maxConcurrentOperationCount(), 4u);
}

TEST_F(PluginTest, RegistersWithTheBridgeUnderItsNames) {
  // The bridge link is empty until registration, which also fills pluginId from identifier() and
  // pluginName from jsName(). Lookup in the bridge goes by the JavaScript name.
  EXPECT_EQ(plugin_->bridge(), nullptr);
  bridge_->registerPluginInstance(plugin_);
  EXPECT_EQ(bridge_->plugin("DedoDurur"), plugin_);
  EXPECT_EQ(plugin_->bridge(), bridge_);
  EXPECT_EQ(plugin_->pluginId(), "DedoDururPlugin");
  EXPECT_EQ(plugin_->pluginName(), "DedoDurur");
}

// Lists all six counters because JSON equality compares whole objects. The four that the test does
// not add to must stay 0.
Json stats(std::int64_t swipes, std::int64_t kept) {
  return Json{{"removedFiles", 0}, {"removedBytes", 0}, {"swipes", swipes},
              {"kept", kept},      {"cacheBytes", 0},   {"cacheRuns", 0}};
}

TEST_F(PluginTest, DispatchThroughTheBridgeReachesEveryMethod) {
  bridge_->registerPluginInstance(plugin_);
  // Restricted access must be reported as "denied" by both checkAccess and requestAccess, the
  // first two rows.
  fake_.photos->setAuthorizationStatus(auth::kRestricted);
  fake_.application->setOpenableSchemes({"tg"});
  struct Case {
    const char* method;
    Json options;
    std::optional<Json> answer;  // nothing: resolved without data
    std::vector<std::string> opened;
  };
  // The rows run in order on one plugin, so a row that reads a value must stay below the row that
  // stores it. In the getRegion row the country is KZ, yet russia is true because Asia/Omsk is a
  // Russian time zone.
  const Case cases[] = {
      {"checkAccess", Json::object(), Json{{"state", "denied"}}, {}},
      {"requestAccess", Json::object(), Json{{"state", "denied"}}, {}},
      {"openAppSettings", Json::object(), std::nullopt, {"app-settings:dedodurur"}},
      {"scan", Json::object(), Json{{"items", Json::array()}}, {}},
      {"thumbnail", Json::object(), Json{{"path", ""}}, {}},
      {"mediaUrl", Json::object(), Json{{"path", ""}}, {}},
      {"remove",
       Json{{"uris", Json::array({"ph://nothing"})}},
       Json{{"ok", true}, {"done", 0}},
       {}},
      {"countExisting", Json{{"uris", Json::array({"ph://nothing"})}}, Json{{"alive", 0}}, {}},
      {"inspect",
       Json{{"uris", Json::array({"ph://nothing"})}},
       Json{{"items", Json::array({Json{{"uri", "ph://nothing"}, {"exists", false}}})}},
       {}},
      // Each stored value is written through one entry and read back through its partner,
      // so two entries swapped or sharing a subsystem show.
      {"updateKept",
       Json{{"add", Json::array({"k1", "k2"})}},
       Json{{"keys", Json::array({"k1", "k2"})}, {"sharedCopy", false}},
       {}},
      {"getKept",
       Json::object(),
       Json{{"keys", Json::array({"k1", "k2"})}, {"sharedCopy", false}},
       {}},
      {"setBag", Json{{"keys", Json::array({"b1"})}}, Json{{"ok", true}}, {}},
      {"getBag", Json::object(), Json{{"keys", Json::array({"b1"})}}, {}},
      {"setSettings", Json{{"settings", Json{{"theme", "dark"}}}}, Json{{"ok", true}}, {}},
      {"getSettings", Json::object(), Json{{"settings", Json{{"theme", "dark"}}}}, {}},
      {"addStats", Json{{"swipes", 2}, {"kept", 1}}, stats(2, 1), {}},
      {"getStats", Json::object(), stats(2, 1), {}},
      {"classify", Json{{"uri", "ph://A"}}, Json{{"score", 0.0}, {"sensitive", false}}, {}},
      {"analyzePhotos",
       Json{{"uris", Json::array({"ph://A"})}},
       Json{{"items", Json::array()}, {"cached", 0}, {"unsupported", true}},
       {}},
      {"setFavorite", Json{{"uris", Json::array({"ph://nothing"})}}, Json{{"ok", false}}, {}},
      {"isFavorite", Json{{"uri", "ph://nothing"}}, Json{{"favorite", false}}, {}},
      {"getRegion",
       Json::object(),
       Json{{"russia", true}, {"network", ""}, {"sim", ""}, {"tz", "Asia/Omsk"}, {"country", "KZ"}},
       {}},
      {"cacheInfo",
       Json::object(),
       Json{{"free", 4321},
            {"total", 9999},
            {"access", false},
            {"cacheClear", false},
            {"systemTrash", true}},
       {}},
      {"clearCache", Json::object(), Json{{"unsupported", true}}, {}},
      {"openCacheAccess", Json::object(), std::nullopt, {}},
      {"pinWidget", Json::object(), Json{{"ok", false}}, {}},
      {"openLink",
       Json{{"url", "https://t.me/durov"}},
       std::nullopt,
       {"tg://resolve?domain=durov"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The fake's list of opened links grows over the whole table, so each row compares just what
    // it added. When openLink runs, the settings link is already there: openedBefore is 1 and the
    // comparison starts at the tg link.
    const std::size_t openedBefore = fake_.application->openedURLs().size();
    auto answers = dispatch(c.method, c.options);
    settleEverything();
    EXPECT_EQ(answers->count(), 1);
    EXPECT_EQ(answers->first(), c.answer);
    const auto opened = fake_.application->openedURLs();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + openedBefore, opened.end()), c.opened);
  }
}

TEST_F(PluginTest, AnalysisAnswersKeepTheirNumberKinds) {
  // The web layer tells a score from a count by the number's kind.
  bridge_->registerPluginInstance(plugin_);
  // Nothing is settled here, so both answers must be in by the time dispatch returns. The kinds
  // need their own test because nlohmann treats 0 and 0.0 as equal, and the table above would
  // accept either.
  auto classified = dispatch("classify");
  auto analyzed = dispatch("analyzePhotos");
  ASSERT_TRUE(classified->first() && analyzed->first());
  EXPECT_TRUE((*classified->first())["score"].is_number_float());
  EXPECT_TRUE((*analyzed->first())["cached"].is_number_integer());
}

TEST_F(PluginTest, LimitedRequestPresentsFromTheBridgesViewController) {
  fake_.photos->setAuthorizationStatus(auth::kLimited);
  bridge_->registerPluginInstance(plugin_);
  auto answers = dispatch("requestAccess");
  // Runs main-thread tasks alone. settleEverything would also close the picker, and the waiting
  // state checked below would be gone.
  fake_.application->runMainThreadTasks();
  EXPECT_EQ(fake_.photos->pickerPresentations(), 1u);
  EXPECT_EQ(answers->count(), 0);
  // Closing the picker with a new status must give "granted", so the status has to be read after
  // the picker closes and not when the request began.
  fake_.photos->closePicker(auth::kAuthorized);
  EXPECT_EQ(answers->count(), 1);
  EXPECT_EQ(answers->first(), (Json{{"state", "granted"}}));
  EXPECT_EQ(fake_.photos->mainThreadViolations(), 0u);
}

TEST_F(PluginTest, LimitedRequestWithoutAViewControllerAnswersLimited) {
  fake_.photos->setAuthorizationStatus(auth::kLimited);
  struct Case {
    const char* name;
    bool registered;
  };
  // Covers two ways to have nothing to present from: a plugin with no bridge, and a bridge created
  // with a null view controller. Both must answer "limited" instead of waiting for a picker.
  for (const Case c : {Case{"not registered", false}, Case{"bridge without a screen", true}}) {
    SCOPED_TRACE(c.name);
    auto plugin = std::make_shared<DedoDururPlugin>(fake_.services());
    auto headless = Bridge::create(nullptr);
    if (c.registered) headless->registerPluginInstance(plugin);
    // The callback holds this local by reference, so the answer must arrive before the loop body
    // ends. Running the main-thread tasks below is enough for that.
    Answers answers;
    const auto& methods = plugin->pluginMethods();
    auto request = std::find_if(methods.begin(), methods.end(),
                                [](const auto& m) { return m.name == "requestAccess"; });
    ASSERT_NE(request, methods.end());
    request->invoke(bridge::makeCall("requestAccess", Json::object(), [&answers](auto result) {
      answers.record(std::move(result));
    }));
    fake_.application->runMainThreadTasks();
    EXPECT_EQ(answers.count(), 1);
    EXPECT_EQ(answers.first(), (Json{{"state", "limited"}}));
  }
  // Checked after both cases, so it shows that neither of them presented a picker.
  EXPECT_EQ(fake_.photos->pickerPresentations(), 0u);
}

TEST(PluginServicesTest, BothConstructorsWorkOnTheServicesTheyAreGiven) {
  testing::TempFolder root;
  testing::FakePlatform fake = testing::makeFakePlatform(root.path());
  fake.environment->setTimeZone("Europe/Samara");
  fake.photos->setAuthorizationStatus(auth::kLimited);
  auto bridge = Bridge::create(nullptr);
  auto plain = std::make_shared<DedoDururPlugin>(fake.services());
  // The id and name passed here are kept as given, and the bridge is linked without a call to
  // registerPluginInstance.
  auto linked =
      std::make_shared<DedoDururPlugin>(fake.services(), bridge, "custom-id", "CustomName");

  EXPECT_EQ(linked->bridge(), bridge);
  EXPECT_EQ(linked->pluginId(), "custom-id");
  EXPECT_EQ(linked->pluginName(), "CustomName");
  for (const auto& plugin : {plain, linked}) {
    std::vector<Json> results;
    for (const auto& method : plugin->pluginMethods()) {
      // checkAccess stands before getRegion in the method table, which is why results[0] holds the
      // access state and results[1] the region.
      if (method.name != "getRegion" && method.name != "checkAccess") continue;
      method.invoke(bridge::makeCall(method.name, Json::object(), [&results](auto result) {
        // An answer without data is stored as a null value, so it still counts towards the size
        // checked below.
        results.push_back(result.value_or(Json()));
      }));
    }
    // No queue or main-thread work is run, so this also requires both methods to answer during
    // invoke. It stops the test before a missing element could be indexed.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], (Json{{"state", "limited"}}));
    EXPECT_EQ(results[1]["tz"], "Europe/Samara");
  }
}

// Options the web layer might send by mistake, or on purpose.
std::vector<std::pair<const char*, Json>> badOptions() {
  // Every method receives every entry, including fields it has no use for. The 1 MB strings add 1
  // << 20, or 1048576, characters. The length 16 in the NUL entry is needed because construction
  // from a plain literal would stop at the NUL: 13 characters up to the last slash, then a, NUL
  // and b.
  return {
      {"empty", Json::object()},
      {"uris is a number", Json{{"uris", 5}}},
      {"uris mixes kinds", Json{{"uris", Json::array({"a", 1})}}},
      {"url is a number", Json{{"url", 7}}},
      {"url of 1 MB", Json{{"url", "https://t.me/" + std::string(1 << 20, 'a')}}},
      {"url of 1 MB without scheme", Json{{"url", std::string(1 << 20, 'h')}}},
      // Never serialized: nlohmann refuses to dump invalid UTF-8, but may carry it.
      {"url with invalid UTF-8", Json{{"url", std::string("https://t.me/\xff\xfe")}}},
      {"url with an embedded NUL", Json{{"url", std::string("https://t.me/a\0b", 16)}}},
      {"width is text", Json{{"width", "x"}}},
  };
}

// The parameter is a method name. PluginTest already derives from testing::Test, so just the
// parameter interface is added.
class PluginBadInputTest : public PluginTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PluginBadInputTest, AnswersEveryCallExactlyOnceAndNeverRejects) {
  const std::string& method = GetParam();
  const bool withoutData =
      method == "openAppSettings" || method == "openCacheAccess" || method == "openLink";
  bridge_->registerPluginInstance(plugin_);
  fake_.application->setOpenableSchemes({"tg"});
  // Waiting states, so calls that can wait do wait.
  for (const auto status : {auth::kNotDetermined, auth::kLimited}) {
    fake_.photos->setAuthorizationStatus(status);
    for (const auto& [name, options] : badOptions()) {
      SCOPED_TRACE(::testing::Message() << name << ", status " << status);
      auto answers = dispatch(method, options);
      settleEverything();
      EXPECT_EQ(answers->count(), 1);
      if (withoutData) {
        EXPECT_FALSE(answers->first().has_value());
      } else {
        // Stops here on an empty answer, since the next line dereferences it.
        ASSERT_TRUE(answers->first().has_value());
        EXPECT_TRUE(answers->first()->is_object());
      }
    }
  }
  EXPECT_EQ(fake_.application->mainThreadViolations(), 0u);
  EXPECT_EQ(fake_.photos->mainThreadViolations(), 0u);
}

// Supplies the suite's parameters from the method table itself, so a new method is covered without
// a change here. It is called before any test runs and has no fakes, so the constructor must
// accept empty services. The methods are not invoked.
std::vector<std::string> methodNames() {
  const DedoDururPlugin plugin{platform::Services{}};
  std::vector<std::string> names;
  for (const auto& method : plugin.pluginMethods()) names.push_back(method.name);
  return names;
}

// The method name becomes the test name, so it must be unique and made of letters, digits or
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EveryMethod, PluginBadInputTest, ::testing::ValuesIn(methodNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dd::plugin
