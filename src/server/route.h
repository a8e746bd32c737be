// What the bridge's HTTP server does with one request, decided without any socket: the server
// feeds each request head through admit() before it reads a byte of the body, then the whole
// request through route(), and carries out the decision. Everything that keeps other programs
// and pages on this machine out of the bridge (token, capability, Host, Origin, framing, paths,
// headers) is here; the checks are free functions so that another listener can apply the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/plugin_call.h"
#include "server/http_guard.h"

namespace dd::server {

// Bodies above this are refused (413) before they are read.
inline constexpr std::uint64_t kMaxBodyBytes = 16u * 1024 * 1024;

// The parts of a request the decision depends on. Absent headers are nullopt.
struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  std::optional<std::string> host;
  // More than one Host field: which one a proxy in front would believe is anyone's guess.
  bool repeatedHost = false;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> transferEncoding;
  std::optional<std::uint64_t> contentLength;
  std::optional<std::string> range;
  std::string body;  // empty while only the head has been read
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A folder whose files a route may serve, by every name a path in a request may give it.
struct ServedRoot {
  // Lexically normal absolute paths: the one configured and the real one found at start.
  std::vector<std::filesystem::path> names;
};

struct RouteContext {
  std::string token;
  // "127.0.0.1:8741" or "[::1]:8741": the only Host a request may name. A page from another
  // name that resolves here (DNS rebinding) sends its own name and is refused.
  std::string authority;
  // The caches /files/ serves to the holder of the token or of a file's capability. (The web
  // app's files go to anyone who names our Host: they are no secret.)
  std::vector<ServedRoot> fileRoots;
  // Whether the cached file (its root's first name joined with its path inside the root) may be
  // read now, asked on the routing thread before each /files/ answer: a picture cached while
  // the library was open to us must not outlive the person's "Don't allow", nor a limit to
  // other albums. A refused file is answered as a missing one. Absent, the caches are always
  // read.
  std::function<bool(const std::filesystem::path& file)> fileReadable;

  std::string origin() const { return "http://" + authority; }
};

struct Reply {
  unsigned status = 200;
  std::string contentType;
  Headers headers;  // besides Content-Type
  std::string body;
};

// A plugin call to dispatch; its answer becomes a reply through resolvedReply().
struct BridgeCall {
  std::string plugin;
  std::string method;
  bridge::Json options;
};

// A file to open beneath a served folder and stream. `relative` has one or more plain
// segments (no ".", "..", empty segment, separator or NUL); the folder's descriptor, not its
// path, is what it is opened beneath.
struct FileReply {
  enum class Folder { kWeb, kFiles };
  Folder folder = Folder::kWeb;
  std::size_t rootIndex = 0;  // into RouteContext::fileRoots for kFiles
  std::filesystem::path relative;
  std::string contentType;
  std::optional<std::string> range;
  bool headOnly = false;  // HEAD: the answer's head without its body
  Headers headers;
};

// GET /events: the library's changes as an event stream, to the holder of the token.
struct EventStreamRequest {};

using Decision = std::variant<Reply, BridgeCall, FileReply, EventStreamRequest>;

// The refusal of a request by its head alone (malformed framing, Host, Origin, credential,
// declared size, method), or nothing when its body may be read and route() decide.
std::optional<Reply> admit(const Request& head, const RouteContext& context);

// The whole decision; admit()'s refusals included.
Decision route(const Request& request, const RouteContext& context);
// route() for a request whose head admit() has let through already, as a server that judges
// every head before it reads the body has done: the checks, a constant-time token comparison
// among them, are not made twice on every call. Debug builds check the admission.
Decision routeAdmitted(const Request& request, const RouteContext& context);

// The checks admit() is made of, for other listeners on this machine.
// 400 for two Host fields, a transfer coding other than "chunked", or both a coding and a
// length: requests whose body length two readers might see differently.
std::optional<Reply> checkFraming(const Request& head);
// 403 unless Host names `authority` exactly and Origin, when sent, is "http://" + authority.
std::optional<Reply> checkHostAndOrigin(const Request& head, std::string_view authority);

// The capability that lets a page load one file without the token in a header (an <img> or a
// <video> cannot send one): the lower-case hex HMAC-SHA256 of `path` keyed with the token.
std::string fileCapability(std::string_view token, std::string_view path);

// Headers every answer carries: no framing by any page, no Referer, no type sniffing.
// `webApp` answers (the app's own files) may load what comes from this origin; anything else
// may load nothing.
Headers securityHeaders(bool webApp);

// {"error": {"code", "message"}} with `status`, not to be stored.
Reply errorReply(unsigned status, std::string_view code, std::string_view message);
// 200 {"data": result}, or 200 {} for an answer without data.
Reply resolvedReply(const std::optional<bridge::Json>& result);
// The same for a result map already written as JSON text; the text becomes the body in place.
Reply resolvedTextReply(std::optional<std::string> resultText);
// The 404 of a call the bridge did not dispatch.
Reply refusedDispatchReply(bridge::Bridge::DispatchResult result);

// What a Range header asks of a file of `size` bytes. A header we do not take (several
// ranges, another unit, bad syntax) is ignored and the whole file is sent, as HTTP allows.
struct RangeDecision {
  enum class Kind { kWhole, kPartial, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;  // kPartial only
};
RangeDecision parseRange(std::optional<std::string_view> header, std::uint64_t size);

// The media type of a served file, by its extension (any case).
std::string contentTypeFor(const std::filesystem::path& path);

// "%xx" escapes decoded; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace dd::server
