#include "server/route.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "fakes/fake_platform.h"
#include "server/token.h"

namespace dd::server {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');
const std::string kAuthority = "127.0.0.1:8741";

void writeFile(const fs::path& path, const std::string& bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << bytes;
}

// A web folder and two caches, with a secret next to them that must never be served, and
// the ways a path can try to reach it.
class RouteTest : public ::testing::Test {
 protected:
  RouteTest() {
    const fs::path root = fs::canonical(temp_.path());
    writeFile(root / "web/index.html");
    writeFile(root / "web/app.js");
    writeFile(root / "cache/thumbs2/a.jpg");
    writeFile(root / "cache/thumbs2/b c.jpg");
    writeFile(root / "cache/video_preview/v.mp4");
    writeFile(root / "cache/thumbs2-other/x.jpg");
    writeFile(root / "outside/secret.txt");
    fs::create_symlink(root / "outside/secret.txt", root / "cache/thumbs2/link.jpg");
    fs::create_symlink(root / "outside", root / "web/escape");
    // A link that stays inside the cache is fine: only where it ends up counts.
    fs::create_symlink(root / "cache/thumbs2/a.jpg", root / "cache/video_preview/inner.jpg");
    context_.token = kToken;
    context_.authority = kAuthority;
    context_.webRoot = root / "web";
    context_.fileRoots = {root / "cache/thumbs2", root / "cache/video_preview"};
    root_ = root;
  }

  static Request request(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = kAuthority;
    r.authorization = "Bearer " + kToken;
    return r;
  }

  // "call", "file:<path under the temporary root>", or the reply's status.
  std::string outcome(const Request& r) const {
    Decision decision = route(r, context_);
    if (std::holds_alternative<BridgeCall>(decision)) return "call";
    if (auto* file = std::get_if<FileReply>(&decision))
      return "file:" + file->path.lexically_relative(root_).string();
    return std::to_string(std::get<Reply>(decision).status);
  }

  testing::TempFolder temp_;
  fs::path root_;
  RouteContext context_;
};

struct AccessCase {
  const char* name;
  std::function<void(Request&)> change;
  const char* expected;
};

TEST_F(RouteTest, RefusesCallersOtherThanTheServedPage) {
  const std::string cookie = "dedodurur_8741=" + kToken;
  const AccessCase cases[] = {
      {"bearer token", [](Request&) {}, "call"},
      {"no token", [](Request& r) { r.authorization.reset(); }, "401"},
      {"wrong token", [](Request& r) { r.authorization = "Bearer " + std::string(64, 'b'); },
       "401"},
      {"token prefix", [](Request& r) { r.authorization = "Bearer " + kToken.substr(0, 63); },
       "401"},
      {"other scheme", [](Request& r) { r.authorization = "Basic " + kToken; }, "401"},
      {"cookie",
       [&](Request& r) {
         r.authorization.reset();
         r.cookie = "theme=dark; " + cookie;
       },
       "call"},
      {"cookie of another port",
       [](Request& r) {
         r.authorization.reset();
         r.cookie = "dedodurur_8742=" + kToken;
       },
       "401"},
      {"token in the query of a call",
       [](Request& r) {
         r.authorization.reset();
         r.target += "?token=" + kToken;
       },
       "401"},
      {"no Host", [](Request& r) { r.host.reset(); }, "403"},
      {"Host by name", [](Request& r) { r.host = "localhost:8741"; }, "403"},
      {"Host of a rebound name", [](Request& r) { r.host = "evil.example:8741"; }, "403"},
      {"Host of another port", [](Request& r) { r.host = "127.0.0.1:8742"; }, "403"},
      {"Host without port", [](Request& r) { r.host = "127.0.0.1"; }, "403"},
      {"own Origin", [](Request& r) { r.origin = "http://127.0.0.1:8741"; }, "call"},
      {"foreign Origin", [](Request& r) { r.origin = "http://evil.example"; }, "403"},
      {"opaque Origin", [](Request& r) { r.origin = "null"; }, "403"},
      {"Origin by name", [](Request& r) { r.origin = "http://localhost:8741"; }, "403"},
      {"https Origin", [](Request& r) { r.origin = "https://127.0.0.1:8741"; }, "403"},
      {"foreign Host beats a good token", [](Request& r) { r.host = "evil.example"; }, "403"},
      {"GET on a method", [](Request& r) { r.method = "GET"; }, "405"},
      {"PUT on a method", [](Request& r) { r.method = "PUT"; }, "405"},
      {"OPTIONS on a method", [](Request& r) { r.method = "OPTIONS"; }, "405"},
      {"GET without token is 401 first",
       [](Request& r) {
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
    Request r = request("POST", "/bridge/DedoDurur/checkAccess");
    c.change(r);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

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
  const auto call = std::get<BridgeCall>(route(r, context_));
  EXPECT_EQ(call.plugin, "DedoDurur");
  EXPECT_EQ(call.method, "setBag");
  EXPECT_EQ(call.options, bridge::Json({{"keys", {"a"}}}));
  r.body.clear();
  EXPECT_EQ(std::get<BridgeCall>(route(r, context_)).options, bridge::Json::object());
}

TEST_F(RouteTest, ServesFilesOnlyFromInsideTheCaches) {
  const std::string thumbs = "/files" + (root_ / "cache/thumbs2").string();
  const std::string previews = "/files" + (root_ / "cache/video_preview").string();
  const struct {
    const char* name;
    std::string target;
    const char* expected;
  } cases[] = {
      {"thumbnail", thumbs + "/a.jpg", "file:cache/thumbs2/a.jpg"},
      {"preview", previews + "/v.mp4", "file:cache/video_preview/v.mp4"},
      {"escaped space", thumbs + "/b%20c.jpg", "file:cache/thumbs2/b c.jpg"},
      {"link inside the caches", previews + "/inner.jpg", "file:cache/thumbs2/a.jpg"},
      {"query ignored", thumbs + "/a.jpg?v=2", "file:cache/thumbs2/a.jpg"},
      {"system file", "/files/etc/passwd", "404"},
      {"dot dot", thumbs + "/../../outside/secret.txt", "404"},
      {"escaped dot dot", thumbs + "/%2e%2e/%2E%2E/outside/secret.txt", "404"},
      {"escaped slash", thumbs + "/..%2F..%2Foutside%2Fsecret.txt", "404"},
      {"escaped NUL", thumbs + "/a.jpg%00.png", "404"},
      {"bad escape", thumbs + "/a%zz.jpg", "404"},
      {"symlink out of the cache", thumbs + "/link.jpg", "404"},
      {"sibling with the same prefix", "/files" + (root_ / "cache/thumbs2-other/x.jpg").string(),
       "404"},
      {"the cache folder itself", thumbs, "404"},
      {"missing file", thumbs + "/nothing.jpg", "404"},
      {"nothing after the prefix", "/files/", "404"},
      {"web file", "/app.js", "file:web/app.js"},
      {"web index", "/", "file:web/index.html"},
      {"web symlink out", "/escape/secret.txt", "404"},
      {"web dot dot", "/%2e%2e/outside/secret.txt", "404"},
      {"web missing", "/nothing.html", "404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(request("GET", c.target)), c.expected) << c.name;
  }
  EXPECT_EQ(outcome(request("DELETE", thumbs + "/a.jpg")), "405");
  Request noToken = request("GET", thumbs + "/a.jpg");
  noToken.authorization.reset();
  EXPECT_EQ(outcome(noToken), "401");
}

TEST_F(RouteTest, CachesReachedThroughALinkStillServeTheirFiles) {
  fs::create_symlink(root_ / "cache", root_ / "linked-cache");
  context_.fileRoots = {root_ / "linked-cache/thumbs2"};
  EXPECT_EQ(outcome(request("GET", "/files" + (root_ / "linked-cache/thumbs2/a.jpg").string())),
            "file:cache/thumbs2/a.jpg");
  EXPECT_EQ(outcome(request("GET", "/files" + (root_ / "cache/video_preview/v.mp4").string())),
            "404");
}

TEST_F(RouteTest, TheLaunchAddressSetsTheCookieAndRedirects) {
  Request launch = request("GET", "/?token=" + kToken);
  launch.authorization.reset();
  const Reply reply = std::get<Reply>(route(launch, context_));
  EXPECT_EQ(reply.status, 303u);
  auto header = [&](const std::string& name) {
    for (const auto& [key, value] : reply.headers)
      if (key == name) return value;
    return std::string();
  };
  EXPECT_EQ(header("Location"), "/");
  EXPECT_EQ(header("Set-Cookie"),
            "dedodurur_8741=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");

  launch.target = "/?token=" + std::string(64, 'b');
  EXPECT_EQ(outcome(launch), "401");
  launch.target = "/?token=";
  EXPECT_EQ(outcome(launch), "401");
  launch.target = "/?token=" + kToken;
  launch.host = "evil.example";
  EXPECT_EQ(outcome(launch), "403");
}

TEST(RouteReplies, AnswersCarryDataOrNothing) {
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
  const std::vector<bridge::Json> results = {
      bridge::Json::object(),
      {{"items", bridge::Json::array()}},
      {{"items", {{{"name", "a\"\xc3\xa9\u2028"}, {"size", INT64_MAX}}}}, {"ok", false}},
  };
  for (const bridge::Json& result : results) {
    const Reply tree = resolvedReply(result);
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
    if (c.kind == Kind::kPartial) {
      EXPECT_EQ(range.first, c.first) << name;
      EXPECT_EQ(range.length, c.length) << name;
    }
  }
}

TEST(ContentTypes, FollowTheExtension) {
  EXPECT_EQ(contentTypeFor("/a/b.JPG"), "image/jpeg");
  EXPECT_EQ(contentTypeFor("/a/b.heic"), "image/heic");
  EXPECT_EQ(contentTypeFor("/a/b.mov"), "video/quicktime");
  EXPECT_EQ(contentTypeFor("/a/b.mp4"), "video/mp4");
  EXPECT_EQ(contentTypeFor("/a/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/a/noextension"), "application/octet-stream");
}

TEST(Tokens, AreFreshHexAndComparedWhole) {
  const std::string first = makeToken();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, makeToken());
  EXPECT_TRUE(tokensEqual(first, first));
  EXPECT_FALSE(tokensEqual(first.substr(0, 63), first));
  EXPECT_FALSE(tokensEqual(first + "0", first));
  EXPECT_FALSE(tokensEqual("", ""));
}

}  // namespace
}  // namespace dd::server
