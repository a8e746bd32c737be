#include "server/route.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "server/token.h"

namespace dd::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBridgePrefix = "/bridge/";
constexpr std::string_view kFilesPrefix = "/files/";
// Deeper option maps than this are no plugin's options; refusing them keeps a hostile body
// from exhausting the stack of code that walks the JSON recursively.
constexpr int kMaxJsonDepth = 64;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<std::string_view> bearerToken(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view value = trim(*header);
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() < kScheme.size() ||
      !equalsIgnoringCase(value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  return trim(value.substr(kScheme.size()));
}

std::optional<std::string_view> cookieValue(const std::optional<std::string>& header,
                                            std::string_view name) {
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view pair = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name)
      return trim(pair.substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<std::string_view> queryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == name)
      return equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
  }
  return std::nullopt;
}

bool authorized(const Request& request, const RouteContext& context) {
  if (auto bearer = bearerToken(request.authorization);
      bearer && tokensEqual(*bearer, context.token))
    return true;
  if (auto cookie = cookieValue(request.cookie, context.cookieName());
      cookie && tokensEqual(*cookie, context.token))
    return true;
  return false;
}

Reply withCommonHeaders(Reply reply) {
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  return reply;
}

Reply jsonReply(unsigned status, const bridge::Json& body) {
  Reply reply;
  reply.status = status;
  reply.contentType = "application/json";
  // Invalid UTF-8 in a plugin's answer is replaced rather than thrown on: the answer still
  // reaches the page.
  reply.body = body.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
  return withCommonHeaders(std::move(reply));
}

// The decoded segments of `path` (which starts after a prefix), or nothing when one of them
// could step out of the folder it names ("." and "..", before or after decoding) or hides a
// separator or NUL in an escape.
std::optional<fs::path> decodedRelativePath(std::string_view path) {
  fs::path relative;
  while (!path.empty()) {
    const auto end = path.find('/');
    std::string_view raw = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
    if (raw.empty()) continue;
    std::optional<std::string> segment = percentDecode(raw);
    if (!segment || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::nullopt;
    relative /= *segment;
  }
  return relative;
}

Decision serveFrom(const fs::path& candidate, const std::vector<fs::path>& roots,
                   const Request& request) {
  std::optional<fs::path> file = containedFile(candidate, roots);
  if (!file) return errorReply(404, "not-found", "no such file");
  return FileReply{*file, contentTypeFor(*file), request.range};
}

Decision routeBridge(const Request& request, std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return errorReply(404, "not-found", "no such plugin method");
  const std::string_view plugin = path.substr(0, slash);
  const std::string_view method = path.substr(slash + 1);
  auto validName = [](std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  if (!validName(plugin) || !validName(method))
    return errorReply(404, "not-found", "no such plugin method");
  if (request.method != "POST")
    return errorReply(405, "method-not-allowed", "plugin methods are called with POST");

  bridge::Json options = bridge::Json::object();
  if (!request.body.empty()) {
    bool tooDeep = false;
    bridge::Json::parser_callback_t depthLimit = [&tooDeep](int depth, bridge::Json::parse_event_t,
                                                            bridge::Json&) {
      if (depth > kMaxJsonDepth) tooDeep = true;
      return !tooDeep;
    };
    options = bridge::Json::parse(request.body, depthLimit, false);
    if (tooDeep || options.is_discarded() || !options.is_object())
      return errorReply(400, "bad-request", "the body must be a JSON object");
  }
  return BridgeCall{std::string(plugin), std::string(method), std::move(options)};
}

}  // namespace

std::string RouteContext::cookieName() const {
  const auto colon = authority.rfind(':');
  return "dedodurur_" +
         (colon == std::string::npos ? std::string("0") : authority.substr(colon + 1));
}

Reply errorReply(unsigned status, std::string_view code, std::string_view message) {
  return jsonReply(status, bridge::Json{{"error", {{"code", code}, {"message", message}}}});
}

Reply resolvedReply(const std::optional<bridge::Json>& result) {
  if (!result) return jsonReply(200, bridge::Json::object());
  return jsonReply(200, bridge::Json{{"data", *result}});
}

Reply resolvedTextReply(std::optional<std::string> resultText) {
  if (!resultText) return jsonReply(200, bridge::Json::object());
  Reply reply;
  reply.status = 200;
  reply.contentType = "application/json";
  // The text of {"data": result} as dump() writes it; a large answer has room to spare at
  // its end, so this moves it rather than copying it into a second buffer.
  reply.body = std::move(*resultText);
  reply.body.insert(0, "{\"data\":");
  reply.body.push_back('}');
  return withCommonHeaders(std::move(reply));
}

Reply refusedDispatchReply(bridge::Bridge::DispatchResult result) {
  if (result == bridge::Bridge::DispatchResult::kUnknownPlugin)
    return errorReply(404, "unknown-plugin", "no such plugin");
  return errorReply(404, "unknown-method", "no such method");
}

Decision route(const Request& request, const RouteContext& context) {
  if (!request.host || *request.host != context.authority)
    return errorReply(403, "forbidden-host", "this server answers only its own address");
  if (request.origin && *request.origin != context.origin())
    return errorReply(403, "forbidden-origin", "calls are accepted only from the served page");

  std::string_view target = request.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  // The one way in without the token in a header or cookie: the address we printed.
  if (path == "/" && request.method == "GET") {
    if (auto given = queryParameter(query, "token")) {
      if (!tokensEqual(*given, context.token))
        return errorReply(401, "unauthorized", "wrong token");
      Reply reply;
      reply.status = 303;
      reply.headers.emplace_back("Location", "/");
      reply.headers.emplace_back("Set-Cookie", context.cookieName() + "=" + context.token +
                                                   "; HttpOnly; SameSite=Strict; Path=/");
      return withCommonHeaders(std::move(reply));
    }
  }

  if (!authorized(request, context))
    return errorReply(401, "unauthorized", "open the address the program printed");

  if (path.starts_with(kBridgePrefix))
    return routeBridge(request, path.substr(kBridgePrefix.size()));

  if (request.method != "GET")
    return errorReply(405, "method-not-allowed", "only GET is served here");

  if (path.starts_with(kFilesPrefix)) {
    std::optional<fs::path> relative = decodedRelativePath(path.substr(kFilesPrefix.size()));
    if (!relative || relative->empty()) return errorReply(404, "not-found", "no such file");
    return serveFrom(fs::path("/") / *relative, context.fileRoots, request);
  }

  std::optional<fs::path> relative = decodedRelativePath(path);
  if (!relative) return errorReply(404, "not-found", "no such file");
  if (relative->empty()) relative = "index.html";
  return serveFrom(context.webRoot / *relative, {context.webRoot}, request);
}

RangeDecision parseRange(std::optional<std::string_view> header, std::uint64_t size) {
  RangeDecision whole;
  if (!header) return whole;
  std::string_view value = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return whole;
  value = trim(value.substr(kUnit.size()));
  if (value.find(',') != std::string_view::npos) return whole;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return whole;
  auto number = [](std::string_view digits, std::uint64_t& out) {
    digits = trim(digits);
    if (digits.empty()) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  const std::string_view firstText = trim(value.substr(0, dash));
  const std::string_view lastText = trim(value.substr(dash + 1));
  RangeDecision unsatisfiable{RangeDecision::Kind::kUnsatisfiable};
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (firstText.empty()) {
    // A suffix: the last N bytes.
    std::uint64_t suffix = 0;
    if (!number(lastText, suffix)) return whole;
    if (suffix == 0 || size == 0) return unsatisfiable;
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!number(firstText, first)) return whole;
    if (lastText.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!number(lastText, last)) return whole;
      if (last < first) return whole;
      last = std::min(last, size == 0 ? 0 : size - 1);
    }
    if (first >= size) return unsatisfiable;
  }
  return {RangeDecision::Kind::kPartial, first, last - first + 1};
}

std::string contentTypeFor(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), asciiLower);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".mov", "video/quicktime"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".webm", "video/webm"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [suffix, type] : kTypes)
    if (extension == suffix) return std::string(type);
  return "application/octet-stream";
}

std::optional<fs::path> containedFile(const fs::path& candidate,
                                      const std::vector<fs::path>& roots) {
  std::error_code error;
  const fs::path real = fs::canonical(candidate, error);
  if (error || !fs::is_regular_file(real, error) || error) return std::nullopt;
  for (const fs::path& given : roots) {
    if (given.empty()) continue;
    // The file's path is resolved, so the root's must be too: a container reached through a
    // symbolic link would otherwise never match.
    const fs::path root = fs::weakly_canonical(given, error);
    if (error) continue;
    // Component by component, so that "/cache-other" is not taken as inside "/cache".
    auto [rootEnd, realEnd] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (rootEnd == root.end() && realEnd != real.end()) return real;
  }
  return std::nullopt;
}

std::optional<std::string> percentDecode(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

}  // namespace dd::server
