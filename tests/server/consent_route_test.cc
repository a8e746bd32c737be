/*
 * Checks how requests to the consent routes are judged and what their replies carry, by calling
 * the functions directly with hand-built heads, so no socket is opened. The tests share one token
 * and one address: the head builder puts them into a request that passes, and the context gives
 * the same pair to the code under test. Each case then departs from that passing request in its
 * method, target, head or body. Routing results are variants, which one helper flattens to short
 * strings so that a table can list them.
 */
#include "server/consent_route.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bridge/plugin_call.h"

namespace dd::server {
namespace {

const std::string kToken(64, 'c');
const std::string kAuthority = "127.0.0.1:9001";

ConsentContext context() { return {kToken, kAuthority}; }

// Builds a head that passes the token and host checks. Origin, transfer encoding and content
// length keep their defaults, so a case sets only what it is about.
ConsentHead head(std::string method, std::string target) {
  ConsentHead h;
  h.method = std::move(method);
  h.target = std::move(target);
  h.hosts = {kAuthority};
  h.authorization = "Bearer " + kToken;
  return h;
}

// "state", "answer", "file:<name>", or the reply's status.
std::string outcome(const ConsentHead& h, const std::string& body = {}) {
  const ConsentDecision decision = routeConsent(h, body, context());
  if (std::holds_alternative<StateRequest>(decision)) return "state";
  if (std::holds_alternative<AnswerRequest>(decision)) return "answer";
  if (auto* file = std::get_if<ConsentFile>(&decision)) return "file:" + file->name;
  // The reply is the last alternative left; if the variant held anything else, std::get would
  // throw and fail the test.
  return std::to_string(std::get<ConsentReply>(decision).status);
}

// A query does not affect which file is chosen, and a path with ".." is not resolved to another
// file but gets 404. An unknown path is 404 for GET, while a POST anywhere but /answer is 405.
TEST(ConsentRouteTest, RefusesWhatIsNotForItBeforeTheBody) {
  const struct {
    const char* name;
    ConsentHead head;
    const char* expected;
  } cases[] = {
      {"state", head("GET", "/state"), "state"},
      {"stateHead", head("HEAD", "/state"), "state"},
      {"answer", head("POST", "/answer"), "answer"},
      {"page", head("GET", "/"), "file:index.html"},
      {"script", head("GET", "/consent.js?v=1"), "file:consent.js"},
      {"style", head("GET", "/consent.css"), "file:consent.css"},
      {"otherFile", head("GET", "/../app.css"), "404"},
      {"webApp", head("GET", "/index.html/../bridge.js"), "404"},
      {"answerByGet", head("GET", "/answer"), "405"},
      {"stateByPost", head("POST", "/state"), "405"},
      {"pageByPost", head("POST", "/"), "405"},
      {"bridgeRoute", head("POST", "/bridge/DedoDurur/checkAccess"), "405"},
  };
  for (const auto& item : cases) {
    // Every row gets a body that is a valid answer, so a 404 or 405 here can only come from the
    // method and target.
    EXPECT_EQ(outcome(item.head, R"({"access": "granted"})"), item.expected) << item.name;
  }

  // Applies one change to a POST /answer that would be admitted and asks for the verdict on the
  // head alone. No body is passed, so even the 413 must follow from the announced length.
  auto refused = [](auto change) {
    ConsentHead h = head("POST", "/answer");
    change(h);
    const auto refusal = refuseConsentHead(h, context());
    return refusal ? std::to_string(refusal->status) : std::string("admitted");
  };
  const struct {
    const char* name;
    std::function<void(ConsentHead&)> change;
    const char* expected;
  } refusals[] = {
      {"asIs", [](ConsentHead&) {}, "admitted"},
      {"noToken", [](ConsentHead& h) { h.authorization.reset(); }, "401"},
      {"otherToken", [](ConsentHead& h) { h.authorization = "Bearer " + std::string(64, 'b'); },
       "401"},
      {"tokenAlone", [](ConsentHead& h) { h.authorization = kToken; }, "401"},
      {"basic", [](ConsentHead& h) { h.authorization = "Basic " + kToken; }, "401"},
      {"schemeCase", [](ConsentHead& h) { h.authorization = "bearer " + kToken; }, "admitted"},
      {"tokenInQuery",
       [](ConsentHead& h) {
         // The header has to go as well: with it still present, the request would carry a valid
         // token and the row would not show that one in the query counts for nothing.
         h.authorization.reset();
         h.target = "/answer?token=" + kToken;
       },
       "401"},
      {"noHost", [](ConsentHead& h) { h.hosts.clear(); }, "403"},
      {"otherHost", [](ConsentHead& h) { h.hosts = {"localhost:9001"}; }, "403"},
      {"otherPort", [](ConsentHead& h) { h.hosts = {"127.0.0.1:8741"}; }, "403"},
      {"twoHosts",
       [](ConsentHead& h) {
         // Both values are the right address, so the 400 is for their number, where a single wrong
         // host gets 403.
         h.hosts = {kAuthority, kAuthority};
       },
       "400"},
      {"ownOrigin", [](ConsentHead& h) { h.origin = "http://" + kAuthority; }, "admitted"},
      {"appOrigin", [](ConsentHead& h) { h.origin = "http://127.0.0.1:8741"; }, "403"},
      {"nullOrigin", [](ConsentHead& h) { h.origin = "null"; }, "403"},
      {"gzip", [](ConsentHead& h) { h.transferEncoding = "gzip, chunked"; }, "400"},
      {"chunked", [](ConsentHead& h) { h.transferEncoding = "chunked"; }, "admitted"},
      {"atLimit", [](ConsentHead& h) { h.contentLength = kMaxConsentBodyBytes; }, "admitted"},
      {"overLimit", [](ConsentHead& h) { h.contentLength = kMaxConsentBodyBytes + 1; }, "413"},
  };
  for (const auto& item : refusals) EXPECT_EQ(refused(item.change), item.expected) << item.name;

  // The page needs no token (it has none before it runs) but the same address.
  ConsentHead page = head("GET", "/");
  page.authorization.reset();
  EXPECT_EQ(outcome(page), "file:index.html");
  // The token is still missing here, so 403 rather than 401 shows that the page is held to the
  // address check alone.
  page.hosts = {"attacker.example"};
  EXPECT_EQ(outcome(page), "403");
}

TEST(ConsentRouteTest, AnswersAreReadStrictly) {
  const struct {
    const char* body;
    // Inside a choice, absent albums and an empty list differ: no key or null gives nullopt, []
    // gives an empty vector. Repeats are dropped in order of first appearance, so A, B/C, A
    // becomes A, B/C.
    std::optional<ConsentChoice> expected;  // nothing: 400
  } cases[] = {
      {R"({"access": "granted"})", ConsentChoice{"granted", std::nullopt}},
      {R"({"access": "denied", "albums": null})", ConsentChoice{"denied", std::nullopt}},
      {R"({"access": "limited"})", ConsentChoice{"limited", std::nullopt}},
      {R"({"access": "limited", "albums": []})",
       ConsentChoice{"limited", std::vector<std::string>{}}},
      {R"({"access": "limited", "albums": ["A", "B/C", "A"]})",
       ConsentChoice{"limited", std::vector<std::string>{"A", "B/C"}}},
      {R"({"access": "granted", "albums": ["A"]})", std::nullopt},
      {R"({"access": "limited", "albums": ["A", 1]})", std::nullopt},
      {R"({"access": "limited", "albums": "A"})", std::nullopt},
      {R"({"access": "restricted"})", std::nullopt},
      {R"({"access": "prompt"})", std::nullopt},
      {R"({"access": 3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["granted"])", std::nullopt},
      {R"({"access": "granted")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& item : cases) {
    const ConsentDecision decision = routeConsent(head("POST", "/answer"), item.body, context());
    if (!item.expected) {
      // ASSERT rather than EXPECT, because the std::get below would throw on the wrong
      // alternative.
      ASSERT_TRUE(std::holds_alternative<ConsentReply>(decision)) << item.body;
      EXPECT_EQ(std::get<ConsentReply>(decision).status, 400u) << item.body;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<AnswerRequest>(decision)) << item.body;
    const ConsentChoice& choice = std::get<AnswerRequest>(decision).choice;
    EXPECT_EQ(choice.access, item.expected->access) << item.body;
    EXPECT_EQ(choice.albums, item.expected->albums) << item.body;
  }
}

TEST(ConsentRouteTest, EveryReplyForbidsFramingCachingAndReferrers) {
  const ConsentReply replies[] = {
      consentStateReply(
          {"limited", "picker", {{"Camera", 3, true}, {"A \"quoted\" one", 1, false}}, "/photos"}),
      consentErrorReply(401, "unauthorized", "no"),
      consentFileReply({"index.html", "text/html; charset=utf-8"}, "<!doctype html>"),
  };
  for (const ConsentReply& reply : replies) {
    std::map<std::string, std::string> headers(reply.headers.begin(), reply.headers.end());
    // Indexing a map adds an empty string for a missing key, so an absent header fails the
    // comparison instead of throwing.
    EXPECT_EQ(headers["X-Frame-Options"], "DENY");
    EXPECT_NE(headers["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(headers["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(headers["Cache-Control"], "no-store");
    // Uses count because indexing would insert the very key whose absence is checked.
    EXPECT_EQ(headers.count("Set-Cookie"), 0u);
  }
  // Relies on the state reply being first in the array. Comparing parsed values leaves the spacing
  // of the text free, and the quoted title shows that escaping survives the round trip.
  const bridge::Json state = bridge::Json::parse(replies[0].body);
  EXPECT_EQ(state, bridge::Json::parse(R"({"status": "limited", "pending": "picker",
      "folder": "/photos", "albums": [{"title": "Camera", "count": 3, "selected": true},
      {"title": "A \"quoted\" one", "count": 1, "selected": false}]})"));
  EXPECT_EQ(
      bridge::Json::parse(consentStateReply({"prompt", std::nullopt, {}, "/p"}).body)["pending"],
      nullptr);
}

}  // namespace
}  // namespace dd::server
