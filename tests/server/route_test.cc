/*
 * Checks what the server decides about a request: make a bridge call, open the event stream, serve
 * a file, or refuse, and with which status and headers. Most tests start from a GET or POST that
 * would be accepted, let a table row change it, and compare the short string that outcome() makes
 * of the resulting Decision. The head check, admit(), is tested apart from route() because it runs
 * before a body exists. The tests share one RouteContext per fixture object, and gtest builds a
 * new fixture for each test, so a changed context does not carry over. The last tests call the
 * reply builders, range parser, content types and token functions directly.
 */
#include "server/route.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "server/token.h"

namespace dd::server {
namespace {

namespace fs = std::filesystem;

// As long as a token from makeToken(), so a row can vary one thing at a time: 64 letters 'b'
// differ in content only, and the first 63 letters differ in length only.
const std::string kToken(64, 'a');
const std::string kAuthority = "127.0.0.1:8741";
// The last folder name is also the start of "thumbs2-other", which a row below uses to show that a
// root matches whole path segments and not just leading characters.
const std::string kThumbs = "/home/u/.cache/thumbs2";
const std::string kPreviews = "/home/u/.cache/video_preview";

// Returns the first match, with the name compared case by case as written. A missing header gives
// an empty string, so comparing with "" cannot tell an absent header from an empty one.
std::string header(const Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

// Two caches, the thumbnails' reached through a link as well, and the ways a path can try
// to reach past them.
class RouteTest : public ::testing::Test {
 protected:
  RouteTest() {
    context_.token = kToken;
    context_.authority = kAuthority;
    // Each inner list holds the spellings of one cache. The order matters: the first list becomes
    // "files0" and the second "files1" in the expected outcomes, and both spellings of the
    // thumbnails' folder must give index 0.
    context_.fileRoots = {{{kThumbs, "/mnt/real/thumbs2"}}, {{kPreviews}}};
  }

  // Builds a request with a matching Host and a good Bearer token, and no Origin or declared
  // length. The target is stored as given, so escapes, doubled slashes and queries reach route()
  // undecoded.
  static Request request(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = kAuthority;
    r.authorization = "Bearer " + kToken;
    return r;
  }

  // "call", "web:<relative>", "files<root>:<relative>", or the reply's status.
  std::string outcome(const Request& r) const {
    // The string leaves out details such as the plugin, the headers and headOnly; tests that care
    // about those take the Decision apart themselves.
    Decision decision = route(r, context_);
    if (std::holds_alternative<BridgeCall>(decision)) return "call";
    if (std::holds_alternative<EventStreamRequest>(decision)) return "events";
    if (auto* file = std::get_if<FileReply>(&decision)) {
      if (file->folder == FileReply::Folder::kWeb) return "web:" + file->relative.string();
      // The index tells which cache matched and the rest is the path inside it: b.jpg in the
      // preview folder would read "files1:b.jpg".
      return "files" + std::to_string(file->rootIndex) + ":" + file->relative.string();
    }
    // Reply is the one alternative left here. If Decision gained another, std::get would throw and
    // fail the test rather than report a wrong outcome.
    return std::to_string(std::get<Reply>(decision).status);
  }

  // outcome() reads this at the time of the call, so a test may change it between two calls.
  RouteContext context_;
};

// One edit to a request that would otherwise be accepted, so that the expected outcome can be put
// down to that edit.
struct AccessCase {
  const char* name;
  std::function<void(Request&)> change;
  const char* expected;
};

// The stream accepts the token in the Authorization field and nowhere else. A foreign Host or
// Origin is 403 even with a good token, a missing or wrong token is 401, and a declared body is
// 413.
TEST_F(RouteTest, TheEventStreamIsTheTokenHoldersAlone) {
  const AccessCase cases[] = {
      {"bearer token", [](Request&) {}, "events"},
      {"no token", [](Request& r) { r.authorization.reset(); }, "401"},
      {"wrong token", [](Request& r) { r.authorization = "Bearer " + std::string(64, 'b'); },
       "401"},
      {"token in the query",
       [](Request& r) {
         r.authorization.reset();
         r.target += "?token=" + kToken;
       },
       "401"},
      {"a file's capability",
       [](Request& r) {
         r.authorization.reset();
         // The capability is computed for "/events" itself, so the refusal comes from capabilities
         // not counting here, not from a path that fails to match.
         r.target += "?cap=" + fileCapability(kToken, "/events");
       },
       "401"},
      {"another page's origin", [](Request& r) { r.origin = "http://evil.example"; }, "403"},
      {"another host name", [](Request& r) { r.host = "rebound.example:8741"; }, "403"},
      {"POST", [](Request& r) { r.method = "POST"; }, "405"},
      {"HEAD", [](Request& r) { r.method = "HEAD"; }, "405"},
      {"a body", [](Request& r) { r.contentLength = 10; }, "413"},
      // Only the one address: no file of the web app's is shadowed, and none is a stream.
      {"below it", [](Request& r) { r.target = "/events/more"; }, "web:events/more"},
  };
  for (const AccessCase& item : cases) {
    // Built anew for each row, because the change edits the request in place and edits must not
    // add up.
    Request r = request("GET", "/events");
    item.change(r);
    EXPECT_EQ(outcome(r), item.expected) << item.name;
  }
}

TEST_F(RouteTest, RefusesCallersOtherThanTheServedPage) {
  const AccessCase cases[] = {
      {"bearer token", [](Request&) {}, "call"},
      {"no token", [](Request& r) { r.authorization.reset(); }, "401"},
      {"wrong token", [](Request& r) { r.authorization = "Bearer " + std::string(64, 'b'); },
       "401"},
      {"token prefix", [](Request& r) { r.authorization = "Bearer " + kToken.substr(0, 63); },
       "401"},
      {"other scheme", [](Request& r) { r.authorization = "Basic " + kToken; }, "401"},
      {"token in the query of a call",
       [](Request& r) {
         // Without the header, the query holds the sole credential, and a call does not look
         // there.
         r.authorization.reset();
         r.target += "?token=" + kToken;
       },
       "401"},
      {"a file's capability is no call's",
       [](Request& r) {
         r.authorization.reset();
         r.target += "?cap=" + fileCapability(kToken, "/bridge/DedoDurur/checkAccess");
       },
       "401"},
      {"no Host", [](Request& r) { r.host.reset(); }, "403"},
      {"Host by name", [](Request& r) { r.host = "localhost:8741"; }, "403"},
      {"Host of a rebound name", [](Request& r) { r.host = "evil.example:8741"; }, "403"},
      {"Host of another port", [](Request& r) { r.host = "127.0.0.1:8742"; }, "403"},
      {"Host without port", [](Request& r) { r.host = "127.0.0.1"; }, "403"},
      {"own Origin", [](Request& r) { r.origin = "http://127.0.0.1:8741"; }, "call"},
      {"foreign Origin", [](Request& r) { r.origin = "http://evil.example"; }, "403"},
      {"Origin of another local port", [](Request& r) { r.origin = "http://127.0.0.1:9999"; },
       "403"},
      {"opaque Origin", [](Request& r) { r.origin = "null"; }, "403"},
      {"Origin by name", [](Request& r) { r.origin = "http://localhost:8741"; }, "403"},
      {"https Origin", [](Request& r) { r.origin = "https://127.0.0.1:8741"; }, "403"},
      {"foreign Host beats a good token", [](Request& r) { r.host = "evil.example"; }, "403"},
      {"GET on a method", [](Request& r) { r.method = "GET"; }, "405"},
      {"HEAD on a method", [](Request& r) { r.method = "HEAD"; }, "405"},
      {"OPTIONS on a method", [](Request& r) { r.method = "OPTIONS"; }, "405"},
      {"GET without token is 401 first",
       [](Request& r) {
         // Two faults at once show the order of the checks: the missing token is answered with 401
         // before the wrong method can be answered with 405.
         r.method = "GET";
         r.authorization.reset();
       },
       "401"},
      {"no method name", [](Request& r) { r.target = "/bridge/DedoDurur"; }, "404"},
      {"empty method name", [](Request& r) { r.target = "/bridge/DedoDurur/"; }, "404"},
      {"extra segment", [](Request& r) { r.target = "/bridge/DedoDurur/a/b"; }, "404"},
      {"odd characters", [](Request& r) { r.target = "/bridge/DedoDurur/a%2Fb"; }, "404"},
  };
  for (const auto& c : cases) {
    // The body stays empty, which counts as a call without options, so the unchanged request comes
    // out as "call".
    Request r = request("POST", "/bridge/DedoDurur/checkAccess");
    c.change(r);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

// Bodies are judged by the head alone, before any byte of them is read, and a refusal says
// nothing to a caller without the token.
TEST_F(RouteTest, JudgesTheHeadBeforeTheBody) {
  // The limit itself is allowed and one byte more is 413. Chunked bodies declare no length, so the
  // head alone lets them pass; chunked is the one transfer coding accepted here, in either case
  // and with a leading space.
  const AccessCase cases[] = {
      {"declared length at the limit", [](Request& r) { r.contentLength = kMaxBodyBytes; },
       "admit"},
      {"declared length over the limit", [](Request& r) { r.contentLength = kMaxBodyBytes + 1; },
       "413"},
      {"over the limit without the token",
       [](Request& r) {
         // Oversized and without a token: 401 wins over 413, so the token is judged before the
         // size.
         r.contentLength = kMaxBodyBytes + 1;
         r.authorization.reset();
       },
       "401"},
      {"chunked", [](Request& r) { r.transferEncoding = "chunked"; }, "admit"},
      {"chunked in capitals", [](Request& r) { r.transferEncoding = " Chunked"; }, "admit"},
      {"gzip", [](Request& r) { r.transferEncoding = "gzip"; }, "400"},
      {"gzip then chunked", [](Request& r) { r.transferEncoding = "gzip, chunked"; }, "400"},
      {"identity", [](Request& r) { r.transferEncoding = "identity"; }, "400"},
      {"coding and length",
       [](Request& r) {
         // Each field alone is accepted. Together they give two answers to where the body ends, so
         // the request is refused rather than one of them picked.
         r.transferEncoding = "chunked";
         r.contentLength = 10;
       },
       "400"},
      {"two Host fields", [](Request& r) { r.repeatedHost = true; }, "400"},
      {"two Host fields without the token",
       [](Request& r) {
         // Unlike an oversized body, a repeated Host is answered with 400 even without the token,
         // so it is judged ahead of it.
         r.repeatedHost = true;
         r.authorization.reset();
       },
       "400"},
      {"a body on a file",
       [](Request& r) {
         r.method = "GET";
         r.target = "/app.js";
         // Five bytes are far below any size worth limiting: a file request may carry no body at
         // all, while the next row shows that a declared length of 0 passes.
         r.contentLength = 5;
       },
       "413"},
      {"an empty body on a file",
       [](Request& r) {
         r.method = "GET";
         r.target = "/app.js";
         r.contentLength = 0;
       },
       "admit"},
  };
  for (const auto& c : cases) {
    Request r = request("POST", "/bridge/DedoDurur/setBag");
    c.change(r);
    // An empty optional means the request may go on to its body; a Reply is the refusal to send in
    // its place.
    const std::optional<Reply> refused = admit(r, context_);
    EXPECT_EQ(refused ? std::to_string(refused->status) : "admit", c.expected) << c.name;
  }
}

// A body is either empty or one JSON object. The 100 bare arrays would be refused for not being an
// object anyway, so the row that nests them inside an object is the one that shows the depth
// limit. In "\xc3\x28" the first byte announces a two-byte character and the second cannot
// continue it.
TEST_F(RouteTest, TakesOnlyJsonObjectsAsOptions) {
  const struct {
    const char* name;
    std::string body;
    const char* expected;
  } cases[] = {
      {"empty", "", "call"},
      {"object", R"({"keys": ["a"]})", "call"},
      {"malformed", "{\"keys\": ", "400"},
      {"array", "[1, 2]", "400"},
      {"string", "\"x\"", "400"},
      {"null", "null", "400"},
      {"invalid UTF-8 outside strings", "\xff", "400"},
      {"invalid UTF-8 in a string", "{\"a\": \"\xc3\x28\"}", "400"},
      {"trailing garbage", "{} {}", "400"},
      {"too deep", std::string(100, '[') + std::string(100, ']'), "400"},
      {"deep inside an object", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
       "400"},
  };
  for (const auto& c : cases) {
    Request r = request("POST", "/bridge/DedoDurur/setBag");
    r.body = c.body;
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
  Request r = request("POST", "/bridge/DedoDurur/setBag");
  r.body = R"({"keys": ["a"]})";
  // outcome() says no more than "call", so the parts are checked here. The target
  // "/bridge/DedoDurur/setBag" splits into plugin and method.
  const auto call = std::get<BridgeCall>(route(r, context_));
  EXPECT_EQ(call.plugin, "DedoDurur");
  EXPECT_EQ(call.method, "setBag");
  EXPECT_EQ(call.options, bridge::Json({{"keys", {"a"}}}));
  r.body.clear();
  // An empty body becomes an empty object, not null, so the receiver of the call has an object in
  // both cases.
  EXPECT_EQ(std::get<BridgeCall>(route(r, context_)).options, bridge::Json::object());
}

// The address is "/files" plus an absolute path. For "/files/home/u/.cache/thumbs2/x/a.jpg" the
// root is index 0 and the rest is "x/a.jpg"; the spelling under /mnt/real gives the same index. A
// path that leaves the caches is 404 whether its dots are plain or escaped, and so are an escaped
// slash, an escaped NUL and a broken escape.
TEST_F(RouteTest, ServesFilesOnlyFromInsideTheCaches) {
  const struct {
    const char* name;
    std::string target;
    const char* expected;
  } cases[] = {
      {"thumbnail", "/files" + kThumbs + "/a.jpg", "files0:a.jpg"},
      {"preview", "/files" + kPreviews + "/v.mp4", "files1:v.mp4"},
      {"by the cache's real path", "/files/mnt/real/thumbs2/a.jpg", "files0:a.jpg"},
      {"below a folder in a cache", "/files" + kThumbs + "/x/a.jpg", "files0:x/a.jpg"},
      {"escaped space", "/files" + kThumbs + "/b%20c.jpg", "files0:b c.jpg"},
      {"doubled slashes", "/files/" + kThumbs + "//a.jpg", "files0:a.jpg"},
      {"query ignored", "/files" + kThumbs + "/a.jpg?v=2", "files0:a.jpg"},
      {"system file", "/files/etc/passwd", "404"},
      {"dot dot", "/files" + kThumbs + "/../../outside/secret.txt", "404"},
      {"escaped dot dot", "/files" + kThumbs + "/%2e%2e/%2E%2E/outside/secret.txt", "404"},
      {"escaped slash", "/files" + kThumbs + "/..%2F..%2Foutside%2Fsecret.txt", "404"},
      {"escaped NUL", "/files" + kThumbs + "/a.jpg%00.png", "404"},
      {"bad escape", "/files" + kThumbs + "/a%zz.jpg", "404"},
      {"sibling with the same prefix", "/files/home/u/.cache/thumbs2-other/x.jpg", "404"},
      {"the cache folder itself", "/files" + kThumbs, "404"},
      {"nothing after the prefix", "/files/", "404"},
      {"web file", "/app.js", "web:app.js"},
      {"web file below a folder", "/js/main.js", "web:js/main.js"},
      {"web index", "/", "web:index.html"},
      {"web dot dot", "/%2e%2e/outside/secret.txt", "404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(request("GET", c.target)), c.expected) << c.name;
  }
  // GET would serve this very path, so the 405 is for the method alone.
  EXPECT_EQ(outcome(request("DELETE", "/files" + kThumbs + "/a.jpg")), "405");
  EXPECT_EQ(outcome(request("POST", "/app.js")), "405");
}

// After "Don't allow" the caches still hold pictures taken while access was granted; none may
// be read until access comes back, whoever asks and by whatever name.
TEST_F(RouteTest, CachedFilesAreRefusedWhileTheCachesAreNotReadable) {
  bool readable = false;
  // Captures the flag by reference, so flipping it changes the next answer without touching the
  // context. The context must not be used after this test body ends, because the flag is a local.
  context_.fileReadable = [&](const fs::path&) { return readable; };
  const std::string path = kThumbs + "/a.jpg";
  const struct {
    const char* name;
    std::string target;
    bool bearer;
    const char* whileRefused;
    const char* onceReadable;
  } cases[] = {
      {"thumbnail", "/files" + path, true, "404", "files0:a.jpg"},
      {"by the cache's real path", "/files/mnt/real/thumbs2/a.jpg", true, "404", "files0:a.jpg"},
      {"preview", "/files" + kPreviews + "/v.mp4", true, "404", "files1:v.mp4"},
      {"by its capability", "/files" + path + "?cap=" + fileCapability(kToken, path), false, "404",
       "files0:a.jpg"},
      {"without the token the answer stays unauthorized", "/files" + path, false, "401", "401"},
      {"the web app is no cache", "/app.js", true, "web:app.js", "web:app.js"},
  };
  for (const auto& c : cases) {
    Request r = request("GET", c.target);
    if (!c.bearer) r.authorization.reset();
    readable = false;
    // The same request is sent in both states. A refused cache file looks like a missing one, 404,
    // and the second answer shows that the refusal is not remembered.
    EXPECT_EQ(outcome(r), c.whileRefused) << c.name;
    readable = true;
    EXPECT_EQ(outcome(r), c.onceReadable) << c.name;
  }
  // Relies on the loop having left the flag true; the next lines lower it again to see HEAD
  // refused like GET.
  EXPECT_EQ(outcome(request("HEAD", "/files" + path)), "files0:a.jpg");
  readable = false;
  EXPECT_EQ(outcome(request("HEAD", "/files" + path)), "404");
}

// An <img> or <video> cannot send the token; the capability in its address opens that one
// file for it.
TEST_F(RouteTest, AFileCapabilityOpensThatFileAlone) {
  const std::string path = kThumbs + "/a.jpg";
  // Computed over the decoded file path, without "/files" and without the query. That is why the
  // address spelled "%61.jpg" is opened by the capability for "a.jpg".
  const std::string capability = fileCapability(kToken, path);
  const struct {
    const char* name;
    std::string target;
    bool bearer;
    const char* expected;
  } cases[] = {
      {"its capability", "/files" + path + "?cap=" + capability, false, "files0:a.jpg"},
      {"its capability, escaped address", "/files" + kThumbs + "/%61.jpg?cap=" + capability, false,
       "files0:a.jpg"},
      {"among other parameters", "/files" + path + "?v=1&cap=" + capability, false, "files0:a.jpg"},
      {"the capability of another path", "/files" + kThumbs + "/b.jpg?cap=" + capability, false,
       "401"},
      {"the capability under another token",
       "/files" + path + "?cap=" + fileCapability(std::string(64, 'b'), path), false, "401"},
      {"in capitals",
       "/files" + path + "?cap=" +
           [&] {
             // In hex, capitals would stand for the same bytes, yet they are refused: the
             // capability is compared as text, in lower case.
             std::string upper = capability;
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             return upper;
           }(),
       false, "401"},
      {"cut short", "/files" + path + "?cap=" + capability.substr(0, 63), false, "401"},
      {"the token as a capability", "/files" + path + "?cap=" + kToken, false, "401"},
      {"none", "/files" + path, false, "401"},
      {"empty", "/files" + path + "?cap=", false, "401"},
      {"Bearer still opens any cached file", "/files" + kThumbs + "/b.jpg", true, "files0:b.jpg"},
      {"the web app needs neither", "/index.html", false, "web:index.html"},
  };
  for (const auto& c : cases) {
    Request r = request("GET", c.target);
    // With the header gone, the capability in the address has to decide alone.
    if (!c.bearer) r.authorization.reset();
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
  // What the page's bridge.js computes for this path and token.
  EXPECT_EQ(fileCapability("key", "/a/b.jpg"),
            "49ff8ebaad8671e21b1fe1fd337cc50d1374dbce37879aeefda31713dde365f4");
}

TEST_F(RouteTest, TheTokenIsNeverTakenFromTheQuery) {
  Request launch = request("GET", "/?token=" + kToken);
  launch.authorization.reset();
  // A token in the query is not merely ignored: the address becomes a 404. The same request
  // without the query gets the index below, so the refusal comes from the query and not from the
  // missing header.
  EXPECT_EQ(outcome(launch), "404");
  const Reply reply = std::get<Reply>(route(launch, context_));
  // The token must not be traded for a cookie either.
  EXPECT_EQ(header(reply.headers, "Set-Cookie"), "");
  launch.target = "/";
  EXPECT_EQ(outcome(launch), "web:index.html");
}

TEST_F(RouteTest, HeadAnswersLikeGetWithoutTheBody) {
  // The first element is spelled as std::string so that both elements have one type, which a
  // braced list in a for loop needs.
  for (const std::string& target : {std::string("/app.js"), "/files" + kThumbs + "/a.jpg"}) {
    const Decision decision = route(request("HEAD", target), context_);
    // Stops the test here, since the std::get calls below would throw on any other alternative.
    ASSERT_TRUE(std::holds_alternative<FileReply>(decision)) << target;
    EXPECT_TRUE(std::get<FileReply>(decision).headOnly) << target;
    EXPECT_FALSE(std::get<FileReply>(route(request("GET", target), context_)).headOnly);
  }
  // HEAD is allowed for files but not for calls, and each 405 names in Allow what that kind of
  // address does take.
  const Reply refused = std::get<Reply>(route(request("HEAD", "/bridge/DedoDurur/x"), context_));
  EXPECT_EQ(refused.status, 405u);
  EXPECT_EQ(header(refused.headers, "Allow"), "POST");
  EXPECT_EQ(header(std::get<Reply>(route(request("PUT", "/app.js"), context_)).headers, "Allow"),
            "GET, HEAD");
}

// No page may frame an answer, learn where it came from, or have it sniffed into a script;
// the bridge's answers are never stored.
TEST_F(RouteTest, EveryAnswerRefusesFramingAndLeaks) {
  // Refused for its Host, to show that an early refusal carries the same protective headers as an
  // answer.
  Request foreign = request("POST", "/bridge/DedoDurur/x");
  foreign.host = "evil.example";
  // The web app's own files may load scripts and media from the server; everything else, cached
  // pictures included, gets a policy that loads nothing and is sandboxed. "no-store" forbids
  // keeping a bridge answer, while "no-cache" lets a browser keep a file but makes it ask again
  // before reuse, so a withdrawn permission is noticed.
  const struct {
    const char* name;
    Headers headers;
    const char* policy;
    const char* caching;
  } cases[] = {
      {"refusal", std::get<Reply>(route(foreign, context_)).headers,
       "default-src 'none'; frame-ancestors 'none'; sandbox", "no-store"},
      {"answer", resolvedReply(bridge::Json{{"ok", true}}).headers,
       "default-src 'none'; frame-ancestors 'none'; sandbox", "no-store"},
      {"refused dispatch",
       refusedDispatchReply(bridge::Bridge::DispatchResult::kUnknownPlugin).headers,
       "default-src 'none'; frame-ancestors 'none'; sandbox", "no-store"},
      {"web file", std::get<FileReply>(route(request("GET", "/"), context_)).headers,
       "default-src 'self'; media-src 'self' blob:; object-src 'none'; base-uri 'none'; "
       "frame-ancestors 'none'",
       "no-cache"},
      {"cached file",
       std::get<FileReply>(route(request("GET", "/files" + kThumbs + "/a.jpg"), context_)).headers,
       "default-src 'none'; frame-ancestors 'none'; sandbox", "no-cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header(c.headers, "X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(header(c.headers, "Content-Security-Policy"), c.policy) << c.name;
    EXPECT_EQ(header(c.headers, "Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(header(c.headers, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(header(c.headers, "Cache-Control"), c.caching) << c.name;
    EXPECT_EQ(header(c.headers, "Set-Cookie"), "") << c.name;
  }
}

TEST(RouteReplies, AnswersCarryDataOrNothing) {
  // A result is wrapped under "data", and no result gives a bare "{}", so the two can be told
  // apart.
  EXPECT_EQ(bridge::Json::parse(resolvedReply(bridge::Json{{"ok", true}}).body),
            bridge::Json({{"data", {{"ok", true}}}}));
  EXPECT_EQ(resolvedReply(std::nullopt).body, "{}");
  const Reply refused = refusedDispatchReply(bridge::Bridge::DispatchResult::kUnknownMethod);
  EXPECT_EQ(refused.status, 404u);
  EXPECT_TRUE(bridge::Json::parse(refused.body)["error"].contains("code"));
  EXPECT_EQ(refusedDispatchReply(bridge::Bridge::DispatchResult::kUnknownPlugin).status, 404u);
}

// An answer written as text goes out exactly as the same answer built as a tree.
TEST(RouteReplies, TextAnswersAreTheBodiesOfTheirTrees) {
  // Values that a second formatting could alter: empty containers, a quote that needs escaping,
  // characters outside ASCII, and an integer too large for a double to hold exactly.
  const std::vector<bridge::Json> results = {
      bridge::Json::object(),
      {{"items", bridge::Json::array()}},
      {{"items", {{{"name", "a\"\xc3\xa9\u2028"}, {"size", INT64_MAX}}}}, {"ok", false}},
  };
  for (const bridge::Json& result : results) {
    const Reply tree = resolvedReply(result);
    // The text is already JSON, so it has to be wrapped as it is; parsing it or quoting it as a
    // string would change the body.
    const Reply text = resolvedTextReply(result.dump());
    EXPECT_EQ(text.body, tree.body);
    EXPECT_EQ(text.status, tree.status);
    EXPECT_EQ(text.contentType, tree.contentType);
    EXPECT_EQ(text.headers, tree.headers);
  }
  EXPECT_EQ(resolvedTextReply(std::nullopt).body, resolvedReply(std::nullopt).body);
}

TEST(RangeParsing, ReadsOneByteRange) {
  using Kind = RangeDecision::Kind;
  // Both ends of a range count, so "0-9" is 10 bytes. "-10" means the last ten: 100 - 10 = 90. An
  // end past the file is cut: "50-500" gives 100 - 50 = 50 bytes. A start at or past the size
  // cannot be met, which for an empty file is any start. Several ranges, other units, reversed
  // ends and a number too large for 64 bits are ignored, and the whole file is sent.
  const struct {
    std::optional<std::string_view> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t length;
  } cases[] = {
      {std::nullopt, 100, Kind::kWhole, 0, 0},
      {"bytes=0-9", 100, Kind::kPartial, 0, 10},
      {"bytes=90-", 100, Kind::kPartial, 90, 10},
      {"bytes=99-99", 100, Kind::kPartial, 99, 1},
      {"bytes=-10", 100, Kind::kPartial, 90, 10},
      {"bytes=-200", 100, Kind::kPartial, 0, 100},
      {"bytes=50-500", 100, Kind::kPartial, 50, 50},
      {"bytes=100-", 100, Kind::kUnsatisfiable, 0, 0},
      {"bytes=100-200", 100, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, Kind::kWhole, 0, 0},
      {"items=0-1", 100, Kind::kWhole, 0, 0},
      {"bytes=abc", 100, Kind::kWhole, 0, 0},
      {"bytes=5-3", 100, Kind::kWhole, 0, 0},
      {"bytes=-", 100, Kind::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 100, Kind::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeDecision range = parseRange(c.header, c.size);
    const std::string name(c.header.value_or("(none)"));
    EXPECT_EQ(range.kind, c.kind) << name;
    // For the other kinds the zeros in the table are fillers, so first and length are left
    // unchecked.
    if (c.kind == Kind::kPartial) {
      EXPECT_EQ(range.first, c.first) << name;
      EXPECT_EQ(range.length, c.length) << name;
    }
  }
}

// The extension is matched regardless of case, and a name without one falls back to plain bytes.
TEST(ContentTypes, FollowTheExtension) {
  EXPECT_EQ(contentTypeFor("/a/b.JPG"), "image/jpeg");
  EXPECT_EQ(contentTypeFor("/a/b.heic"), "image/heic");
  EXPECT_EQ(contentTypeFor("/a/b.mov"), "video/quicktime");
  EXPECT_EQ(contentTypeFor("/a/b.mp4"), "video/mp4");
  EXPECT_EQ(contentTypeFor("/a/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/a/noextension"), "application/octet-stream");
}

// 64 hex digits, different from one call to the next. Comparison needs equal length as well as
// equal content, so a token cut short or extended by one digit fails.
TEST(Tokens, AreFreshHexAndComparedWhole) {
  const std::string first = makeToken();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, makeToken());
  EXPECT_TRUE(tokensEqual(first, first));
  EXPECT_FALSE(tokensEqual(first.substr(0, 63), first));
  EXPECT_FALSE(tokensEqual(first + "0", first));
  // Two empty strings are equal as text but not as tokens, so a token that was not set matches
  // nothing.
  EXPECT_FALSE(tokensEqual("", ""));
}

}  // namespace
}  // namespace dd::server
