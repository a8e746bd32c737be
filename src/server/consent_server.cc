#include "server/consent_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <future>
#include <list>
#include <sstream>
#include <thread>

#include "server/token.h"

namespace dd::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A request head is a line and a few headers; a larger one is no browser's.
constexpr std::uint32_t kMaxHeadBytes = 8 * 1024;
// How long a refused body may go on arriving after the refusal, so that the client reads the
// refusal before the connection closes.
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

using Parser = http::request_parser<http::string_body>;

ConsentHead headOf(const Parser& parser) {
  const auto& message = parser.get();
  ConsentHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  for (const auto& field : message) {
    if (field.name() == http::field::host) head.hosts.emplace_back(field.value());
  }
  auto single = [&message](http::field name) -> std::optional<std::string> {
    auto it = message.find(name);
    if (it == message.end()) return std::nullopt;
    return std::string(it->value());
  };
  head.origin = single(http::field::origin);
  head.authorization = single(http::field::authorization);
  head.transferEncoding = single(http::field::transfer_encoding);
  if (parser.content_length()) head.contentLength = *parser.content_length();
  return head;
}

}  // namespace

class ConsentSession;

struct ConsentServer::State {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  ConsentContext context;
  std::filesystem::path pagesRoot;
  std::uint16_t port = 0;
  // Touched on the I/O thread only.
  std::shared_ptr<ConsentBackend> backend;
  bool stopped = false;
  std::list<std::weak_ptr<ConsentSession>> sessions;
  std::thread thread;

  void accept();
  void makeRoom();
};

class ConsentSession : public std::enable_shared_from_this<ConsentSession> {
 public:
  ConsentSession(tcp::socket socket, ConsentServer::State& state)
      : stream_(std::move(socket)), state_(state) {}

  void start() { readHead(); }

  // Waiting for a request, not answering one.
  bool idle() const { return idle_; }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void readHead() {
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(kMaxConsentBodyBytes);
    stream_.expires_after(kConsentHeaderTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(error_code ec) {
    idle_ = false;
    if (state_.stopped) {
      close();
      return;
    }
    if (ec == http::error::body_limit) {
      // The declared length is over the limit: refused on the head alone.
      keepAlive_ = false;
      lingerAfterReply_ = true;
      send(consentErrorReply(413, "too-large", "the body is over 64 KiB"));
      return;
    }
    if (ec) {
      // A request Beast could not parse gets an answer; a connection that went away or
      // stayed silent does not.
      const bool malformed =
          ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (!malformed) {
        close();
        return;
      }
      keepAlive_ = false;
      send(consentErrorReply(400, "bad-request", "malformed request"));
      return;
    }
    version_ = parser_->get().version();
    keepAlive_ = parser_->get().keep_alive();
    head_ = headOf(*parser_);
    if (auto refusal = refuseConsentHead(head_, state_.context)) {
      // The body, if any, is never read.
      keepAlive_ = false;
      lingerAfterReply_ = !parser_->is_done();
      send(std::move(*refusal));
      return;
    }
    if (parser_->is_done()) {
      onBody({});
      return;
    }
    stream_.expires_after(kConsentBodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code bodyError, std::size_t) {
                       self->onBody(bodyError);
                     });
  }

  void onBody(error_code ec) {
    if (ec == http::error::body_limit) {
      keepAlive_ = false;
      lingerAfterReply_ = true;
      send(consentErrorReply(413, "too-large", "the body is over 64 KiB"));
      return;
    }
    if (ec || state_.stopped) {
      close();
      return;
    }
    const std::string body = parser_->get().body();
    ConsentDecision decision = routeConsent(head_, body, state_.context);
    if (auto* reply = std::get_if<ConsentReply>(&decision)) {
      send(std::move(*reply));
    } else if (auto* file = std::get_if<ConsentFile>(&decision)) {
      sendFile(*file);
    } else if (!state_.backend) {
      send(consentErrorReply(503, "unavailable", "the library is not ready"));
    } else if (std::holds_alternative<StateRequest>(decision)) {
      auto executor = stream_.get_executor();
      state_.backend->state([self = shared_from_this(), executor](ConsentState state) {
        asio::post(executor,
                   [self, state = std::move(state)] { self->send(consentStateReply(state)); });
      });
    } else {
      auto executor = stream_.get_executor();
      state_.backend->answer(
          std::get<AnswerRequest>(std::move(decision)).choice,
          [self = shared_from_this(), executor](std::optional<ConsentState> state) {
            asio::post(executor, [self, state = std::move(state)] {
              self->send(state ? consentStateReply(*state)
                               : consentErrorReply(409, "refused",
                                                   "this answer cannot change the access now"));
            });
          });
    }
  }

  void sendFile(const ConsentFile& file) {
    std::ifstream in(state_.pagesRoot / file.name, std::ios::binary);
    if (!in) {
      send(consentErrorReply(404, "not-found", "no such page"));
      return;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    send(consentFileReply(file, std::move(contents).str()));
  }

  void send(ConsentReply reply) {
    if (state_.stopped) {
      close();
      return;
    }
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_);
    response->keep_alive(keepAlive_);
    response->set(http::field::server, "dedodurur");
    if (!reply.contentType.empty()) response->set(http::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) response->insert(name, value);
    const std::size_t size = reply.body.size();
    response->body() = std::move(reply.body);
    response->prepare_payload();
    if (head_.method == "HEAD") {
      response->body().clear();
      response->content_length(size);
    }
    stream_.expires_after(kConsentBodyTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](error_code ec, std::size_t) {
                        if (!ec && self->lingerAfterReply_) {
                          self->drainThenClose();
                          return;
                        }
                        if (ec || !response->keep_alive() || self->state_.stopped) {
                          self->close();
                          return;
                        }
                        self->readHead();
                      });
  }

  // Closing with a body unread would reset the connection and destroy the refusal before
  // the client reads it: stop sending, discard what arrives for a moment, then close.
  void drainThenClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTimeout);
    drain_.resize(16 * 1024);
    drainSome();
  }

  void drainSome() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec || self->state_.stopped) {
                                self->close();
                                return;
                              }
                              self->drainSome();
                            });
  }

  beast::tcp_stream stream_;
  ConsentServer::State& state_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  ConsentHead head_;
  std::vector<char> drain_;
  bool idle_ = true;
  bool keepAlive_ = false;
  bool lingerAfterReply_ = false;
  unsigned version_ = 11;
};

void ConsentServer::State::makeRoom() {
  sessions.remove_if(
      [](const std::weak_ptr<ConsentSession>& session) { return session.expired(); });
  if (sessions.size() < kMaxConsentConnections) return;
  // Oldest first: a connection that has waited longest without a request is the likeliest
  // to be a stalled or forgotten one.
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    auto session = it->lock();
    if (session && session->idle()) {
      session->close();
      sessions.erase(it);
      return;
    }
  }
}

void ConsentServer::State::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      acceptRetry.expires_after(kAcceptRetryDelay);
      acceptRetry.async_wait([this](error_code waitError) {
        if (!waitError && !stopped) accept();
      });
      return;
    }
    makeRoom();
    if (sessions.size() >= kMaxConsentConnections) {
      // Every connection is busy answering: this one waits its turn by being refused.
      error_code ignored;
      socket.close(ignored);
    } else {
      auto session = std::make_shared<ConsentSession>(std::move(socket), *this);
      sessions.push_back(session);
      session->start();
    }
    accept();
  });
}

std::unique_ptr<ConsentServer> ConsentServer::listen(const ConsentServerSettings& settings,
                                                     std::string& error) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(settings.host, ec);
  if (ec || !address.is_loopback()) {
    error = settings.host + " is not a loopback address";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  const tcp::endpoint endpoint(address, settings.port);
  auto fail = [&] {
    error = "cannot listen for the consent page on " + settings.host + ": " + ec.message();
    return nullptr;
  };
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail();
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (address.is_v6()) state->acceptor.set_option(asio::ip::v6_only(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail();
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return fail();
  try {
    state->context.token = makeToken();
  } catch (const std::system_error& randomError) {
    error = std::string("no random token: ") + randomError.what();
    return nullptr;
  }
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  state->context.authority = host + ":" + std::to_string(state->port);
  state->pagesRoot = settings.pagesRoot;
  state->thread = std::thread([io = &state->io] { io->run(); });
  return std::unique_ptr<ConsentServer>(new ConsentServer(std::move(state)));
}

ConsentServer::ConsentServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConsentServer::~ConsentServer() {
  stopServing();
  state_->work.reset();
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t ConsentServer::port() const { return state_->port; }
std::string ConsentServer::origin() const { return state_->context.origin(); }
std::string ConsentServer::launchUrl() const { return origin() + "/#token=" + token(); }
const std::string& ConsentServer::token() const { return state_->context.token; }

void ConsentServer::serve(std::shared_ptr<ConsentBackend> backend) {
  asio::post(state_->io, [state = state_.get(), backend = std::move(backend)]() mutable {
    if (state->stopped) return;
    state->backend = std::move(backend);
    state->accept();
  });
}

void ConsentServer::stopServing() {
  std::promise<std::shared_ptr<ConsentBackend>> released;
  asio::post(state_->io, [state = state_.get(), &released] {
    if (!state->stopped) {
      state->stopped = true;
      error_code ignored;
      state->acceptor.close(ignored);
      state->acceptRetry.cancel();
      for (auto& weak : state->sessions)
        if (auto session = weak.lock()) session->close();
      state->sessions.clear();
    }
    released.set_value(std::move(state->backend));
  });
  // The backend goes on this thread, never on the I/O thread.
  released.get_future().get();
}

}  // namespace dd::server
