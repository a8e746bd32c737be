// Both listeners against clients that ask for a public file and never read the answer: a
// caller with the token is answered however many of them there are.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/beast_client.h"
#include "fakes/temp_folder.h"
#include "server/bridge_server.h"
#include "server/consent_server.h"

namespace dd::server {
namespace {

using namespace dd::testing::beast_client;  // asio, beast, http, tcp

constexpr std::size_t kSlots = 4;
// Larger than the socket buffers between a server and a client that does not read.
constexpr std::size_t kPageBytes = 8 * 1024 * 1024;

class NowBackend final : public ConsentBackend {
 public:
  void state(std::function<void(ConsentState)> done) override {
    done(ConsentState{"granted", std::nullopt, {}, "/photos"});
  }
  void answer(ConsentChoice, std::function<void(std::optional<ConsentState>)> done) override {
    done(std::nullopt);
  }
};

class ListenerFloodTest : public ::testing::Test {
 protected:
  ListenerFloodTest() { std::ofstream(temp_.file("index.html")) << std::string(kPageBytes, 'p'); }

  static HttpLimits fewSlots(HttpLimits limits) {
    limits.maxConnections = kSlots;
    limits.writeStall = std::chrono::milliseconds(0);
    return limits;
  }

  tcp::socket connect(std::uint16_t port) {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
  }

  // More clients than slots, each asking twice for the page and reading one byte of the first
  // answer (so that its write has begun, and stalls) before the next one comes.
  std::vector<tcp::socket> flood(std::uint16_t port, const std::string& authority) {
    const std::string get = "GET /index.html HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < kSlots + 2; ++i) {
      tcp::socket socket(io_);
      socket.open(tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(4096));
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(socket, asio::buffer(get + get));
      char first;
      asio::read(socket, asio::buffer(&first, 1));
      clients.push_back(std::move(socket));
    }
    return clients;
  }

  static http::response<http::string_body> exchange(tcp::socket& socket, const std::string& text) {
    asio::write(socket, asio::buffer(text));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  dd::testing::TempFolder temp_;
  asio::io_context io_;
};

TEST_F(ListenerFloodTest, TheBridgeAnswersACallPastClientsThatNeverRead) {
  ServerSettings settings;
  settings.webRoot = temp_.path();
  settings.limits = fewSlots(settings.limits);
  std::string error;
  std::unique_ptr<BridgeServer> server = BridgeServer::listen(settings, error);
  ASSERT_TRUE(server) << error;
  server->serve(bridge::Bridge::create(nullptr));
  const std::string authority = server->origin().substr(std::string("http://").size());

  std::vector<tcp::socket> stalled = flood(server->port(), authority);
  tcp::socket caller = connect(server->port());
  const auto answer =
      exchange(caller, "POST /bridge/Probe/checkAccess HTTP/1.1\r\nHost: " + authority +
                           "\r\nAuthorization: Bearer " + server->token() +
                           "\r\nContent-Length: 2\r\n\r\n{}");
  // No plugin of that name: the call got past the connections and the token to the bridge.
  EXPECT_EQ(answer.result_int(), 404u);
  EXPECT_NE(answer.body().find("unknown-plugin"), std::string::npos) << answer.body();
  server->stopServing();
}

TEST_F(ListenerFloodTest, TheConsentPageAnswersItsStatePastClientsThatNeverRead) {
  ConsentServerSettings settings;
  settings.pagesRoot = temp_.path();
  settings.limits = fewSlots(settings.limits);
  std::string error;
  std::unique_ptr<ConsentServer> server = ConsentServer::listen(settings, error);
  ASSERT_TRUE(server) << error;
  server->serve(std::make_shared<NowBackend>());
  const std::string authority = server->origin().substr(std::string("http://").size());

  std::vector<tcp::socket> stalled = flood(server->port(), authority);
  tcp::socket caller = connect(server->port());
  const auto answer =
      exchange(caller, "GET /state HTTP/1.1\r\nHost: " + authority + "\r\nAuthorization: Bearer " +
                           server->token() + "\r\n\r\n");
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_NE(answer.body().find("granted"), std::string::npos) << answer.body();
  server->stopServing();
}

}  // namespace
}  // namespace dd::server
