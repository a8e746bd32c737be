// HTTP/1.1 on a loopback address for a handler that decides what each request gets: one I/O
// thread does all socket work and calls the handler in the order requests arrive; answers
// come back from any thread. The server reads a request's head first and asks the handler
// whether to go on before it reads a byte of the body, keeps a bounded number of connections
// open (closing the longest-idle ones first to make room), and gives every wait a deadline, so
// that idle, slow or oversized clients cannot keep a real call from being answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/unique_fd.h"
#include "server/route.h"
#include "server/served_folder.h"

namespace dd::server {

// Connections open at once. A new one beyond it closes the one idle longest, then the
// slowest to send its head, then the one whose answer the client has left unread longest
// (kWriteStall at least); when there is none of these, accepting waits.
inline constexpr std::size_t kMaxConnections = 256;
// A request line and header fields together; more is a 431.
inline constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
// From a new connection, or from a request's first byte, until its head is complete.
inline constexpr std::chrono::seconds kHeaderTimeout{5};
// How long a keep-alive connection may wait for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{15};
// From an admitted head until its body is complete.
inline constexpr std::chrono::seconds kBodyTimeout{30};
// How long a refused body may go on arriving after the refusal has been sent.
inline constexpr std::chrono::seconds kDrainTimeout{5};
// How long an answer being sent may go without the client taking a byte of it: a client that
// stops reading would otherwise hold its connection for good.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// How long a write may go without progress before its connection may be closed to make room:
// one just begun, or moving, is a call being answered.
inline constexpr std::chrono::seconds kWriteStall{1};
// Request bodies held at once, across connections, from an admitted head until the answer:
// each is kept whole in memory, so many large ones at once could exhaust it.
inline constexpr std::uint64_t kBodyBudget = 256ull * 1024 * 1024;
// Bodies this small are not counted against it, so that a full budget never refuses an
// ordinary call: the connection limit bounds what they hold together.
inline constexpr std::uint64_t kUncountedBodyBytes = 64 * 1024;
// How long a streamed answer may stay quiet before its heartbeat is sent: proxies, browsers and
// the page itself take a connection silent for long for a dead one.
inline constexpr std::chrono::seconds kStreamHeartbeat{15};
// What a streamed answer may have waiting for a client slower than its producer; more closes
// the stream (the client reconnects and starts afresh).
inline constexpr std::size_t kMaxStreamBacklog = 256 * 1024;

// What one listener allows; the defaults are the bridge's, and a listener that expects less
// (one person's page, small answers) may say so.
struct HttpLimits {
  std::size_t maxConnections = kMaxConnections;
  std::uint32_t maxHeaderBytes = kMaxHeaderBytes;
  std::uint64_t maxBodyBytes = kMaxBodyBytes;
  std::chrono::seconds headerTimeout = kHeaderTimeout;
  std::chrono::seconds idleTimeout = kIdleTimeout;
  std::chrono::seconds bodyTimeout = kBodyTimeout;
  std::chrono::seconds drainTimeout = kDrainTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  std::chrono::milliseconds writeStall = kWriteStall;
  // A body that would take the total past it is refused (503) without being read; one of
  // unknown length counts as maxBodyBytes.
  std::uint64_t bodyBudget = kBodyBudget;
  std::uint64_t uncountedBodyBytes = kUncountedBodyBytes;
  std::chrono::milliseconds streamHeartbeat = kStreamHeartbeat;
  std::size_t maxStreamBacklog = kMaxStreamBacklog;
};

// An open regular file to send, whole or one byte range of it.
struct FileAnswer {
  base::unique_fd file;
  std::string contentType;
  std::optional<std::string> range;
  bool headOnly = false;
  Headers headers;
};

// The open body of a streamed answer, as its producer holds it.
class StreamWriter {
 public:
  StreamWriter() = default;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  virtual ~StreamWriter() = default;
  // Sends `text` after everything written before; dropped once the stream has ended. Any
  // thread, as long as the stream's lease is held (StreamAnswer::lease): the text goes over to
  // the I/O thread.
  virtual void write(std::string text) = 0;
};

// An answer whose body goes on for as long as the client stays (an event stream): the head,
// then whatever the writer is given, until the client goes or the server stops. The connection
// takes no further request. A quiet stream holds its slot without counting as a stalled
// writer; one whose client stops taking its bytes is closed after the write timeout, or once
// its backlog passes HttpLimits::maxStreamBacklog.
struct StreamAnswer {
  std::string contentType;
  Headers headers;
  // Called once, on the I/O thread, when the head is on its way, with the body's writer. Not
  // called when the connection closed first.
  std::function<void(std::shared_ptr<StreamWriter>)> opened;
  // Sent whenever the stream has been quiet for HttpLimits::streamHeartbeat; empty, never.
  std::string heartbeat;
  // Let go of once the stream has ended (or never began), on the thread that ends it: what a
  // producer counts its streams by, and the end of its writer's use.
  std::shared_ptr<void> lease;
};

using Answer = std::variant<Reply, FileAnswer, StreamAnswer>;
// Called exactly once per request, from any thread.
using Respond = std::function<void(Answer)>;

// What a server serves. Every call comes on the I/O thread.
class HttpHandler {
 public:
  // A request the server refuses itself instead of handing it to handle().
  enum class Refusal { kMalformed, kHeadTooLarge, kBodyTooLarge, kBodiesOverBudget };

  virtual ~HttpHandler() = default;
  // The request's head (its body still empty): a refusal to send instead of reading the
  // body, or nothing to read it.
  virtual std::optional<Reply> admit(const Request& head) = 0;
  // A whole request whose head admit() let through: only such requests reach it, so it need
  // not judge the head again.
  virtual void handle(Request request, Respond respond) = 0;
  // The answer to a refusal of the server's own, so that it carries the listener's headers
  // and words; by default the bridge's (400, 431, 413, 503).
  virtual Reply refusal(Refusal why);
};

class HttpServer {
 public:
  // Binds and listens at once, so that a taken port is reported here; connections wait in
  // the backlog until serve(). Nothing and a reason on failure (a host that is not a
  // loopback address literal included).
  static std::unique_ptr<HttpServer> listen(const std::string& host, std::uint16_t port,
                                            std::string& error, HttpLimits limits = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops serving, then the I/O thread.
  ~HttpServer();

  std::uint16_t port() const;
  // "127.0.0.1:8741" or "[::1]:8741": what a request's Host must say.
  const std::string& authority() const;

  // Starts accepting connections for `handler`. Once.
  void serve(std::shared_ptr<HttpHandler> handler);

  // Closes the listening socket and every connection, and returns the handler on the calling
  // thread (so that what it owns is not destroyed on the I/O thread, which answers still
  // running may need). Answers that come later go nowhere. Idempotent.
  std::shared_ptr<HttpHandler> stopServing();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dd::server
