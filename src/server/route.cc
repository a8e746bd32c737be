/*
 * Turns a parsed request into a decision: an error reply, a plugin call, an event stream or a file
 * to send. admit() judges the head alone, first its framing, then Host and Origin, then the token,
 * method and body that the target calls for; routeAdmitted() builds the result and relies on
 * admit() having passed. Both split the target with the same reader, so they cannot disagree about
 * what it addresses. Nothing that changes is kept between calls: token, authority and folders come
 * with each RouteContext. The reply builders give JSON answers one shape and one set of headers.
 */
#include "server/route.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <system_error>

#include "base/check.h"
#include "base/digest.h"
#include "server/token.h"

namespace dd::server {
namespace {

namespace fs = std::filesystem;

// The closing slash belongs to the prefix: "/bridge" or "/bridges/x" is not a plugin call and
// falls through to the web files.
constexpr std::string_view kBridgePrefix = "/bridge/";
constexpr std::string_view kFilesPrefix = "/files/";
constexpr std::string_view kEventsPath = "/events";
// Deeper option maps than this are no plugin's options; refusing them keeps a hostile body
// from exhausting the stack of code that walks the JSON recursively.
constexpr int kMaxJsonDepth = 64;

// Changes only A to Z, whatever the locale, so the bytes of a UTF-8 name pass through untouched.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// Strips spaces and tabs only, the optional white space HTTP allows around a field value; text of
// nothing else comes back empty.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The first parameter called `name` wins. Its value is returned as written, with escapes left in,
// and as a view into `query`. In "a=1&cap=ff" the second pair gives "ff"; a bare "cap" gives an
// empty value, which differs from nothing, the answer when the name is absent.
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

// The decoded segments of `path` (which starts after a prefix), or nothing when one of them
// could step out of the folder it names ("." and "..", before or after decoding) or hides a
// separator or NUL in an escape. Empty segments are dropped.
std::optional<std::vector<std::string>> decodedSegments(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    // Split first, decode second: an escaped slash must not become a separator. "a%2Fb" is one raw
    // segment that decodes to "a/b" and is refused below, while "a//b/" gives just "a" and "b".
    const auto end = path.find('/');
    std::string_view raw = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
    if (raw.empty()) continue;
    std::optional<std::string> segment = percentDecode(raw);
    // The length is passed with the literal because a NUL would otherwise end it and go
    // unsearched. Decoding happens once, so "%2e%2e" is caught here as "..", while "%252e" stays
    // the literal name "%2e".
    if (!segment || segment->empty() || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::nullopt;
    segments.push_back(std::move(*segment));
  }
  // An empty path gives an empty list, not nothing: it names the folder itself, and callers treat
  // the two differently.
  return segments;
}

// Where a request goes, read from its target alone.
struct Target {
  enum class Kind { kBridge, kFiles, kEvents, kWeb };
  Kind kind = Kind::kWeb;
  // Both views point into the string given to readTarget(), so a Target must not outlive the
  // request it was read from.
  std::string_view path;   // without the query
  std::string_view query;  // without the "?"
  // kFiles and kWeb: the decoded segments, or nothing when the path cannot name a file.
  std::optional<std::vector<std::string>> segments;
};

Target readTarget(std::string_view target) {
  Target read;
  const auto question = target.find('?');
  read.path = target.substr(0, question);
  read.query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  if (read.path.starts_with(kBridgePrefix)) {
    read.kind = Target::Kind::kBridge;
  } else if (read.path == kEventsPath) {
    // The whole path has to match: "/events/" is looked up as a web file instead.
    read.kind = Target::Kind::kEvents;
  } else if (read.path.starts_with(kFilesPrefix)) {
    read.kind = Target::Kind::kFiles;
    read.segments = decodedSegments(read.path.substr(kFilesPrefix.size()));
  } else {
    read.segments = decodedSegments(read.path);
  }
  return read;
}

// The file-system path a /files/ address names, as the page's convertFileSrc wrote it: what a
// capability is computed over.
std::string absolutePath(const std::vector<std::string>& segments) {
  std::string path;
  // The segments {"cache", "a.jpg"} give "/cache/a.jpg": a leading slash, none at the end.
  for (const std::string& segment : segments) path.append("/").append(segment);
  return path;
}

bool holdsToken(const Request& request, const RouteContext& context) {
  auto bearer = bearerToken(request.authorization);
  return bearer && tokensEqual(*bearer, context.token);
}

// The capability is checked against the decoded path, so two spellings of one address
// ("/files/a%20b" and "/files//a%20b") take the same one. It opens that single path and nothing
// beside it.
bool holdsCapability(const Target& target, const RouteContext& context) {
  const auto given = queryParameter(target.query, "cap");
  // A path that could not be decoded, or that names no file at all, has nothing to compute a
  // capability over.
  if (!given || !target.segments || target.segments->empty()) return false;
  return tokensEqual(*given, fileCapability(context.token, absolutePath(*target.segments)));
}

bool readsOnly(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

bool hasBody(const Request& request) {
  // A transfer coding counts as a body even if it turns out empty, as its length is unknown from
  // the head; "Content-Length: 0" does not count.
  return request.transferEncoding || request.contentLength.value_or(0) > 0;
}

// HTTP requires a 405 to list the methods that would work in Allow.
Reply methodNotAllowed(std::string_view allowed, std::string_view message) {
  Reply reply = errorReply(405, "method-not-allowed", message);
  reply.headers.emplace_back("Allow", std::string(allowed));
  return reply;
}

Reply withSecurityHeaders(Reply reply) {
  // Every answer but a file's carries these: built once, and copied into room made once.
  static const Headers kHeaders = [] {
    Headers headers = securityHeaders(false);
    headers.emplace_back("Cache-Control", "no-store");
    return headers;
  }();
  reply.headers.reserve(reply.headers.size() + kHeaders.size());
  reply.headers.insert(reply.headers.end(), kHeaders.begin(), kHeaders.end());
  return reply;
}

Reply jsonReply(unsigned status, const bridge::Json& body) {
  Reply reply;
  reply.status = status;
  reply.contentType = "application/json";
  // Invalid UTF-8 in a plugin's answer is replaced rather than thrown on: the answer still
  // reaches the page.
  reply.body = body.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
  return withSecurityHeaders(std::move(reply));
}

// The folder of `fileRoots` that `segments` lies strictly inside, by any of its names, and
// the rest of the path below it. Component by component, so that "/cache-other" is not taken
// as inside "/cache".
std::optional<std::pair<std::size_t, fs::path>> locate(const std::vector<std::string>& segments,
                                                       const std::vector<ServedRoot>& roots) {
  // The first match wins, in the order of the roots and then of their names. With the name
  // "/cache", the segments {"cache", "a", "b.jpg"} give that root's index and "a/b.jpg".
  for (std::size_t index = 0; index < roots.size(); ++index) {
    for (const fs::path& name : roots[index].names) {
      std::vector<std::string> parts;
      for (const fs::path& part : name.relative_path()) {
        if (!part.empty()) parts.push_back(part.string());
      }
      // At least one segment must be left over, so the folder itself is never located; a name
      // without components, such as "/", matches nothing.
      if (parts.empty() || parts.size() >= segments.size() ||
          !std::equal(parts.begin(), parts.end(), segments.begin()))
        continue;
      fs::path relative;
      // Appending an absolute path would replace what was gathered so far; decodedSegments() lets
      // no slash into a segment, so this can only go deeper.
      for (std::size_t i = parts.size(); i < segments.size(); ++i) relative /= segments[i];
      return std::make_pair(index, std::move(relative));
    }
  }
  return std::nullopt;
}

FileReply fileReply(FileReply::Folder folder, std::size_t rootIndex, fs::path relative,
                    const Request& request) {
  FileReply file;
  file.folder = folder;
  file.rootIndex = rootIndex;
  // Read before the move below, which leaves `relative` without its value.
  file.contentType = contentTypeFor(relative);
  file.relative = std::move(relative);
  // Passed on as text: a range can be worked out only against the file's size, which is not known
  // here.
  file.range = request.range;
  file.headOnly = request.method == "HEAD";
  file.headers = securityHeaders(folder == FileReply::Folder::kWeb);
  // Unlike the no-store of JSON replies, no-cache lets the browser keep a copy but makes it ask
  // again before using it.
  file.headers.emplace_back("Cache-Control", "no-cache");
  return file;
}

Decision routeBridge(const Request& request, std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return errorReply(404, "not-found", "no such plugin method");
  const std::string_view plugin = path.substr(0, slash);
  const std::string_view method = path.substr(slash + 1);
  // Names are compared undecoded, so an escape fails on its "%". A second slash lands in the
  // method and fails as well: "A/b/c" splits into "A" and "b/c".
  auto validName = [](std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  if (!validName(plugin) || !validName(method))
    return errorReply(404, "not-found", "no such plugin method");

  // A call without a body is a call with no options, so plugins are handed an object either way.
  bridge::Json options = bridge::Json::object();
  if (!request.body.empty()) {
    bool tooDeep = false;
    bridge::Json::parser_callback_t depthLimit = [&tooDeep](int depth, bridge::Json::parse_event_t,
                                                            bridge::Json&) {
      // Once set, the flag makes the callback reject everything that follows, so no deeper tree is
      // built; it also tells the check below that the result is incomplete.
      if (depth > kMaxJsonDepth) tooDeep = true;
      return !tooDeep;
    };
    // The last argument turns exceptions off: a syntax error comes back as a discarded value,
    // which is answered with 400 below.
    options = bridge::Json::parse(request.body, depthLimit, false);
    if (tooDeep || options.is_discarded() || !options.is_object())
      return errorReply(400, "bad-request", "the body must be a JSON object");
  }
  return BridgeCall{std::string(plugin), std::string(method), std::move(options)};
}

}  // namespace

std::optional<Reply> checkFraming(const Request& head) {
  if (head.repeatedHost) return errorReply(400, "bad-request", "one Host field only");
  if (head.transferEncoding) {
    // Coding names are case-insensitive, so "Chunked" passes; a list such as "gzip, chunked" does
    // not.
    if (!equalsIgnoringCase(trim(*head.transferEncoding), "chunked"))
      return errorReply(400, "bad-request", "the only transfer coding taken is chunked");
    // With both, two readers could disagree about where the body ends and the next request on the
    // connection begins.
    if (head.contentLength)
      return errorReply(400, "bad-request", "a body has a length or a coding, not both");
  }
  return std::nullopt;
}

std::optional<Reply> checkHostAndOrigin(const Request& head, std::string_view authority) {
  if (!head.host || *head.host != authority)
    return errorReply(403, "forbidden-host", "this server answers only its own address");
  // A missing Origin is let through, since browsers leave it out of many plain GETs and other
  // clients seldom send one. "null" is present and does not match.
  if (head.origin && *head.origin != "http://" + std::string(authority))
    return errorReply(403, "forbidden-origin", "calls are accepted only from the served page");
  return std::nullopt;
}

// HMAC-SHA256 of the path, keyed with the token and written as 64 hex digits, so a link can carry
// access to one file without carrying the token. `path` must have the exact form absolutePath()
// gives, or the digests differ; a new token voids every capability made with the old one.
std::string fileCapability(std::string_view token, std::string_view path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest, &length);
  return base::hexEncode(std::span<const unsigned char>(digest, length));
}

// The page may load its own scripts and media. Everything else gets a policy that loads nothing
// and a sandbox, so an HTML or SVG file opened directly cannot run scripts as the page.
Headers securityHeaders(bool webApp) {
  return {
      {"Content-Security-Policy",
       webApp ? "default-src 'self'; media-src 'self' blob:; object-src 'none'; base-uri 'none'; "
                "frame-ancestors 'none'"
              : "default-src 'none'; frame-ancestors 'none'; sandbox"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
}

Reply errorReply(unsigned status, std::string_view code, std::string_view message) {
  return jsonReply(status, bridge::Json{{"error", {{"code", code}, {"message", message}}}});
}

// No result gives {}, while a result that is JSON null gives {"data":null}, so the page can tell
// them apart.
Reply resolvedReply(const std::optional<bridge::Json>& result) {
  if (!result) return jsonReply(200, bridge::Json::object());
  return jsonReply(200, bridge::Json{{"data", *result}});
}

// `resultText` must already be valid JSON, as it is wrapped without being parsed: "[1,2]" becomes
// {"data":[1,2]}.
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
  return withSecurityHeaders(std::move(reply));
}

// Only for results that refuse the call: whatever is not kUnknownPlugin is answered as an unknown
// method.
Reply refusedDispatchReply(bridge::Bridge::DispatchResult result) {
  if (result == bridge::Bridge::DispatchResult::kUnknownPlugin)
    return errorReply(404, "unknown-plugin", "no such plugin");
  return errorReply(404, "unknown-method", "no such method");
}

std::optional<Reply> admit(const Request& head, const RouteContext& context) {
  if (auto refused = checkFraming(head)) return refused;
  if (auto refused = checkHostAndOrigin(head, context.authority)) return refused;
  const Target target = readTarget(head.target);
  switch (target.kind) {
    case Target::Kind::kBridge:
      // The token is asked for before the method is judged, so a caller without it gets the same
      // 401 whatever it sends.
      if (!holdsToken(head, context))
        return errorReply(401, "unauthorized", "send the token as Authorization: Bearer");
      if (head.method != "POST")
        return methodNotAllowed("POST", "plugin methods are called with POST");
      // Judges a declared length only: a chunked body has none yet, counts as 0 here and passes,
      // so its size has to be watched while it is read.
      if (head.contentLength.value_or(0) > kMaxBodyBytes)
        return errorReply(413, "too-large", "the body is over 16 MiB");
      return std::nullopt;
    case Target::Kind::kEvents:
      // What changed in the library is the library's business: the token, as for a call.
      if (!holdsToken(head, context))
        return errorReply(401, "unauthorized", "send the token as Authorization: Bearer");
      if (head.method != "GET") return methodNotAllowed("GET", "the event stream is read with GET");
      if (hasBody(head)) return errorReply(413, "too-large", "this address takes no body");
      return std::nullopt;
    case Target::Kind::kFiles:
      // Either proof will do. An undecodable path never has a capability, so it gets 401 without
      // the token, and 404 from routeAdmitted() with it.
      if (!holdsToken(head, context) && !holdsCapability(target, context))
        return errorReply(401, "unauthorized", "send the token or the file's capability");
      break;
    case Target::Kind::kWeb:
      // The address of an older version, which put the token where logs and history keep it.
      if (target.path == "/" && queryParameter(target.query, "token"))
        return errorReply(404, "not-found", "open the address the program printed");
      break;
  }
  // Reached by files and web addresses only; the bridge and the event stream have returned above
  // with rules of their own.
  if (!readsOnly(head)) return methodNotAllowed("GET, HEAD", "only GET and HEAD are served here");
  if (hasBody(head)) return errorReply(413, "too-large", "this address takes no body");
  return std::nullopt;
}

Decision route(const Request& request, const RouteContext& context) {
  if (auto refused = admit(request, context)) return std::move(*refused);
  return routeAdmitted(request, context);
}

Decision routeAdmitted(const Request& request, const RouteContext& context) {
  // Repeating the check is possible because admit() never looks at the body, which has arrived by
  // now.
  DD_DCHECK(!admit(request, context).has_value());
  const Target target = readTarget(request.target);
  if (target.kind == Target::Kind::kBridge)
    return routeBridge(request, target.path.substr(kBridgePrefix.size()));
  if (target.kind == Target::Kind::kEvents) return EventStreamRequest{};
  if (!target.segments) return errorReply(404, "not-found", "no such file");
  if (target.kind == Target::Kind::kFiles) {
    auto located = locate(*target.segments, context.fileRoots);
    // The readable check is optional, and is made on the root's first name even if the request
    // used another: with names "/data/cache" and "/cache", a request for "/cache/a.jpg" is checked
    // as "/data/cache/a.jpg". A file outside the roots and one not readable get the same 404.
    if (!located ||
        (context.fileReadable &&
         !context.fileReadable(context.fileRoots[located->first].names.front() / located->second)))
      return errorReply(404, "not-found", "no such file");
    return fileReply(FileReply::Folder::kFiles, located->first, std::move(located->second),
                     request);
  }
  fs::path relative;
  for (const std::string& segment : *target.segments) relative /= segment;
  // Only an address without segments, such as "/", becomes index.html; "/docs/" stays "docs".
  if (relative.empty()) relative = "index.html";
  return fileReply(FileReply::Folder::kWeb, 0, std::move(relative), request);
}

// A header that is missing, malformed or of an unhandled form means the whole file, as HTTP lets a
// server ignore Range; only a well-formed range that holds no byte of the file is unsatisfiable.
// For 1000 bytes, "bytes=200-299" gives first 200 and length 100.
RangeDecision parseRange(std::optional<std::string_view> header, std::uint64_t size) {
  RangeDecision whole;
  if (!header) return whole;
  std::string_view value = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return whole;
  value = trim(value.substr(kUnit.size()));
  // Several ranges would need a multipart answer; the whole file is sent instead.
  if (value.find(',') != std::string_view::npos) return whole;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return whole;
  // Takes digits and nothing else: a sign, trailing text or a number too large for 64 bits makes
  // it fail.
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
    // Of 1000 bytes, "-200" starts at 800, and "-5000" starts at 0 rather than wrapping below it.
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!number(firstText, first)) return whole;
    if (lastText.empty()) {
      // An empty file has no last byte, and size - 1 would wrap to the largest number; the 0 is
      // never used, since first >= size then holds below.
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!number(lastText, last)) return whole;
      // Must come before the clamp. "5-2" is malformed and gets the whole file, but "2000-3000" of
      // 1000 bytes is well formed and has to reach the unsatisfiable case, although clamping sets
      // its last to 999.
      if (last < first) return whole;
      last = std::min(last, size == 0 ? 0 : size - 1);
    }
    if (first >= size) return unsatisfiable;
  }
  // Both ends are inclusive, hence the + 1: "0-0" is one byte.
  return {RangeDecision::Kind::kPartial, first, last - first + 1};
}

std::string contentTypeFor(const fs::path& path) {
  // Only the last extension counts, in any case: "a.tar.JPG" is looked up as ".jpg".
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
  // Answers carry nosniff, so browsers go by this type alone; an unknown file is plain bytes
  // rather than a guess.
  return "application/octet-stream";
}

// Decodes once and gives nothing for a broken escape. The result may hold any byte, slash and NUL
// included, so callers check it after decoding; "+" stays a plus.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%41" has size 3 and passes with i = 0, while "%4" is cut short.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = base::hexDigitValue(text[i + 1]);
    const int low = base::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return decoded;
}

}  // namespace dd::server
