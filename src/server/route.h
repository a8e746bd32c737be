// What the bridge's HTTP server does with one request, decided without any socket: the server
// feeds each parsed request through route() and carries out the decision. Everything that
// keeps other programs on this machine out of the bridge (token, Host, Origin, paths) is here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/plugin_call.h"

namespace dd::server {

// Bodies above this are refused (413) before they are read in full.
inline constexpr std::uint64_t kMaxBodyBytes = 16u * 1024 * 1024;

// The parts of a request the decision depends on. Absent headers are nullopt.
struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  std::optional<std::string> range;
  std::string body;
};

struct RouteContext {
  std::string token;
  // "127.0.0.1:8741" or "[::1]:8741": the only Host a request may name. A page from another
  // name that resolves here (DNS rebinding) sends its own name and is refused.
  std::string authority;
  // Canonical folders (no symlinks): the web app's files, and the caches /files/ may serve.
  std::filesystem::path webRoot;
  std::vector<std::filesystem::path> fileRoots;

  std::string origin() const { return "http://" + authority; }
  // Cookies are shared by every port of a host; the port in the name keeps two instances
  // (or another local server) from overwriting each other's.
  std::string cookieName() const;
};

struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

// A plugin call to dispatch; its answer becomes a reply through resolvedReply().
struct BridgeCall {
  std::string plugin;
  std::string method;
  bridge::Json options;
};

// A file to stream; `path` is canonical and inside one of the allowed folders.
struct FileReply {
  std::filesystem::path path;
  std::string contentType;
  std::optional<std::string> range;
};

using Decision = std::variant<Reply, BridgeCall, FileReply>;

Decision route(const Request& request, const RouteContext& context);

// {"error": {"code", "message"}} with `status`.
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

// The canonical form of `candidate` when it is a regular file inside one of the canonical
// `roots` once every symlink is resolved; nothing otherwise (missing files included).
std::optional<std::filesystem::path> containedFile(const std::filesystem::path& candidate,
                                                   const std::vector<std::filesystem::path>& roots);

// "%xx" escapes decoded; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace dd::server
