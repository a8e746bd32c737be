/*
 * Checks what openLink does with a link and when it answers. Anything that is not a valid https
 * link is answered at once; an https link is opened on the main thread and answered when the
 * attempt ends. Links to t.me are rewritten to the tg scheme if the system says it can open them.
 * The tests move the fake application by hand, first with runMainThreadTasks and then with
 * finishNextOpen, and look at the call between the steps.
 */
#include "region/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/call_capture.h"
#include "fakes/fake_application.h"

namespace dd::region {
namespace {

using bridge::Json;
using testing::CallCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LinksTest : public ::testing::Test {
 protected:
  // https stays openable either way, so the two setups differ in the tg scheme alone.
  void installMessenger(bool installed) {
    application_->setOpenableSchemes(installed ? std::set<std::string>{"tg", "https"}
                                               : std::set<std::string>{"https"});
  }

  std::shared_ptr<testing::FakeApplication> application_ =
      std::make_shared<testing::FakeApplication>();
  // Declared after application_, which must exist before it can be passed in.
  Links links_{application_};
};

TEST_F(LinksTest, AnythingButAnHttpsUrlIsAnsweredAtOnceAndOpensNothing) {
  struct Case {
    const char* name;
    Json options;
  };
  // The first rows have a missing url or one that is not a string, the later ones a string that
  // does not parse or has another scheme. "httpss" guards against a check that just compares the
  // start of the scheme.
  const Case cases[] = {
      {"no url", Json::object()},
      {"a number", {{"url", 7}}},
      {"null", {{"url", nullptr}}},
      {"an array", {{"url", Json::array({"https://t.me/durov"})}}},
      {"an object", {{"url", Json::object({{"href", "https://t.me/durov"}})}}},
      {"empty", {{"url", ""}}},
      {"no scheme", {{"url", "t.me/durov"}}},
      {"leading space", {{"url", " https://t.me/durov"}}},
      {"bad percent escape", {{"url", "https://t.me/%zz"}}},
      {"bad host", {{"url", "https://[::1/durov"}}},
      {"port out of range", {{"url", "https://t.me:99999/durov"}}},
      {"http", {{"url", "http://t.me/durov"}}},
      {"ftp", {{"url", "ftp://example.com/file"}}},
      {"messenger scheme", {{"url", "tg://resolve?domain=durov"}}},
      {"javascript", {{"url", "javascript:alert(1)"}}},
      {"scheme that starts like https", {{"url", "httpss://t.me/durov"}}},
  };
  // With the messenger installed the system could open the tg row, so its refusal comes from the
  // scheme check.
  installMessenger(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallCapture capture(c.options);
    links_.openLink(capture.call());
    EXPECT_TRUE(capture.resolvedWithoutData());
    EXPECT_EQ(capture.answerCount(), 1);
    // The answer must come from within openLink itself, with no task left for the main thread.
    EXPECT_EQ(application_->pendingMainThreadTasks(), 0u);
  }
  EXPECT_THAT(application_->openedURLs(), IsEmpty());
  EXPECT_THAT(application_->canOpenQueries(), IsEmpty());
}

struct OpenCase {
  const char* name;
  const char* url;
  bool messengerInstalled;
  // The exact text expected to reach the system, either the rewritten link or the original one
  // unchanged.
  const char* opened;
};

class OpenLinkTest : public LinksTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenLinkTest, OpensOnTheMainThreadAndAnswersWhenTheAttemptEnds) {
  const OpenCase& c = GetParam();
  installMessenger(c.messengerInstalled);
  // A failed open is answered just like a successful one, without data, so the caller cannot tell
  // them apart.
  for (const bool success : {true, false}) {
    SCOPED_TRACE(success ? "open succeeded" : "open failed");
    const std::size_t openedBefore = application_->openedURLs().size();
    CallCapture capture(Json{{"url", c.url}});
    links_.openLink(capture.call());
    // At this point the work is merely queued; nothing may open until the main-thread tasks run.
    EXPECT_EQ(application_->openedURLs().size(), openedBefore) << "opened off the main thread";
    EXPECT_FALSE(capture.answered());

    application_->runMainThreadTasks();
    // Stops here if nothing was opened, because back() on an empty list is undefined.
    ASSERT_EQ(application_->openedURLs().size(), openedBefore + 1);
    EXPECT_EQ(application_->openedURLs().back(), c.opened);
    EXPECT_FALSE(capture.answered()) << "answered before the open attempt ended";

    application_->finishNextOpen(success);
    EXPECT_TRUE(capture.resolvedWithoutData());
    EXPECT_EQ(capture.answerCount(), 1);
  }
  EXPECT_EQ(application_->mainThreadViolations(), 0u);
}

// A rewritten link takes the path without its outer slashes: "/durov/123/" becomes "durov/123",
// and the query and fragment are dropped. A path of slashes alone leaves nothing to resolve, so
// the original link opens. The host must equal t.me apart from letter case, so subdomains and
// lookalikes are opened as they are.
INSTANTIATE_TEST_SUITE_P(
    Links, OpenLinkTest,
    ::testing::Values(
        OpenCase{"MessengerUser", "https://t.me/durov", true, "tg://resolve?domain=durov"},
        OpenCase{"InnerSlashesKept", "https://t.me/durov/123/", true,
                 "tg://resolve?domain=durov/123"},
        OpenCase{"EverySurroundingSlashDropped", "https://t.me///durov/123///", true,
                 "tg://resolve?domain=durov/123"},
        OpenCase{"QueryAndFragmentDropped", "https://t.me/durov?start=1#top", true,
                 "tg://resolve?domain=durov"},
        OpenCase{"UpperCaseHost", "https://T.ME/durov", true, "tg://resolve?domain=durov"},
        OpenCase{"UpperCaseScheme", "HTTPS://t.me/durov", true, "tg://resolve?domain=durov"},
        OpenCase{"RootPath", "https://t.me/", true, "https://t.me/"},
        OpenCase{"OnlySlashes", "https://t.me///", true, "https://t.me///"},
        OpenCase{"NoPath", "https://t.me", true, "https://t.me"},
        OpenCase{"Subdomain", "https://www.t.me/durov", true, "https://www.t.me/durov"},
        OpenCase{"HostThatStartsLikeTheMessenger", "https://t.me.example.com/durov", true,
                 "https://t.me.example.com/durov"},
        OpenCase{"HostThatEndsLikeTheMessenger", "https://at.me/durov", true,
                 "https://at.me/durov"},
        OpenCase{"OtherSite", "https://example.com/t.me/durov", true,
                 "https://example.com/t.me/durov"},
        OpenCase{"MessengerMissing", "https://t.me/durov", false, "https://t.me/durov"},
        // Escapes stay escaped: decoded, they would add a parameter or a fragment.
        OpenCase{"EscapesStayEscaped", "https://t.me/a%26start%3Dx%23y", true,
                 "tg://resolve?domain=a%26start%3Dx%23y"},
        OpenCase{"MessengerMissingKeepsTheLinkAsReceived", "HTTPS://T.ME/durov/?a=1", false,
                 "HTTPS://T.ME/durov/?a=1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinksTest, AsksTheSystemAboutTheMessengerLinkItWouldOpen) {
  installMessenger(false);
  CallCapture capture(Json{{"url", "https://t.me/durov/7"}});
  links_.openLink(capture.call());
  application_->runMainThreadTasks();
  // The question carries the full rewritten link, not a bare scheme. As the answer is no, the link
  // opened next is the original.
  EXPECT_THAT(application_->canOpenQueries(), ElementsAre("tg://resolve?domain=durov/7"));
  EXPECT_THAT(application_->openedURLs(), ElementsAre("https://t.me/durov/7"));
  application_->finishNextOpen(true);
  EXPECT_TRUE(capture.resolvedWithoutData());
}

TEST_F(LinksTest, EachCallIsAnsweredByItsOwnOpen) {
  installMessenger(true);
  CallCapture first(Json{{"url", "https://t.me/first"}});
  CallCapture second(Json{{"url", "https://example.com/second"}});
  links_.openLink(first.call());
  links_.openLink(second.call());
  // Starts both opens before either ends, so two calls are waiting at once.
  application_->runMainThreadTasks();
  EXPECT_THAT(application_->openedURLs(),
              ElementsAre("tg://resolve?domain=first", "https://example.com/second"));

  // Ends the older open, as a failure. The second call must go on waiting, which shows that each
  // open carries its own callback.
  application_->finishNextOpen(false);
  EXPECT_TRUE(first.resolvedWithoutData());
  EXPECT_FALSE(second.answered());
  application_->finishNextOpen(true);
  EXPECT_TRUE(second.resolvedWithoutData());
  EXPECT_EQ(first.answerCount(), 1);
}

// Both functions are static and work without a Links object. The url in the options has no effect:
// pinWidget reports ok as false, and openCacheAccess resolves without data.
TEST_F(LinksTest, PinWidgetAndOpenCacheAccessOnlyAnswer) {
  CallCapture pin(Json{{"url", "https://t.me/durov"}});
  Links::pinWidget(pin.call());
  EXPECT_EQ(pin.result(), (Json{{"ok", false}}));

  CallCapture cacheAccess(Json{{"url", "https://t.me/durov"}});
  Links::openCacheAccess(cacheAccess.call());
  EXPECT_TRUE(cacheAccess.resolvedWithoutData());
  EXPECT_EQ(cacheAccess.answerCount(), 1);

  EXPECT_EQ(application_->pendingMainThreadTasks(), 0u);
  EXPECT_THAT(application_->openedURLs(), IsEmpty());
}

}  // namespace
}  // namespace dd::region
