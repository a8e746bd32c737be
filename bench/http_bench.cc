// Round trips of checkAccess over the bridge's HTTP server, one keep-alive connection with
// one request at a time, as the page polls it, against a server that answers the same bytes
// at once without parsing a route or calling a plugin. The floor server reads and writes the
// way the bridge's sessions do (one I/O thread, a Beast stream with a read deadline, a
// request parser with the same body limit), so the difference is the bridge's own work:
// routing, the token check, dispatch, the plugin call and the answer's hop back to the I/O
// thread. "x_floor" is the ratio of the times of as many round trips.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/platform_setup.h"
#include "bench_support.h"
#include "bridge/bridge.h"
#include "dispatch/main_queue.h"
#include "fakes/temp_folder.h"
#include "plugin/dedodurur_plugin.h"
#include "server/bridge_server.h"
#include "server/route.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kRoundTripsPerIteration = 500;

// Answers every request with one fixed reply, keeping the connection.
class FixedReplyServer {
 public:
  explicit FixedReplyServer(dd::server::Reply reply) : reply_(std::move(reply)) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  FixedReplyServer(const FixedReplyServer&) = delete;
  FixedReplyServer& operator=(const FixedReplyServer&) = delete;
  ~FixedReplyServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket socket, const dd::server::Reply& reply)
        : stream_(std::move(socket)), reply_(reply) {}

    void readNext() {
      parser_.emplace();
      parser_->body_limit(dd::server::kMaxBodyBytes);
      stream_.expires_after(std::chrono::minutes(5));
      http::async_read(stream_, buffer_, *parser_,
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (!ec) self->answer();
                       });
    }

   private:
    void answer() {
      const http::request<http::string_body> request = parser_->release();
      auto response = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(reply_.status), request.version());
      response->keep_alive(request.keep_alive());
      response->set(http::field::server, "dedodurur");
      response->set(http::field::content_type, reply_.contentType);
      for (const auto& [name, value] : reply_.headers) response->insert(name, value);
      response->body() = reply_.body;
      response->prepare_payload();
      stream_.expires_never();
      http::async_write(stream_, *response,
                        [self = shared_from_this(), response](error_code ec, std::size_t) {
                          if (!ec) self->readNext();
                        });
    }

    beast::tcp_stream stream_;
    const dd::server::Reply& reply_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
  };

  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), reply_)->readNext();
      accept();
    });
  }

  const dd::server::Reply reply_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One keep-alive connection sending the page's checkAccess request and reading each answer.
class Client {
 public:
  Client(std::uint16_t port, const std::string& token) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
    request_.method(http::verb::post);
    request_.target("/bridge/DedoDurur/checkAccess");
    request_.version(11);
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request_.set(http::field::authorization, "Bearer " + token);
    request_.set(http::field::content_type, "application/json");
    request_.keep_alive(true);
    request_.body() = "{}";
    request_.prepare_payload();
  }

  std::string roundTrip() {
    http::write(socket_, request_);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    if (response.result() != http::status::ok || !response.keep_alive()) {
      std::fprintf(stderr, "unexpected answer %u: %s\n", response.result_int(),
                   response.body().c_str());
      std::abort();
    }
    return std::move(response.body());
  }

  double timeRoundTrips(int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(roundTrip());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

// Answers checkAccess with a fixed answer: the bridge server's whole path without the
// library behind the plugin.
class FixedAnswerPlugin final : public dd::bridge::Plugin {
 public:
  explicit FixedAnswerPlugin(dd::bridge::Json answer)
      : methods_{{"checkAccess", dd::bridge::kReturnPromise,
                  [answer = std::move(answer)](const dd::bridge::CallPtr& call) {
                    call->resolve(answer);
                  }}} {}

  std::string identifier() const override { return "FixedAnswerPlugin"; }
  std::string jsName() const override { return "DedoDurur"; }
  const std::vector<dd::bridge::MethodDescriptor>& pluginMethods() const override {
    return methods_;
  }

 private:
  const std::vector<dd::bridge::MethodDescriptor> methods_;
};

std::unique_ptr<dd::server::BridgeServer> serveWith(std::shared_ptr<dd::bridge::Plugin> plugin,
                                                    const fs::path& webRoot) {
  dd::server::ServerSettings settings;
  settings.webRoot = webRoot;
  std::string error;
  std::unique_ptr<dd::server::BridgeServer> server =
      dd::server::BridgeServer::listen(settings, error);
  if (!server) {
    std::fprintf(stderr, "cannot listen: %s\n", error.c_str());
    std::abort();
  }
  auto bridge = dd::bridge::Bridge::create(nullptr);
  bridge->registerPluginInstance(std::move(plugin));
  server->serve(bridge);
  return server;
}

void BM_CheckAccessRoundTrips(benchmark::State& state) {
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& base = temp.path();
  fs::create_directories(base / "Photos");
  fs::create_directories(base / "web");
  dd::dispatch::MainQueue mainQueue;
  dd::app::ProgramOptions options;
  options.library = base / "Photos";
  options.container = base / "container";
  options.access = dd::platform::authorization::kAuthorized;
  options.webRoot = base / "web";
  dd::base::Result<dd::platform::Services> services =
      dd::app::makeLinuxServices(options, mainQueue);
  if (!services) {
    std::fprintf(stderr, "no services: %s\n", services.error().message().c_str());
    std::abort();
  }
  auto server =
      serveWith(std::make_shared<dd::plugin::DedoDururPlugin>(*services), options.webRoot);
  Client plugin(server->port(), server->token());
  // The floors answer what the plugin answers, byte for byte in the body and headers.
  const std::string answer = plugin.roundTrip();
  const dd::bridge::Json data = dd::bridge::Json::parse(answer)["data"];
  dd::server::Reply fixed = dd::server::resolvedReply(data);
  if (fixed.body != answer) std::abort();
  FixedReplyServer floorServer(std::move(fixed));
  Client floorClient(floorServer.port(), server->token());
  auto fixedServer = serveWith(std::make_shared<FixedAnswerPlugin>(data), options.webRoot);
  Client fixedClient(fixedServer->port(), fixedServer->token());

  double operation = 0;
  double floor = 0;
  double bridgeOnly = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    // The three take turns at going first.
    double seconds = 0;
    for (std::size_t turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0:
          seconds = plugin.timeRoundTrips(kRoundTripsPerIteration);
          break;
        case 1:
          floor += floorClient.timeRoundTrips(kRoundTripsPerIteration);
          break;
        default:
          bridgeOnly += fixedClient.timeRoundTrips(kRoundTripsPerIteration);
          break;
      }
    }
    ++round;
    state.SetIterationTime(seconds);
    operation += seconds;
  }
  const double trips = static_cast<double>(state.iterations()) * kRoundTripsPerIteration;
  state.counters["x_floor"] = operation / floor;
  // How much of the gap is the bridge server's own path, and how much the call behind it.
  state.counters["x_fixed_answer_plugin"] = operation / bridgeOnly;
  state.counters["fixed_answer_x_floor"] = bridgeOnly / floor;
  state.counters["trips_per_s"] = trips / operation;
  state.counters["floor_trips_per_s"] = trips / floor;
  fixedServer->stopServing();
  server->stopServing();
  fixedServer.reset();
  server.reset();
}
BENCHMARK(BM_CheckAccessRoundTrips)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// The part of a round trip that is the call itself: the bridge's dispatch of checkAccess to
// the plugin on the folder library, and its answer, without HTTP.
void BM_CheckAccessDispatch(benchmark::State& state) {
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& base = temp.path();
  fs::create_directories(base / "Photos");
  dd::dispatch::MainQueue mainQueue;
  dd::app::ProgramOptions options;
  options.library = base / "Photos";
  options.container = base / "container";
  options.access = dd::platform::authorization::kAuthorized;
  dd::base::Result<dd::platform::Services> services =
      dd::app::makeLinuxServices(options, mainQueue);
  if (!services) std::abort();
  auto bridge = dd::bridge::Bridge::create(nullptr);
  bridge->registerPluginInstance(std::make_shared<dd::plugin::DedoDururPlugin>(*services));
  for (auto _ : state) {
    bool answered = false;
    bridge->dispatch("DedoDurur", "checkAccess", dd::bridge::Json::object(),
                     [&](std::optional<dd::bridge::Json> answer) {
                       answered = true;
                       benchmark::DoNotOptimize(dd::server::resolvedReply(answer));
                     });
    if (!answered) std::abort();
  }
  bridge.reset();
}
BENCHMARK(BM_CheckAccessDispatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
