/*
 * Drives Authorization through its three calls, reading the photo access state, requesting access
 * and opening the app's settings, against fakes that hold back each asynchronous step. Main-thread
 * tasks, permission answers, pickers and URL opens wait until the test releases them, so a test
 * can look between two steps and see that no answer came too early. The usual order is to set the
 * status, make the call, run the main-thread tasks, finish the pending step and read the answer.
 * The fixture also controls whether there is a bridge and a view controller to present from.
 */
#include "library/authorization.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fakes/call_capture.h"
#include "fakes/fake_platform.h"

namespace dd::library {
namespace {

using bridge::Json;
using testing::CallCapture;
namespace auth = platform::authorization;

class AuthorizationTest : public ::testing::Test {
 protected:
  // The library's view of the owning plugin's bridge, as the test sets it up.
  std::weak_ptr<bridge::Bridge> currentBridge() const { return bridge_; }

  // Without a bridge link the std::function stays empty, which is a different case from a link
  // that returns an expired pointer. The lambda reads bridge_ when it is called, so a bridge
  // attached or reset later is still noticed. It captures this, so the Authorization must not
  // outlive the fixture.
  Authorization makeAuthorization(bool withBridgeLink = true) {
    std::function<std::weak_ptr<bridge::Bridge>()> link;
    if (withBridgeLink) link = [this] { return currentBridge(); };
    return Authorization(fake_.photos, fake_.application, std::move(link));
  }

  // Replaces any earlier bridge. Passing false still creates a bridge, but one with a null view
  // controller.
  void attachBridge(bool withViewController) {
    bridge_ = bridge::Bridge::create(
        withViewController ? std::make_shared<testing::FakeViewController>() : nullptr);
  }

  static Json state(const char* s) { return Json{{"state", s}}; }

  // The order of these members matters: fake_ is built from root_.path(), so root_ has to be
  // declared first, and it is then also destroyed after fake_.
  testing::TempFolder root_;
  testing::FakePlatform fake_ = testing::makeFakePlatform(root_.path());
  // This is null until attachBridge runs, and currentBridge then hands out an empty weak pointer.
  std::shared_ptr<bridge::Bridge> bridge_;
};

TEST_F(AuthorizationTest, CheckAccessMapsEveryStatus) {
  struct Case {
    platform::AuthorizationStatus status;
    const char* state;
  };
  const Case cases[] = {
      {auth::kNotDetermined, "prompt"},
      {auth::kRestricted, "denied"},
      {auth::kDenied, "denied"},
      {auth::kAuthorized, "granted"},
      {auth::kLimited, "limited"},
      {5, "denied"},
      {7, "denied"},
      {-1, "denied"},
  };
  // One instance serves all cases, so a status remembered from an earlier call would show up as a
  // wrong answer in the next.
  Authorization authorization = makeAuthorization();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.photos->setAuthorizationStatus(c.status);
    CallCapture capture;
    authorization.checkAccess(capture.call());
    // The answer is read without running any main-thread task, so checkAccess has to give it
    // before it returns. The statuses 5, 7 and -1 expect "denied", which keeps a value outside the
    // named ones from passing as access.
    EXPECT_EQ(capture.result(), state(c.state));
  }
  EXPECT_EQ(fake_.photos->pendingAuthorizationRequests(), 0u);
  EXPECT_EQ(fake_.application->pendingMainThreadTasks(), 0u);
}

// Undetermined and limited are missing from these cases because they lead to a permission request
// or to the picker, which have tests of their own.
TEST_F(AuthorizationTest, RequestAccessAnswersSettledStatusesAtOnceWithoutAsking) {
  struct Case {
    platform::AuthorizationStatus status;
    const char* state;
  };
  const Case cases[] = {
      {auth::kRestricted, "denied"}, {auth::kDenied, "denied"}, {auth::kAuthorized, "granted"}};
  // With a screen to present from, the zero pickers counted at the end can't be explained by a
  // missing view controller.
  attachBridge(/*withViewController=*/true);
  Authorization authorization = makeAuthorization();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.photos->setAuthorizationStatus(c.status);
    CallCapture capture;
    authorization.requestAccess(capture.call());
    EXPECT_EQ(capture.result(), state(c.state));
  }
  EXPECT_EQ(fake_.photos->pendingAuthorizationRequests(), 0u);
  EXPECT_EQ(fake_.application->pendingMainThreadTasks(), 0u);
  EXPECT_EQ(fake_.photos->pickerPresentations(), 0u);
}

TEST_F(AuthorizationTest, RequestAccessAsksWhenUndeterminedAndAnswersTheDeliveredStatus) {
  struct Case {
    platform::AuthorizationStatus before;
    platform::AuthorizationStatus delivered;
    const char* state;
  };
  // The answer follows the delivered status and not the one before: 9 then authorized gives
  // "granted", while 9 then 9 falls through to "denied". A delivered "limited" is answered as it
  // is, without a picker.
  const Case cases[] = {
      {auth::kNotDetermined, auth::kAuthorized, "granted"},
      {auth::kNotDetermined, auth::kDenied, "denied"},
      {auth::kNotDetermined, auth::kLimited, "limited"},
      {auth::kNotDetermined, auth::kNotDetermined, "prompt"},
      {9, auth::kAuthorized, "granted"},  // an unknown status is asked about too
      {9, 9, "denied"},
  };
  Authorization authorization = makeAuthorization();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " -> " << c.delivered);
    fake_.photos->setAuthorizationStatus(c.before);
    CallCapture capture;
    authorization.requestAccess(capture.call());
    // Running the queue first makes the next check cover queued work too: nothing waiting there
    // may answer the call ahead of the user.
    fake_.application->runMainThreadTasks();
    EXPECT_FALSE(capture.answered()) << "answered before the user did";
    // This stops the test if no request is waiting, as there would be nothing to answer in the
    // next step.
    ASSERT_EQ(fake_.photos->pendingAuthorizationRequests(), 1u);

    fake_.photos->answerAuthorizationRequest(c.delivered);
    EXPECT_EQ(capture.result(), state(c.state));
  }
  EXPECT_EQ(fake_.photos->pickerPresentations(), 0u);
}

// Two calls made while the status is undetermined cause two requests; the second doesn't join the
// first. The fake answers the oldest request first, so "denied" belongs to the first call and must
// leave the second one open.
TEST_F(AuthorizationTest, RequestAccessMatchesEachAnswerToItsOwnRequest) {
  fake_.photos->setAuthorizationStatus(auth::kNotDetermined);
  Authorization authorization = makeAuthorization();
  CallCapture first;
  CallCapture second;
  authorization.requestAccess(first.call());
  authorization.requestAccess(second.call());
  ASSERT_EQ(fake_.photos->pendingAuthorizationRequests(), 2u);

  fake_.photos->answerAuthorizationRequest(auth::kDenied);
  EXPECT_EQ(first.result(), state("denied"));
  EXPECT_FALSE(second.answered());
  fake_.photos->answerAuthorizationRequest(auth::kAuthorized);
  EXPECT_EQ(second.result(), state("granted"));
}

TEST_F(AuthorizationTest, LimitedWithoutAScreenToPresentFromAnswersLimitedOnTheMainThread) {
  struct Case {
    const char* name;
    bool bridgeLink;
    bool bridge;
    bool viewController;
  };
  // Each row breaks the path to a screen one step later: the link function is empty, then the link
  // gives no bridge, then the bridge has no view controller. All three end in a plain "limited"
  // instead of an error or a call left hanging.
  const Case cases[] = {
      {"no bridge link", false, false, false},
      {"not registered with a bridge", true, false, false},
      {"bridge without a view controller", true, true, false},
  };
  fake_.photos->setAuthorizationStatus(auth::kLimited);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the bridge of the previous case, so that a row without one really starts without one.
    bridge_.reset();
    if (c.bridge) attachBridge(c.viewController);
    Authorization authorization = makeAuthorization(c.bridgeLink);
    CallCapture capture;
    authorization.requestAccess(capture.call());
    EXPECT_FALSE(capture.answered()) << "answered off the main thread";

    fake_.application->runMainThreadTasks();
    EXPECT_EQ(capture.result(), state("limited"));
  }
  EXPECT_EQ(fake_.photos->pickerPresentations(), 0u);
  EXPECT_EQ(fake_.photos->pendingAuthorizationRequests(), 0u);
}

TEST_F(AuthorizationTest, LimitedPresentsThePickerAndAnswersTheStatusAfterItCloses) {
  struct Case {
    // No value means the status is left as it was while the picker was open, so the answer stays
    // "limited".
    std::optional<platform::AuthorizationStatus> statusAfter;
    const char* state;
  };
  const Case cases[] = {
      {std::nullopt, "limited"},
      {auth::kAuthorized, "granted"},
      {auth::kDenied, "denied"},
      {auth::kNotDetermined, "prompt"},
  };
  attachBridge(/*withViewController=*/true);
  Authorization authorization = makeAuthorization();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Closing the picker in the previous case may have changed the status, and only a limited one
    // leads to the picker.
    fake_.photos->setAuthorizationStatus(auth::kLimited);
    // The fake's count runs on across the cases, so each case compares against its own starting
    // value.
    const std::size_t presentedBefore = fake_.photos->pickerPresentations();
    CallCapture capture;
    authorization.requestAccess(capture.call());
    EXPECT_EQ(fake_.photos->pickerPresentations(), presentedBefore)
        << "presented off the main thread";

    fake_.application->runMainThreadTasks();
    EXPECT_EQ(fake_.photos->pickerPresentations(), presentedBefore + 1);
    ASSERT_EQ(fake_.photos->openPickers(), 1u);
    EXPECT_FALSE(capture.answered()) << "answered while the picker is open";

    // The answer must come from the status as it stands after closing: a call that began as
    // limited answers "granted" if the user allowed full access meanwhile.
    fake_.photos->closePicker(c.statusAfter);
    EXPECT_EQ(capture.result(), state(c.state));
  }
  EXPECT_EQ(fake_.photos->mainThreadViolations(), 0u);
  EXPECT_EQ(fake_.photos->pendingAuthorizationRequests(), 0u);
}

TEST_F(AuthorizationTest, LimitedPresentsAgainOnEveryCall) {
  attachBridge(/*withViewController=*/true);
  fake_.photos->setAuthorizationStatus(auth::kLimited);
  Authorization authorization = makeAuthorization();
  CallCapture first;
  CallCapture second;
  authorization.requestAccess(first.call());
  authorization.requestAccess(second.call());
  fake_.application->runMainThreadTasks();
  EXPECT_EQ(fake_.photos->pickerPresentations(), 2u);
  ASSERT_EQ(fake_.photos->openPickers(), 2u);

  fake_.photos->closePicker(auth::kAuthorized);
  EXPECT_EQ(first.result(), state("granted"));
  EXPECT_FALSE(second.answered());
  // Closing without a status keeps the one set by the first picker. The second call therefore
  // answers "granted" too, which shows that it reads the status on closing and doesn't reuse the
  // limited one it started with.
  fake_.photos->closePicker();
  EXPECT_EQ(second.result(), state("granted"));
}

// The call passes through three stages: nothing happens until the main thread runs, then one open
// is pending, and the answer comes once that open ends. Success and failure give the same empty
// answer, so the web side can't learn from it whether the settings appeared.
TEST_F(AuthorizationTest, OpenAppSettingsAnswersOnlyAfterTheOpenAttemptEnds) {
  fake_.application->setSettingsURL("app-settings:org.dedodurur.app");
  Authorization authorization = makeAuthorization();
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "failed to open");
    CallCapture capture;
    authorization.openAppSettings(capture.call());
    EXPECT_EQ(fake_.application->pendingOpens(), 0u) << "opened off the main thread";
    EXPECT_FALSE(capture.answered());

    fake_.application->runMainThreadTasks();
    ASSERT_EQ(fake_.application->pendingOpens(), 1u);
    EXPECT_EQ(fake_.application->openedURLs().back(), "app-settings:org.dedodurur.app");
    EXPECT_FALSE(capture.answered()) << "answered before the open attempt ended";

    fake_.application->finishNextOpen(opened);
    EXPECT_TRUE(capture.resolvedWithoutData());
    EXPECT_EQ(capture.answerCount(), 1);
  }
  EXPECT_EQ(fake_.application->openedURLs().size(), 2u);
  EXPECT_EQ(fake_.application->mainThreadViolations(), 0u);
}

// The call still resolves, once and from the main thread, so a caller waiting for the answer is
// not left hanging when there is nothing to open.
TEST_F(AuthorizationTest, OpenAppSettingsWithoutASettingsPageOpensNothing) {
  fake_.application->setSettingsURL("");
  Authorization authorization = makeAuthorization();
  CallCapture capture;
  authorization.openAppSettings(capture.call());
  EXPECT_FALSE(capture.answered()) << "answered off the main thread";

  fake_.application->runMainThreadTasks();
  EXPECT_TRUE(capture.resolvedWithoutData());
  EXPECT_EQ(capture.answerCount(), 1);
  EXPECT_TRUE(fake_.application->openedURLs().empty());
  EXPECT_EQ(fake_.application->pendingOpens(), 0u);
}

}  // namespace
}  // namespace dd::library
