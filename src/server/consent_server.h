// The consent pages over HTTP/1.1 on a loopback address, on a port and with a token of their
// own: server/http_server.h handles the connections, server/consent_route.h decides each
// request. The backend's answers come back from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/consent_route.h"
#include "server/http_server.h"

namespace dd::server {

// At most this many connections are open; a new one closes the longest idle one first. One
// person's browser needs a handful.
inline constexpr std::size_t kMaxConsentConnections = 32;
// A request's head must arrive within this after the connection opens or its first byte
// came; an idle keep-alive connection is closed after it too.
inline constexpr std::chrono::seconds kConsentHeaderTimeout{5};
// The body of a request whose head was accepted must arrive within this.
inline constexpr std::chrono::seconds kConsentBodyTimeout{10};

// Where the consent pages' answers come from (the photo library's questions about access).
class ConsentBackend {
 public:
  ConsentBackend() = default;
  ConsentBackend(const ConsentBackend&) = delete;
  ConsentBackend& operator=(const ConsentBackend&) = delete;
  virtual ~ConsentBackend() = default;

  // Calls `done` once with the current state, later, on any thread.
  virtual void state(std::function<void(ConsentState)> done) = 0;
  // Answers the open question, or changes the settings when none is open; calls `done` once,
  // later, on any thread, with the state afterwards, or nothing when the answer is refused
  // (a level given to the album picker, a change to a restricted library).
  virtual void answer(ConsentChoice choice,
                      std::function<void(std::optional<ConsentState>)> done) = 0;
};

// The limits above, with the connection code's for the rest.
HttpLimits consentLimits();

struct ConsentServerSettings {
  // A loopback address literal ("127.0.0.1", "::1"); anything else is refused by listen().
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  // The folder of the page's files (index.html, consent.js, consent.css).
  std::filesystem::path pagesRoot;
  HttpLimits limits = consentLimits();
};

class ConsentServer {
 public:
  // Binds and listens at once with a new token; requests wait in the backlog until serve().
  // Nothing and a reason on failure.
  static std::unique_ptr<ConsentServer> listen(const ConsentServerSettings& settings,
                                               std::string& error);

  ConsentServer(const ConsentServer&) = delete;
  ConsentServer& operator=(const ConsentServer&) = delete;
  // Stops serving, then the I/O thread. Backend answers still to come are dropped.
  ~ConsentServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // The page's address, its token in the fragment, which never reaches a server or a log.
  std::string launchUrl() const;
  const std::string& token() const;

  // Starts accepting connections and answering them from `backend`. Once.
  void serve(std::shared_ptr<ConsentBackend> backend);
  // Closes the listening socket and every connection and lets go of the backend; returns
  // once the I/O thread has done so. Idempotent.
  void stopServing();

 private:
  struct State;
  explicit ConsentServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dd::server
