/*
 * Starts the services, the plugin and the bridge server inside the benchmark's process and calls
 * them through a blocking HTTP client. RunningApp builds these in order of need, services first
 * and its own client last, and aborts with a message if the services or the server cannot be had.
 * Each client call then posts JSON over one kept-open loopback connection and waits for the whole
 * answer.
 */
#include "running_app.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>

#include "app/platform_setup.h"
#include "bridge/bridge.h"
#include "plugin/dedodurur_plugin.h"
#include "server/bridge_server.h"

namespace dd::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What one read of a client may take from its socket (Beast's own ceiling per read). Beast
// reads no more than the buffer's free room (512 bytes at the least) at a time: from an empty
// buffer a 5 MB answer would take ten thousand reads, where a browser takes about a hundred.
constexpr std::size_t kReadRoom = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

}  // namespace

// The socket refers to io, so io must be declared first: it is then built before the socket and
// destroyed after it.
struct BridgeClient::Connection {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

// Connects at once, so the server must already be listening. Without no_delay, small writes could
// be held back and the wait would show up in the timings.
BridgeClient::BridgeClient(unsigned short port, std::string token)
    : port_(port), token_(std::move(token)), connection_(std::make_unique<Connection>()) {
  connection_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  connection_->socket.set_option(tcp::no_delay(true));
  connection_->buffer.reserve(kReadRoom);
}

// Defined here because unique_ptr needs the complete Connection to delete it.
BridgeClient::~BridgeClient() = default;

std::string BridgeClient::raw(const std::string& method, const bridge::Json& options) {
  http::request<http::string_body> request(http::verb::post, "/bridge/DedoDurur/" + method, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  request.set(http::field::authorization, "Bearer " + token_);
  request.set(http::field::content_type, "application/json");
  request.keep_alive(true);
  request.body() = options.dump();
  request.prepare_payload();
  http::write(connection_->socket, request);
  http::response_parser<http::string_body> parser;
  // Raised to 1 GiB, as Beast's default limit would refuse a large answer.
  parser.body_limit(1u << 30);
  // The buffer lives as long as the connection, since a read may take in bytes beyond the current
  // answer.
  http::read(connection_->socket, connection_->buffer, parser);
  if (parser.get().result() != http::status::ok) fail("answer " + parser.get().body());
  return std::move(parser.get().body());
}

bridge::Json BridgeClient::call(const std::string& method, const bridge::Json& options) {
  return bridge::Json::parse(raw(method, options))["data"];
}

RunningApp::RunningApp(const std::filesystem::path& library,
                       const std::filesystem::path& container) {
  app::ProgramOptions& options = options_;
  options.library = library;
  options.container = container;
  options.access = platform::authorization::kAuthorized;
  options.webRoot = container / "web";
  std::filesystem::create_directories(options.webRoot);
  std::string error;
  base::Result<platform::Services> services = app::makeLinuxServices(options, mainQueue_);
  if (!services) fail("no services: " + services.error().message());
  services_ = *std::move(services);
  server::ServerSettings settings;
  settings.webRoot = options.webRoot;
  server_ = server::BridgeServer::listen(settings, error);
  if (!server_) fail("cannot listen: " + error);
  bridge_ = bridge::Bridge::create(nullptr);
  // The plugin is built on services_, so that member must be filled first.
  bridge_->registerPluginInstance(std::make_shared<plugin::DedoDururPlugin>(*services_));
  server_->serve(bridge_);
  client_ = std::make_unique<BridgeClient>(port(), token());
}

// The client's connection closes before the server is told to stop; the members then go in reverse
// order of declaration.
RunningApp::~RunningApp() {
  client_.reset();
  server_->stopServing();
}

platform::AnalysisServices RunningApp::analysisServices() const {
  return app::makeLinuxAnalysisServices(options_, *services_);
}

unsigned short RunningApp::port() const { return server_->port(); }

const std::string& RunningApp::token() const { return server_->token(); }

}  // namespace dd::bench
