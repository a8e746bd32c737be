#include "server/bridge_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include "server/route.h"
#include "server/token.h"

namespace dd::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A connection that sends nothing for this long is closed; a call in flight is not idle.
constexpr auto kIdleTimeout = std::chrono::minutes(5);
// How long a refused body may go on arriving after the refusal.
constexpr auto kDrainTimeout = std::chrono::seconds(30);
// Out of descriptors: accepting again at once would spin; the ones in use free up soon.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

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

  void limitTo(std::uint64_t first, std::uint64_t length, error_code& ec) {
    file_.seek(first, ec);
    if (!ec) length_ = length;
  }

 private:
  beast::file_posix file_;
  std::optional<std::uint64_t> length_;
};

using SliceBody = http::basic_file_body<SliceFile>;

std::optional<std::string> field(const http::request<http::string_body>& request,
                                 http::field name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

Request toRequest(http::request<http::string_body>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.host = field(message, http::field::host);
  request.origin = field(message, http::field::origin);
  request.authorization = field(message, http::field::authorization);
  request.cookie = field(message, http::field::cookie);
  request.range = field(message, http::field::range);
  request.body = std::move(message.body());
  return request;
}

}  // namespace

class Session;

struct BridgeServer::State {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  RouteContext context;
  std::uint16_t port = 0;
  std::string origin;
  // Touched on the I/O thread only.
  std::shared_ptr<bridge::Bridge> bridge;
  bool stopped = false;
  std::list<std::weak_ptr<Session>> sessions;
  std::thread thread;

  void accept();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, BridgeServer::State& state)
      : stream_(std::move(socket)), state_(state) {}

  void start() { readNext(); }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void readNext() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec == http::error::body_limit) {
      keepAlive_ = false;
      version_ = parser_->get().version();
      lingerAfterReply_ = true;
      send(errorReply(413, "too-large", "the body is over 16 MiB"));
      return;
    }
    if (ec) {
      // A request Beast could not parse gets an answer; a connection that went away does not.
      const bool malformed =
          ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) {
        keepAlive_ = false;
        send(errorReply(400, "bad-request", "malformed request"));
        return;
      }
      close();
      return;
    }
    if (state_.stopped) {
      close();
      return;
    }
    http::request<http::string_body> message = parser_->release();
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    Decision decision = route(toRequest(std::move(message)), state_.context);
    if (auto* reply = std::get_if<Reply>(&decision)) {
      send(std::move(*reply));
    } else if (auto* file = std::get_if<FileReply>(&decision)) {
      sendFile(*file);
    } else {
      dispatch(std::get<BridgeCall>(std::move(decision)));
    }
  }

  void dispatch(BridgeCall call) {
    if (!state_.bridge) {
      send(errorReply(503, "unavailable", "the bridge is not running"));
      return;
    }
    auto executor = stream_.get_executor();
    const auto result = state_.bridge->dispatchText(
        call.plugin, call.method, std::move(call.options),
        [self = shared_from_this(), executor](std::optional<std::string> answer) {
          asio::post(executor, [self, answer = std::move(answer)]() mutable {
            self->send(resolvedTextReply(std::move(answer)));
          });
        });
    if (result != bridge::Bridge::DispatchResult::kDispatched) send(refusedDispatchReply(result));
  }

  template <typename Body>
  void prepare(http::response<Body>& response) {
    response.version(version_);
    response.keep_alive(keepAlive_);
    response.set(http::field::server, "dedodurur");
  }

  void send(Reply reply) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_);
    prepare(*response);
    if (!reply.contentType.empty()) response->set(http::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) response->insert(name, value);
    response->body() = std::move(reply.body);
    response->prepare_payload();
    write(response);
  }

  void sendFile(const FileReply& file) {
    error_code ec;
    SliceFile slice;
    slice.open(file.path.c_str(), beast::file_mode::scan, ec);
    const std::uint64_t size = ec ? 0 : slice.size(ec);
    if (ec) {
      send(errorReply(404, "not-found", "no such file"));
      return;
    }
    const RangeDecision range = parseRange(file.range, size);
    if (range.kind == RangeDecision::Kind::kUnsatisfiable) {
      Reply reply = errorReply(416, "range-not-satisfiable", "the range is outside the file");
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      reply.headers.emplace_back("Accept-Ranges", "bytes");
      send(std::move(reply));
      return;
    }
    auto response = std::make_shared<http::response<SliceBody>>();
    response->result(http::status::ok);
    if (range.kind == RangeDecision::Kind::kPartial) {
      slice.limitTo(range.first, range.length, ec);
      if (ec) {
        send(errorReply(404, "not-found", "no such file"));
        return;
      }
      response->result(http::status::partial_content);
      response->set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) +
                                                    "/" + std::to_string(size));
    }
    prepare(*response);
    response->set(http::field::content_type, file.contentType);
    response->set(http::field::accept_ranges, "bytes");
    response->set(http::field::cache_control, "no-cache");
    response->set("X-Content-Type-Options", "nosniff");
    response->body().reset(std::move(slice), ec);
    if (ec) {
      send(errorReply(404, "not-found", "no such file"));
      return;
    }
    response->prepare_payload();
    write(response);
  }

  template <typename Response>
  void write(std::shared_ptr<Response> response) {
    // A paused video may hold a write for long; only reading has a deadline.
    stream_.expires_never();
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
                        self->readNext();
                      });
  }

  // The client may still be sending the body we refused; closing with its bytes unread
  // would reset the connection and destroy our answer before the client reads it. So stop
  // sending, discard what arrives until the client closes (or a deadline), then close.
  void drainThenClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTimeout);
    drain_.resize(64 * 1024);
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
  BridgeServer::State& state_;
  bool lingerAfterReply_ = false;
  std::vector<char> drain_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
};

void BridgeServer::State::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      acceptRetry.expires_after(kAcceptRetryDelay);
      acceptRetry.async_wait([this](error_code waitError) {
        if (!waitError && !stopped) accept();
      });
      return;
    }
    sessions.remove_if([](const std::weak_ptr<Session>& session) { return session.expired(); });
    auto session = std::make_shared<Session>(std::move(socket), *this);
    sessions.push_back(session);
    session->start();
    accept();
  });
}

std::unique_ptr<BridgeServer> BridgeServer::listen(const ServerSettings& settings,
                                                   std::string& error) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(settings.host, ec);
  if (ec || !address.is_loopback()) {
    error = settings.host + " is not a loopback address";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  const tcp::endpoint endpoint(address, settings.port);
  const std::string where = (address.is_v6() ? "[" + settings.host + "]" : settings.host) + ":" +
                            std::to_string(settings.port);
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

  std::error_code fsError;
  state->context.webRoot = std::filesystem::canonical(settings.webRoot, fsError);
  if (fsError) {
    error = "no web folder at " + settings.webRoot.string();
    return nullptr;
  }
  for (const auto& root : settings.fileRoots) {
    std::filesystem::path canonical = std::filesystem::canonical(root, fsError);
    if (!fsError) state->context.fileRoots.push_back(std::move(canonical));
  }
  try {
    state->context.token = makeToken();
  } catch (const std::system_error& randomError) {
    error = std::string("no random token: ") + randomError.what();
    return nullptr;
  }
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  state->context.authority = host + ":" + std::to_string(state->port);
  state->origin = state->context.origin();
  state->thread = std::thread([io = &state->io] { io->run(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(state)));
}

BridgeServer::BridgeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

BridgeServer::~BridgeServer() {
  stopServing();
  state_->work.reset();
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t BridgeServer::port() const { return state_->port; }
std::string BridgeServer::origin() const { return state_->origin; }
std::string BridgeServer::launchUrl() const { return state_->origin + "/?token=" + token(); }
const std::string& BridgeServer::token() const { return state_->context.token; }

void BridgeServer::serve(std::shared_ptr<bridge::Bridge> bridge) {
  asio::post(state_->io, [state = state_.get(), bridge = std::move(bridge)]() mutable {
    if (state->stopped) return;
    state->bridge = std::move(bridge);
    state->accept();
  });
}

void BridgeServer::stopServing() {
  std::promise<std::shared_ptr<bridge::Bridge>> released;
  asio::post(state_->io, [state = state_.get(), &released] {
    state->stopped = true;
    error_code ignored;
    state->acceptor.close(ignored);
    state->acceptRetry.cancel();
    for (auto& weak : state->sessions)
      if (auto session = weak.lock()) session->close();
    state->sessions.clear();
    released.set_value(std::move(state->bridge));
  });
  // The bridge (and with it the plugin, whose destructor waits for its queues) goes on this
  // thread, never on the I/O thread, which those queues' answers still need.
  released.get_future().get();
}

}  // namespace dd::server
