/*
 * Decides consent requests from their data alone, with no I/O and no state kept between calls.
 * refuseConsentHead() checks the head: address, origin, framing, token, method, then declared
 * size. routeConsent() repeats that check and maps the path to a state request, a parsed answer, a
 * page file or a 404. The remaining functions build the replies, all with the headers of
 * listenerHeaders().
 */
#include "server/consent_route.h"

#include <algorithm>

#include "bridge/plugin_call.h"
#include "server/http_guard.h"

namespace dd::server {
namespace {

using bridge::Json;

struct PageFile {
  std::string_view path;
  std::string_view name;
  std::string_view contentType;
};

// The page is these files and nothing else: no path from a request ever reaches the disk.
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/consent.js", "consent.js", "text/javascript; charset=utf-8"},
    {"/consent.css", "consent.css", "text/css; charset=utf-8"},
};

// The paths that need the token. A new API path must be added here too, or it is checked as a
// page: no token asked, and only GET and HEAD let through.
bool isApi(std::string_view path) { return path == "/state" || path == "/answer"; }

// "/state?x=1" gives "/state"; without a "?" find() returns npos and the whole target remains. The
// result is a view, so the target must outlive it.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

ConsentReply jsonReply(unsigned status, const Json& body) {
  ConsentReply reply;
  reply.status = status;
  reply.contentType = "application/json";
  reply.headers = listenerHeaders(false);
  // With the replace handler, bytes that are not valid UTF-8, in an album title for instance,
  // become U+FFFD; the default handler would throw.
  reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return reply;
}

// Reads the body of POST /answer strictly: a wrong type or an unknown access value gives nothing,
// which the caller answers with 400. Unknown keys are ignored.
std::optional<ConsentChoice> parseChoice(const std::string& body) {
  // The false turns exceptions off: malformed text yields a discarded value, which is not an
  // object and fails the next test.
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto access = parsed.find("access");
  if (access == parsed.end() || !access->is_string()) return std::nullopt;
  ConsentChoice choice;
  choice.access = access->get<std::string>();
  if (choice.access != "granted" && choice.access != "limited" && choice.access != "denied")
    return std::nullopt;
  const auto albums = parsed.find("albums");
  // Missing or null albums leave choice.albums absent, which keeps the current choice, while []
  // gives a present, empty list. A list sent with "granted" or "denied" is refused, even an empty
  // one.
  if (albums != parsed.end() && !albums->is_null()) {
    if (choice.access != "limited" || !albums->is_array()) return std::nullopt;
    std::vector<std::string> titles;
    for (const Json& title : *albums) {
      if (!title.is_string()) return std::nullopt;
      const std::string text = title.get<std::string>();
      // Repeated titles are dropped and the first position kept: ["A", "B", "A"] becomes ["A",
      // "B"].
      if (std::find(titles.begin(), titles.end(), text) == titles.end()) titles.push_back(text);
    }
    choice.albums = std::move(titles);
  }
  return choice;
}

}  // namespace

ConsentReply consentErrorReply(unsigned status, std::string_view code, std::string_view message) {
  return jsonReply(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

ConsentReply consentStateReply(const ConsentState& state) {
  // Starts as an array so that no albums are sent as []; a default Json would be sent as null.
  Json albums = Json::array();
  for (const ConsentAlbum& album : state.albums) {
    albums.push_back(
        {{"title", album.title}, {"count", album.count}, {"selected", album.selected}});
  }
  return jsonReply(200, Json{{"status", state.status},
                             {"pending", state.pending ? Json(*state.pending) : Json(nullptr)},
                             {"albums", std::move(albums)},
                             {"folder", state.folder}});
}

ConsentReply consentFileReply(const ConsentFile& file, std::string contents) {
  ConsentReply reply;
  reply.contentType = file.contentType;
  reply.headers = listenerHeaders(true);
  reply.body = std::move(contents);
  return reply;
}

std::optional<ConsentReply> refuseConsentHead(const ConsentHead& head,
                                              const ConsentContext& context) {
  // Counted before any comparison, so a doubled Host is refused even when both values are right.
  if (head.hosts.size() > 1) return consentErrorReply(400, "bad-request", "one Host header");
  if (!hostAllowed(head.hosts, context.authority))
    return consentErrorReply(403, "forbidden-host", "this server answers only its own address");
  if (!originAllowed(head.origin, context.origin()))
    return consentErrorReply(403, "forbidden-origin", "calls are accepted only from this page");
  if (head.transferEncoding && *head.transferEncoding != "chunked")
    return consentErrorReply(400, "bad-request", "only the chunked transfer coding is taken");
  const std::string_view path = pathOf(head.target);
  if (isApi(path)) {
    // The token comes before the method: a POST to /state without it gets 401, and 405 only with
    // it.
    if (!bearerMatches(head.authorization, context.token))
      return consentErrorReply(401, "unauthorized", "open the address the program printed");
    const bool post = path == "/answer";
    // /answer takes POST alone; /state takes GET and HEAD. For HEAD /state the bracket is true and
    // its negation lets the request pass; for HEAD /answer it is false, giving 405.
    if (head.method != (post ? "POST" : "GET") && !(!post && head.method == "HEAD"))
      return consentErrorReply(405, "method-not-allowed",
                               post ? "answers are sent with POST" : "the state is read with GET");
  } else if (head.method != "GET" && head.method != "HEAD") {
    // Unknown paths pass through here as well: POST /other gets 405, while GET /other goes on to
    // the 404 in routeConsent().
    return consentErrorReply(405, "method-not-allowed", "only GET is served here");
  }
  // Exactly 65536 bytes pass and 65537 do not. A chunked body declares no length, so this test
  // cannot judge it.
  if (head.contentLength && *head.contentLength > kMaxConsentBodyBytes)
    return consentErrorReply(413, "too-large", "the body is over 64 KiB");
  return std::nullopt;
}

ConsentDecision routeConsent(const ConsentHead& head, const std::string& body,
                             const ConsentContext& context) {
  // Checking the head again keeps this function from acting on a request that refuseConsentHead()
  // would turn away, whoever calls it.
  if (auto refusal = refuseConsentHead(head, context)) return *refusal;
  const std::string_view path = pathOf(head.target);
  if (path == "/state") return StateRequest{};
  if (path == "/answer") {
    std::optional<ConsentChoice> choice = parseChoice(body);
    if (!choice)
      return consentErrorReply(400, "bad-request",
                               "send {\"access\": \"granted\" | \"limited\" | \"denied\", "
                               "\"albums\": [titles] with \"limited\"}");
    return AnswerRequest{std::move(*choice)};
  }
  // Paths must match a table entry exactly; what goes on is the table's own file name, not text
  // from the request.
  for (const PageFile& file : kPageFiles) {
    if (path == file.path)
      return ConsentFile{std::string(file.name), std::string(file.contentType)};
  }
  return consentErrorReply(404, "not-found", "no such page");
}

}  // namespace dd::server
