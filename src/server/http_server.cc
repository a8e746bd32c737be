#include "server/http_server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <future>
#include <limits>
#include <list>

#include "dispatch/thread.h"

namespace dd::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Out of descriptors: accepting again at once would spin; the ones in use free up soon.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// What one read takes from a socket while waiting for a request to begin.
constexpr std::size_t kReadChunk = 4096;
// What one read takes while throwing a refused body away.
constexpr std::size_t kDrainChunk = 16 * 1024;
// The most one read takes while a request is incomplete.
constexpr std::size_t kParseChunk = 64 * 1024;

// A file as Beast's file body sees it, limited to one byte range: the body writer sends
// size() bytes from the current position.
class SliceFile {
 public:
  using native_handle_type = beast::file_posix::native_handle_type;

  bool is_open() const { return file_.is_open(); }
  void close(error_code& ec) { file_.close(ec); }
  void open(char const* path, beast::file_mode mode, error_code& ec) { file_.open(path, mode, ec); }
  std::uint64_t size(error_code& ec) const {
    if (length_) {
      ec = {};
      return *length_;
    }
    return file_.size(ec);
  }
  std::uint64_t pos(error_code& ec) const { return file_.pos(ec); }
  void seek(std::uint64_t offset, error_code& ec) { file_.seek(offset, ec); }
  std::size_t read(void* buffer, std::size_t n, error_code& ec) const {
    return file_.read(buffer, n, ec);
  }
  std::size_t write(void const* buffer, std::size_t n, error_code& ec) {
    return file_.write(buffer, n, ec);
  }

  void adopt(base::unique_fd fd) { file_.native_handle(fd.release()); }
  void limitTo(std::uint64_t first, std::uint64_t length, error_code& ec) {
    file_.seek(first, ec);
    if (!ec) length_ = length;
  }

 private:
  beast::file_posix file_;
  std::optional<std::uint64_t> length_;
};

using SliceBody = http::basic_file_body<SliceFile>;
using RequestParser = http::request_parser<http::string_body>;

std::optional<std::string> field(const http::request<http::string_body>& message,
                                 http::field name) {
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string(it->value());
}

Request headOf(const RequestParser& parser) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.host = field(message, http::field::host);
  request.repeatedHost = message.count(http::field::host) > 1;
  request.origin = field(message, http::field::origin);
  request.authorization = field(message, http::field::authorization);
  request.transferEncoding = field(message, http::field::transfer_encoding);
  if (auto length = field(message, http::field::content_length)) {
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), value);
    // Beast has refused a malformed length already; an unreadable one counts as too large.
    request.contentLength = error == std::errc() ? value : UINT64_MAX;
  }
  request.range = field(message, http::field::range);
  return request;
}

}  // namespace

Reply HttpHandler::refusal(Refusal why) {
  switch (why) {
    case Refusal::kHeadTooLarge:
      return errorReply(431, "header-too-large", "the request head is too large");
    case Refusal::kBodyTooLarge:
      return errorReply(413, "too-large", "the body is over 16 MiB");
    case Refusal::kBodiesOverBudget: {
      Reply reply = errorReply(503, "busy", "too many large requests at once; try again");
      reply.headers.emplace_back("Retry-After", "1");
      return reply;
    }
    case Refusal::kMalformed:
      break;
  }
  return errorReply(400, "bad-request", "malformed request");
}

class Session;

struct HttpServer::State {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  // While accepting waits: when the writer that has gone longest without progress would
  // count as stalled.
  asio::steady_timer stallCheck{io};
  std::uint16_t port = 0;
  std::string authority;
  HttpLimits limits;
  // Touched on the I/O thread only.
  std::shared_ptr<HttpHandler> handler;
  bool stopped = false;
  bool accepting = false;
  // Full of calls in flight: accepting waits until one of them is done.
  bool paused = false;
  // What the sessions' admitted bodies hold together (HttpLimits::bodyBudget).
  std::uint64_t bodyBytes = 0;
  // The connection accepted when no room could be made; it is served first when there is.
  std::optional<tcp::socket> waiting;
  std::list<std::shared_ptr<Session>> sessions;
  // The I/O thread: runs `io` until the destructor stops it.
  dispatch::Thread thread;

  void accept();
  // The connection that matters least, to close to make room; none when all are busy.
  Session* leastNeeded() const;
  // A connection became closable or went: accept again if that was waited for.
  void roomMade();
  // Serves `socket`, closing the least needed connection when full; false (and the socket
  // kept waiting) when there is none to close.
  bool place(tcp::socket& socket);
  void closed(std::list<std::shared_ptr<Session>>::iterator where);
  // Accepting waits for room; it is looked for again once a writer may have stalled.
  void pause();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // What a connection is doing, in the order in which one is closed to make room. A stream
  // is never closed to make room: its client would only come back for it at once; its
  // producer bounds how many there are.
  enum class Phase { kIdle, kDraining, kReadingHead, kWriting, kReadingBody, kBusy, kStreaming };

  Session(tcp::socket socket, HttpServer::State& state)
      : stream_(std::move(socket)), state_(state), heartbeat_(stream_.get_executor()) {}

  void start(std::list<std::shared_ptr<Session>>::iterator where) {
    where_ = where;
    // The first head must be complete this soon after the connection is accepted.
    stream_.expires_after(state_.limits.headerTimeout);
    awaitRequest(true);
  }

  Phase phase() const { return phase_; }
  Clock::time_point since() const { return since_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    releaseBody();
    heartbeat_.cancel();
    // The producer stops writing to this stream before the session goes.
    streamed_.reset();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    state_.closed(where_);
  }

 private:
  void enter(Phase phase) {
    phase_ = phase;
    since_ = Clock::now();
    if (closable()) state_.roomMade();
  }

 public:
  // A connection whose answer has gone unread for a while is closable too: a client that
  // leaves it so must not hold a slot.
  bool closable() const {
    if (phase_ == Phase::kWriting) return stalled();
    return phase_ < Phase::kReadingBody;
  }
  bool stalled() const {
    return phase_ == Phase::kWriting && Clock::now() - since_ >= state_.limits.writeStall;
  }

 private:
  // Waits for the first byte of the next request; the deadline is the idle one, or on a new
  // connection the header deadline already set.
  void awaitRequest(bool first) {
    enter(Phase::kIdle);
    if (closed_) return;  // closed to make room for a waiting connection
    headRequest_ = false;
    if (buffer_.size() > 0) {
      // The client has sent the next request already (pipelining).
      stream_.expires_after(state_.limits.headerTimeout);
      readHead();
      return;
    }
    if (!first) stream_.expires_after(state_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this(), first](error_code ec, std::size_t n) {
                              if (ec || self->closed_) return self->close();
                              self->buffer_.commit(n);
                              if (!first)
                                self->stream_.expires_after(self->state_.limits.headerTimeout);
                              self->readHead();
                            });
  }

  void readHead() {
    enter(Phase::kReadingHead);
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(state_.limits.maxHeaderBytes);
    // The declared length is judged once the credential is: see onHead(). (No limit at all,
    // boost::none, is taken by this Beast for a limit of nothing.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Stops after the head, leaving any body in the buffer.
    parser_->eager(false);
    continueHead();
  }

  // The head is parsed from the buffer in place and read further only when incomplete: a
  // request that came in one segment costs no more trips through the I/O queue than the read.
  void continueHead() {
    const error_code ec = parseBuffered([this] { return parser_->is_header_done(); });
    if (ec == http::error::need_more) return readMore([](Session& self) { self.continueHead(); });
    onHead(ec);
  }

  // Feeds the buffered bytes to the parser until `done()`; need_more when they run out first,
  // or the parser's error.
  template <typename Done>
  error_code parseBuffered(Done done) {
    error_code ec;
    while (!done()) {
      if (buffer_.size() == 0) return http::error::need_more;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec) return ec;
    }
    return ec;
  }

  // Reads what the socket has into the buffer, then `next(*this)`. A connection that ends or
  // fails mid-request (a timeout included) is closed: there is no request to answer.
  template <typename Next>
  void readMore(Next next) {
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kParseChunk)),
                            [self = shared_from_this(), next](error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              next(*self);
                            });
  }

  // Whether a failed read was a request we could not parse (which gets an answer) rather than
  // a connection that went away or timed out.
  static bool malformed(error_code ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void refuseMalformed(error_code ec) {
    refuse(ec == http::error::header_limit ? HttpHandler::Refusal::kHeadTooLarge
                                           : HttpHandler::Refusal::kMalformed);
  }

  void refuse(HttpHandler::Refusal why) {
    if (!state_.handler) return close();
    keepAlive_ = false;
    lingerAfterReply_ = true;
    send(state_.handler->refusal(why));
  }

  void onHead(error_code ec) {
    if (closed_) return;
    if (ec) {
      if (malformed(ec)) return refuseMalformed(ec);
      return close();
    }
    if (state_.stopped || !state_.handler) return close();
    const auto& message = parser_->get();
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    headRequest_ = message.method() == http::verb::head;
    request_ = headOf(*parser_);
    if (std::optional<Reply> refused = state_.handler->admit(request_)) {
      // Nothing more is read from a request refused by its head; a body it declared is
      // thrown away as it arrives, without being kept.
      keepAlive_ = false;
      lingerAfterReply_ = !parser_->is_done();
      return send(std::move(*refused));
    }
    if (parser_->is_done()) return process();
    // The body is counted from now until its answer, as the parser keeps it whole; one of
    // unknown length is counted at the most it may grow to.
    const std::uint64_t length = std::min(
        request_.contentLength.value_or(state_.limits.maxBodyBytes), state_.limits.maxBodyBytes);
    if (length > state_.limits.uncountedBodyBytes) {
      if (length > state_.limits.bodyBudget - state_.bodyBytes)
        return refuse(HttpHandler::Refusal::kBodiesOverBudget);
      charged_ = length;
      state_.bodyBytes += length;
    }
    enter(Phase::kReadingBody);
    parser_->body_limit(state_.limits.maxBodyBytes);
    stream_.expires_after(state_.limits.bodyTimeout);
    // A client that waits to be told before sending its body is told now, once its head has
    // been judged.
    const auto expect = message.find(http::field::expect);
    if (expect != message.end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](error_code ec, std::size_t) {
                                 if (ec || self->closed_) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    // The whole body at once, as far as the buffer holds it.
    parser_->eager(true);
    continueBody();
  }

  void continueBody() {
    const error_code ec = parseBuffered([this] { return parser_->is_done(); });
    if (ec == http::error::need_more) return readMore([](Session& self) { self.continueBody(); });
    onBody(ec);
  }

  void onBody(error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) return refuse(HttpHandler::Refusal::kBodyTooLarge);
    if (ec) {
      if (malformed(ec)) return refuseMalformed(ec);
      return close();
    }
    if (state_.stopped || !state_.handler) return close();
    request_.body = std::move(parser_->get().body());
    process();
  }

  void process() {
    enter(Phase::kBusy);
    stream_.expires_never();
    auto executor = stream_.get_executor();
    Request request = std::move(request_);
    request_ = {};
    state_.handler->handle(std::move(request),
                           [self = shared_from_this(), executor](Answer answer) {
                             // An answer given while the handler runs (a refusal, a file, a method
                             // that answers at once) is sent at once; one from another thread comes
                             // over to the I/O thread.
                             asio::dispatch(executor, [self, answer = std::move(answer)]() mutable {
                               self->answer(std::move(answer));
                             });
                           });
  }

  void answer(Answer answer) {
    if (closed_) return;
    if (auto* reply = std::get_if<Reply>(&answer)) return send(std::move(*reply));
    if (auto* streamed = std::get_if<StreamAnswer>(&answer))
      return openStream(std::move(*streamed));
    sendFile(std::get<FileAnswer>(std::move(answer)));
  }

  // Text for an open stream, from its writer: queued behind what is being sent.
  void streamText(std::string text) {
    if (closed_ || !streamed_) return;
    backlog_ += text.size();
    if (backlog_ > state_.limits.maxStreamBacklog) return close();
    outgoing_.push_back(std::move(text));
    flushStream();
  }

  class Writer final : public StreamWriter {
   public:
    Writer(std::weak_ptr<Session> session, asio::any_io_executor executor)
        : session_(std::move(session)), executor_(std::move(executor)) {}
    void write(std::string text) override {
      asio::post(executor_, [session = session_, text = std::move(text)]() mutable {
        if (auto held = session.lock()) held->streamText(std::move(text));
      });
    }

   private:
    const std::weak_ptr<Session> session_;
    const asio::any_io_executor executor_;
  };

  void openStream(StreamAnswer answer) {
    releaseBody();
    // The body ends with the connection: nothing can follow it.
    keepAlive_ = false;
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
    prepare(*response, answer.headers);
    response->set(http::field::content_type, answer.contentType);
    chunked_ = version_ >= 11;
    if (chunked_) response->chunked(true);
    auto opened = std::move(answer.opened);
    streamed_.emplace(std::move(answer));
    enter(Phase::kStreaming);
    if (closed_) return;
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    streamWriting_ = true;
    stream_.expires_after(state_.limits.writeTimeout);
    http::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), response, serializer](error_code ec, std::size_t) {
          if (self->closed_) return;
          if (ec) return self->close();
          self->streamWriting_ = false;
          self->watchForHangUp();
          self->armHeartbeat();
          self->flushStream();
        });
    if (opened) opened(std::make_shared<Writer>(weak_from_this(), stream_.get_executor()));
  }

  // A client that goes away says so only by closing: a read waits for that, and anything it
  // sends on a stream is no request we take.
  void watchForHangUp() {
    stream_.socket().async_read_some(buffer_.prepare(kReadChunk),
                                     [self = shared_from_this()](error_code ec, std::size_t) {
                                       if (self->closed_) return;
                                       if (ec) return self->close();
                                       self->watchForHangUp();
                                     });
  }

  void armHeartbeat() {
    if (streamed_->heartbeat.empty()) return;
    heartbeat_.expires_after(state_.limits.streamHeartbeat);
    heartbeat_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_ || !self->streamed_) return;
      self->streamText(self->streamed_->heartbeat);
    });
  }

  void flushStream() {
    if (streamWriting_ || outgoing_.empty()) return;
    streamWriting_ = true;
    auto text = std::make_shared<std::string>();
    for (std::string& piece : outgoing_) text->append(piece);
    outgoing_.clear();
    backlog_ = 0;
    auto done = [self = shared_from_this(), text](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->streamWriting_ = false;
      self->armHeartbeat();
      self->flushStream();
    };
    stream_.expires_after(state_.limits.writeTimeout);
    if (chunked_) {
      asio::async_write(stream_, http::make_chunk(asio::buffer(*text)), std::move(done));
    } else {
      asio::async_write(stream_, asio::buffer(*text), std::move(done));
    }
  }

  template <typename Message>
  void prepare(Message& response, const Headers& headers) {
    response.version(version_);
    response.keep_alive(keepAlive_);
    response.set(http::field::server, "dedodurur");
    for (const auto& [name, value] : headers) response.insert(name, value);
  }

  void send(Reply reply) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_);
    prepare(*response, reply.headers);
    if (!reply.contentType.empty()) response->set(http::field::content_type, reply.contentType);
    response->body() = std::move(reply.body);
    response->prepare_payload();
    // The answer to HEAD has the length the body would have, and no body.
    if (headRequest_) response->body().clear();
    write(response);
  }

  void sendFile(FileAnswer file) {
    error_code ec;
    SliceFile slice;
    slice.adopt(std::move(file.file));
    const std::uint64_t size = slice.size(ec);
    if (ec) return send(errorReply(404, "not-found", "no such file"));
    const RangeDecision range = parseRange(file.range, size);
    if (range.kind == RangeDecision::Kind::kUnsatisfiable) {
      Reply reply = errorReply(416, "range-not-satisfiable", "the range is outside the file");
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      reply.headers.emplace_back("Accept-Ranges", "bytes");
      return send(std::move(reply));
    }
    http::status status = http::status::ok;
    std::string contentRange;
    std::uint64_t length = size;
    if (range.kind == RangeDecision::Kind::kPartial) {
      slice.limitTo(range.first, range.length, ec);
      if (ec) return send(errorReply(404, "not-found", "no such file"));
      length = range.length;
      status = http::status::partial_content;
      contentRange = "bytes " + std::to_string(range.first) + "-" +
                     std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
    }
    auto fill = [&](auto& response) {
      response.result(status);
      prepare(response, file.headers);
      if (!contentRange.empty()) response.set(http::field::content_range, contentRange);
      response.set(http::field::content_type, file.contentType);
      response.set(http::field::accept_ranges, "bytes");
    };
    if (file.headOnly || headRequest_) {
      auto response = std::make_shared<http::response<http::empty_body>>();
      fill(*response);
      response->content_length(length);
      return write(response);
    }
    auto response = std::make_shared<http::response<SliceBody>>();
    fill(*response);
    response->body().reset(std::move(slice), ec);
    if (ec) return send(errorReply(404, "not-found", "no such file"));
    response->prepare_payload();
    write(response);
  }

  template <typename Response>
  void write(std::shared_ptr<Response> response) {
    // The request's body is gone by the time there is an answer.
    releaseBody();
    enter(Phase::kWriting);
    if (closed_) return;  // closed to make room for a waiting connection
    using Serializer = http::response_serializer<typename Response::body_type>;
    writeSome(response, std::make_shared<Serializer>(*response));
  }

  // Writes what the socket takes, each time with a new deadline: an answer may take long (a
  // large file to a slow reader) but may not stall.
  template <typename Response, typename Serializer>
  void writeSome(std::shared_ptr<Response> response, std::shared_ptr<Serializer> serializer) {
    stream_.expires_after(state_.limits.writeTimeout);
    http::async_write_some(
        stream_, *serializer,
        [self = shared_from_this(), response, serializer](error_code ec, std::size_t) {
          if (self->closed_) return;
          if (ec) return self->close();
          if (!serializer->is_done()) {
            // Closing to make room picks the writer that has waited longest for its client.
            self->since_ = Clock::now();
            return self->writeSome(response, serializer);
          }
          if (self->lingerAfterReply_) return self->drainThenClose();
          if (!response->keep_alive() || self->state_.stopped) return self->close();
          self->awaitRequest(false);
        });
  }

  void releaseBody() {
    state_.bodyBytes -= charged_;
    charged_ = 0;
  }

  // The client may still be sending the body we refused; closing with its bytes unread
  // would reset the connection and destroy our answer before the client reads it. So stop
  // sending, discard what arrives until the client closes (or a deadline), then close.
  void drainThenClose() {
    enter(Phase::kDraining);
    if (closed_) return;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(state_.limits.drainTimeout);
    buffer_.clear();
    drainSome();
  }

  void drainSome() {
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec || self->closed_ || self->state_.stopped) return self->close();
                              self->drainSome();
                            });
  }

  beast::tcp_stream stream_;
  HttpServer::State& state_;
  std::list<std::shared_ptr<Session>>::iterator where_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point since_ = Clock::now();
  bool closed_ = false;
  bool lingerAfterReply_ = false;
  bool headRequest_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  // This request's share of State::bodyBytes.
  std::uint64_t charged_ = 0;
  // A streamed answer's: what it was given, what waits to be sent and how much.
  std::optional<StreamAnswer> streamed_;
  asio::steady_timer heartbeat_;
  std::vector<std::string> outgoing_;
  std::size_t backlog_ = 0;
  bool streamWriting_ = false;
  bool chunked_ = false;
};

Session* HttpServer::State::leastNeeded() const {
  Session* chosen = nullptr;
  for (const auto& session : sessions) {
    if (!session->closable()) continue;
    if (!chosen || session->phase() < chosen->phase() ||
        (session->phase() == chosen->phase() && session->since() < chosen->since()))
      chosen = session.get();
  }
  return chosen;
}

void HttpServer::State::roomMade() {
  if (!paused || stopped) return;
  paused = false;
  if (waiting) {
    tcp::socket socket = std::move(*waiting);
    waiting.reset();
    if (!place(socket)) return;
  }
  accept();
}

bool HttpServer::State::place(tcp::socket& socket) {
  if (sessions.size() >= limits.maxConnections) {
    Session* closable = leastNeeded();
    if (!closable) {
      waiting.emplace(std::move(socket));
      pause();
      return false;
    }
    closable->close();
  }
  sessions.push_front(nullptr);
  auto session = std::make_shared<Session>(std::move(socket), *this);
  sessions.front() = session;
  session->start(sessions.begin());
  return true;
}

void HttpServer::State::closed(std::list<std::shared_ptr<Session>>::iterator where) {
  // Erasing may drop the last owner: the session is gone once this returns, and its caller
  // holds its own reference for as long as it runs.
  std::shared_ptr<Session> keep = std::move(*where);
  sessions.erase(where);
  roomMade();
}

void HttpServer::State::pause() {
  paused = true;
  std::optional<Clock::time_point> oldest;
  for (const auto& session : sessions) {
    if (session->phase() == Session::Phase::kWriting && (!oldest || session->since() < *oldest))
      oldest = session->since();
  }
  if (!oldest) return;
  stallCheck.expires_at(*oldest + limits.writeStall);
  stallCheck.async_wait([this](error_code ec) {
    if (!ec) roomMade();
  });
}

void HttpServer::State::accept() {
  if (accepting || stopped || !handler || paused) return;
  if (sessions.size() >= limits.maxConnections && !leastNeeded()) {
    // Every connection is a call in flight; new ones wait in the backlog.
    pause();
    return;
  }
  accepting = true;
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    accepting = false;
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      accepting = true;
      acceptRetry.expires_after(kAcceptRetryDelay);
      acceptRetry.async_wait([this](error_code waitError) {
        accepting = false;
        if (!waitError) accept();
      });
      return;
    }
    if (place(socket)) accept();
  });
}

std::unique_ptr<HttpServer> HttpServer::listen(const std::string& host, std::uint16_t port,
                                               std::string& error, HttpLimits limits) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) {
    error = host + " is not a loopback address";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->limits = limits;
  const tcp::endpoint endpoint(address, port);
  const std::string where =
      (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto fail = [&](const char* what) {
    error = std::string("cannot ") + what + " " + where + ": " + ec.message();
    return nullptr;
  };
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("listen on");
  // Reuse of a port in TIME_WAIT only; a port another socket listens on still fails to bind.
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (address.is_v6()) state->acceptor.set_option(asio::ip::v6_only(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail("listen on");
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on");
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return fail("listen on");
  const std::string literal =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  state->authority = literal + ":" + std::to_string(state->port);
  state->thread = dispatch::Thread("http-io", dispatch::Priority::kUserInitiated,
                                   [io = &state->io] { io->run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  stopServing();
  state_->work.reset();
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t HttpServer::port() const { return state_->port; }
const std::string& HttpServer::authority() const { return state_->authority; }

void HttpServer::serve(std::shared_ptr<HttpHandler> handler) {
  asio::post(state_->io, [state = state_.get(), handler = std::move(handler)]() mutable {
    if (state->stopped) return;
    state->handler = std::move(handler);
    state->accept();
  });
}

std::shared_ptr<HttpHandler> HttpServer::stopServing() {
  std::promise<std::shared_ptr<HttpHandler>> released;
  asio::post(state_->io, [state = state_.get(), &released] {
    state->stopped = true;
    error_code ignored;
    state->acceptor.close(ignored);
    state->acceptRetry.cancel();
    state->stallCheck.cancel();
    state->waiting.reset();
    while (!state->sessions.empty()) {
      std::shared_ptr<Session> session = state->sessions.front();
      session->close();
    }
    released.set_value(std::move(state->handler));
  });
  return released.get_future().get();
}

}  // namespace dd::server
