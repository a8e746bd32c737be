/*
 * Exercises how a Bridge registers plugins and dispatches calls to them, using a plugin that logs
 * every invocation and then answers, answers without data or keeps the call. The fixture registers
 * that plugin before each test body; a dispatch then names plugin and method, and the test
 * compares the logged invocations with what the answer handler collected. The registration tests
 * build their own bridges to check linking, replacement and kept identity. The foreground test
 * reads a signal shared by the whole process, so calls it holds must be answered or dropped before
 * it ends.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "dispatch/foreground_work.h"

namespace dd::bridge {
namespace {

// Records what its methods were called with. "echo" answers with the options it got,
// "quiet" answers without data, "dormant" has no entry point.
class RecordingPlugin final : public Plugin {
 public:
  explicit RecordingPlugin(std::string jsName = "Recorder") : jsName_(std::move(jsName)) {
    buildMethods();
  }
  // Passes the id and name to the base while jsName_ stays "Recorder", so a test can tell names
  // given at construction from those taken over at registration.
  RecordingPlugin(std::weak_ptr<Bridge> bridge, std::string id, std::string name)
      : Plugin(std::move(bridge), std::move(id), std::move(name)), jsName_("Recorder") {
    buildMethods();
  }

  std::string identifier() const override { return "com.example.recorder"; }
  std::string jsName() const override { return jsName_; }
  const std::vector<MethodDescriptor>& pluginMethods() const override { return methods_; }

  struct Invocation {
    std::string method;
    std::string callMethodName;
    Json options;
  };
  std::vector<Invocation> invocations;
  // The calls "hold" keeps unanswered.
  std::vector<CallPtr> held;

 private:
  void buildMethods() {
    // The entries capture this, so a copied plugin would carry methods that log into the original;
    // the tests share one object through shared_ptr instead. An entry with a null function stays
    // listed by name but cannot be dispatched to.
    methods_ = {
        {"echo", kReturnPromise,
         [this](const CallPtr& call) {
           invocations.push_back({"echo", call->methodName(), call->optionMap()});
           call->resolve(call->optionMap());
         }},
        {"quiet", kReturnPromise,
         [this](const CallPtr& call) {
           invocations.push_back({"quiet", call->methodName(), call->optionMap()});
           call->resolve();
         }},
        {"dormant", kReturnPromise, nullptr},
        {"hold", kReturnPromise,
         [this](const CallPtr& call) {
           invocations.push_back({"hold", call->methodName(), call->optionMap()});
           // Keeping the pointer keeps the call alive after the method returns, so a test can
           // answer it later or drop it by clearing the list.
           held.push_back(call);
         }},
    };
  }

  const std::string jsName_;
  std::vector<MethodDescriptor> methods_;
};

// The answers a dispatched call got.
struct Answers {
  // Tells three outcomes apart: no element means no answer, an element holding nullopt means an
  // answer without data, and a filled one carries the data.
  std::vector<std::optional<Json>> received;
  // The handler writes through this, so the Answers object has to outlive every call that may
  // still be answered.
  PluginCall::ResolveHandler handler() {
    return [this](std::optional<Json> result) { received.push_back(std::move(result)); };
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  // Member initializers run before this body, so the bridge and the plugin both exist here
  // although they are declared further down.
  BridgeTest() { bridge_->registerPluginInstance(plugin_); }

  std::shared_ptr<Bridge> bridge_ = Bridge::create(nullptr);
  std::shared_ptr<RecordingPlugin> plugin_ = std::make_shared<RecordingPlugin>();
};

TEST_F(BridgeTest, DispatchInvokesTheNamedMethodWithTheOptions) {
  Answers answers;
  const Json options = {{"limit", 5}, {"ids", {"a", "b"}}};
  EXPECT_EQ(bridge_->dispatch("Recorder", "echo", options, answers.handler()),
            Bridge::DispatchResult::kDispatched);

  ASSERT_EQ(plugin_->invocations.size(), 1u);
  EXPECT_EQ(plugin_->invocations[0].method, "echo");
  EXPECT_EQ(plugin_->invocations[0].callMethodName, "echo");
  EXPECT_EQ(plugin_->invocations[0].options, options);
  ASSERT_EQ(answers.received.size(), 1u);
  // A missing value turns into a null Json, which differs from the options, so the check fails
  // normally instead of reading an empty optional.
  EXPECT_EQ(answers.received[0].value_or(Json()), options);
}

TEST_F(BridgeTest, DispatchPicksTheMethodByName) {
  Answers answers;
  EXPECT_EQ(bridge_->dispatch("Recorder", "quiet", Json::object(), answers.handler()),
            Bridge::DispatchResult::kDispatched);
  ASSERT_EQ(plugin_->invocations.size(), 1u);
  EXPECT_EQ(plugin_->invocations[0].method, "quiet");
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_EQ(answers.received[0], std::nullopt);
}

// Background work gives way to any call of the page, whichever queue answers it: the call
// counts as foreground work from its dispatch until its answer has been handed over.
TEST_F(BridgeTest, ACallIsForegroundWorkUntilItIsAnsweredOrDropped) {
  // The bridge raises this shared signal itself, as no signal is passed to it. The check for an
  // idle signal below catches a count left raised before this test, which would shift the numbers
  // that follow.
  const dispatch::ForegroundWork& signal = dispatch::ForegroundWork::shared();
  std::vector<bool> busyWhileAnswering;
  auto answer = [&](std::optional<Json>) { busyWhileAnswering.push_back(signal.busy()); };
  auto answerText = [&](std::optional<std::string>) {
    busyWhileAnswering.push_back(signal.busy());
  };
  ASSERT_FALSE(signal.busy());
  bridge_->dispatch("Recorder", "hold", Json::object(), answer);
  bridge_->dispatchText("Recorder", "hold", Json::object(), answerText);
  bridge_->dispatch("Recorder", "hold", Json::object(), answer);
  ASSERT_EQ(plugin_->held.size(), 3u);
  EXPECT_EQ(signal.inFlight(), 3u);
  plugin_->held[0]->resolve(Json::object());
  plugin_->held[1]->resolve();
  // All three calls are still in held, so the count fell from 3 to 1 because two were answered,
  // not because they were destroyed.
  EXPECT_EQ(signal.inFlight(), 1u);
  // A call dropped unanswered lets go too.
  plugin_->held.clear();
  EXPECT_FALSE(signal.busy());
  // Each handler still saw the signal busy, so the count drops only after the handler has run.
  // There are two entries because the third call was never answered.
  EXPECT_EQ(busyWhileAnswering, (std::vector<bool>{true, true}));
  // Calls answered inside the method leave nothing raised either.
  Answers answers;
  bridge_->dispatch("Recorder", "echo", Json::object(), answers.handler());
  EXPECT_FALSE(signal.busy());
}

TEST_F(BridgeTest, OptionsThatAreNotAnObjectReachTheMethodAsEmpty) {
  Answers answers;
  // The array does not make the dispatch fail: the method still runs, with an empty object in
  // place of [1, 2].
  bridge_->dispatch("Recorder", "echo", Json::array({1, 2}), answers.handler());
  ASSERT_EQ(plugin_->invocations.size(), 1u);
  EXPECT_EQ(plugin_->invocations[0].options, Json::object());
}

struct UnknownTarget {
  const char* name;
  const char* plugin;
  const char* method;
  Bridge::DispatchResult expected;

  friend void PrintTo(const UnknownTarget& t, std::ostream* os) { *os << t.name; }
};

// BridgeTest already derives from the gtest base class, so only the parameter interface is added;
// the recording plugin is registered here as well.
class BridgeUnknownTargetTest : public BridgeTest,
                                public ::testing::WithParamInterface<UnknownTarget> {};

TEST_P(BridgeUnknownTargetTest, IsReportedAndNothingRuns) {
  const UnknownTarget& target = GetParam();
  Answers answers;
  EXPECT_EQ(bridge_->dispatch(target.plugin, target.method, Json::object(), answers.handler()),
            target.expected);
  EXPECT_TRUE(plugin_->invocations.empty());
  EXPECT_TRUE(answers.received.empty());
}

// "ech" guards against matching a method by prefix. "dormant" is listed by the plugin but has no
// function, and is reported just like a name that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Targets, BridgeUnknownTargetTest,
    ::testing::Values(UnknownTarget{"UnknownPlugin", "Nobody", "echo",
                                    Bridge::DispatchResult::kUnknownPlugin},
                      // Plugins are reached by their web name, never by their identifier.
                      UnknownTarget{"PluginByIdentifier", "com.example.recorder", "echo",
                                    Bridge::DispatchResult::kUnknownPlugin},
                      UnknownTarget{"UnknownMethod", "Recorder", "nothing",
                                    Bridge::DispatchResult::kUnknownMethod},
                      UnknownTarget{"MethodNamePrefix", "Recorder", "ech",
                                    Bridge::DispatchResult::kUnknownMethod},
                      UnknownTarget{"MethodWithoutEntryPoint", "Recorder", "dormant",
                                    Bridge::DispatchResult::kUnknownMethod}),
    [](const ::testing::TestParamInfo<UnknownTarget>& info) {
      // The name becomes part of the test's name, so it has to be unique in the list and made of
      // letters, digits or underscores.
      return std::string(info.param.name);
    });

TEST(BridgeRegistrationTest, RegisteringLinksThePluginToTheBridge) {
  auto bridge = Bridge::create(nullptr);
  auto plugin = std::make_shared<RecordingPlugin>();
  EXPECT_EQ(plugin->bridge(), nullptr);

  bridge->registerPluginInstance(plugin);
  EXPECT_EQ(plugin->bridge(), bridge);
  EXPECT_EQ(bridge->plugin("Recorder"), plugin);
  // This plugin was built without an id or name, so registration fills them from identifier() and
  // jsName().
  EXPECT_EQ(plugin->pluginId(), "com.example.recorder");
  EXPECT_EQ(plugin->pluginName(), "Recorder");
  EXPECT_EQ(bridge->plugin("Other"), nullptr);

  // The link is weak: a plugin kept alive elsewhere does not keep its bridge.
  bridge.reset();
  // The test held the last strong reference, so the reset destroyed the bridge and the plugin's
  // weak link now yields null.
  EXPECT_EQ(plugin->bridge(), nullptr);
}

// The first plugin is still alive through the test's own pointer, so its empty log shows that it
// was replaced in the bridge, not that it was gone.
TEST(BridgeRegistrationTest, ALaterPluginOfTheSameNameReplacesTheEarlier) {
  auto bridge = Bridge::create(nullptr);
  auto first = std::make_shared<RecordingPlugin>();
  auto second = std::make_shared<RecordingPlugin>();
  bridge->registerPluginInstance(first);
  bridge->registerPluginInstance(second);

  Answers answers;
  bridge->dispatch("Recorder", "quiet", Json::object(), answers.handler());
  EXPECT_TRUE(first->invocations.empty());
  EXPECT_EQ(second->invocations.size(), 1u);
  EXPECT_EQ(bridge->plugin("Recorder"), second);
}

TEST(BridgeRegistrationTest, PluginBuiltForABridgeKeepsItsArguments) {
  auto bridge = Bridge::create(nullptr);
  auto plugin = std::make_shared<RecordingPlugin>(bridge, "custom.id", "CustomName");
  EXPECT_EQ(plugin->bridge(), bridge);
  EXPECT_EQ(plugin->pluginId(), "custom.id");
  EXPECT_EQ(plugin->pluginName(), "CustomName");

  // Registration must only fill in what is missing: "custom.id" stays, although identifier() would
  // give "com.example.recorder".
  bridge->registerPluginInstance(plugin);
  EXPECT_EQ(plugin->pluginId(), "custom.id");
  EXPECT_EQ(plugin->pluginName(), "CustomName");
}

TEST(BridgeRegistrationTest, ViewControllerIsTheOneGivenAtCreation) {
  auto screen = std::make_shared<platform::ViewController>();
  EXPECT_EQ(Bridge::create(screen)->viewController(), screen);
  EXPECT_EQ(Bridge::create(nullptr)->viewController(), nullptr);
}

}  // namespace
}  // namespace dd::bridge
