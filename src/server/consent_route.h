// What the consent listener does with one request, decided without any socket. The consent
// pages (the access prompt, the album picker, the access settings) and the small API behind
// them live on a listener of their own, with their own port and token, so that the web app,
// another origin, can neither read, frame nor drive them.
//
//   GET  /, /consent.js, /consent.css   the page (no token: it holds none; it reads its token
//                                       from the address's fragment)
//   GET  /state                         {"status", "pending", "albums", "folder"}
//   POST /answer                        {"access", "albums"}: answers the open question, or
//                                       changes the settings when none is open
//
// The API takes the token only as "Authorization: Bearer"; no route sets a cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dd::server {

// Bodies above this are refused before they are read: an answer is a few album titles.
inline constexpr std::uint64_t kMaxConsentBodyBytes = 64 * 1024;

struct ConsentAlbum {
  std::string title;
  std::int64_t count = 0;
  bool selected = false;
};

struct ConsentState {
  std::string status;                  // "prompt", "granted", "limited", "denied", "restricted"
  std::optional<std::string> pending;  // "prompt", "picker"
  std::vector<ConsentAlbum> albums;
  std::string folder;
};

struct ConsentChoice {
  std::string access;  // "granted", "limited", "denied"
  // With "limited" only; absent keeps the albums chosen now.
  std::optional<std::vector<std::string>> albums;
};

// The request line and headers, all a decision before the body needs.
struct ConsentHead {
  std::string method;
  std::string target;
  std::vector<std::string> hosts;  // every Host header given
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> transferEncoding;
  std::optional<std::uint64_t> contentLength;
};

struct ConsentContext {
  std::string token;
  std::string authority;  // "127.0.0.1:PORT"
  std::string origin() const { return "http://" + authority; }
};

struct ConsentReply {
  unsigned status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

// One of the page's files, by name inside the pages folder.
struct ConsentFile {
  std::string name;
  std::string contentType;
};
struct StateRequest {};
struct AnswerRequest {
  ConsentChoice choice;
};

using ConsentDecision = std::variant<ConsentReply, ConsentFile, StateRequest, AnswerRequest>;

// The refusal of a request whose head alone rules it out (address, origin, token, method,
// size, framing of the body); nothing when its body may be read.
std::optional<ConsentReply> refuseConsentHead(const ConsentHead& head,
                                              const ConsentContext& context);

// The decision for a request that refuseConsentHead() let through.
ConsentDecision routeConsent(const ConsentHead& head, const std::string& body,
                             const ConsentContext& context);

// 200 with the state, as GET /state and POST /answer answer.
ConsentReply consentStateReply(const ConsentState& state);
// {"error": {"code", "message"}} with `status`.
ConsentReply consentErrorReply(unsigned status, std::string_view code, std::string_view message);
// A file's contents as the page's answer.
ConsentReply consentFileReply(const ConsentFile& file, std::string contents);

}  // namespace dd::server
