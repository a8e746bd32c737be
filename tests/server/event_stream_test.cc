// The library's event stream on the bridge's listener: what a page that listens reads, how
// many may listen, and that listening pages never keep a call from being answered.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/beast_client.h"
#include "fakes/temp_folder.h"
#include "server/bridge_server.h"
#include "server/library_events.h"

namespace dd::server {
namespace {

using namespace dd::testing::beast_client;  // asio, beast, http, tcp

std::string event(int generation) {
  return "event: library\ndata: {\"generation\":" + std::to_string(generation) + "}\n\n";
}

TEST(LibraryEventsTest, CountsStreamsUntilTheirConnectionsEnd) {
  LibraryEvents events(2);
  std::optional<StreamAnswer> first = events.open();
  std::optional<StreamAnswer> second = events.open();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->contentType, "text/event-stream");
  EXPECT_FALSE(events.open()) << "two at most";
  first.reset();
  EXPECT_TRUE(events.open()) << "an ended stream's slot is free again";
  events.publish();
  events.publish();
  EXPECT_EQ(events.generation(), 2u);
}

class EventStreamTest : public ::testing::Test {
 protected:
  void start(std::size_t maxStreams, HttpLimits limits = {}) {
    std::ofstream(temp_.file("index.html")) << "<!doctype html>";
    ServerSettings settings;
    settings.webRoot = temp_.path();
    settings.maxEventStreams = maxStreams;
    settings.limits = limits;
    std::string error;
    server_ = BridgeServer::listen(settings, error);
    ASSERT_TRUE(server_) << error;
    authority_ = "127.0.0.1:" + std::to_string(server_->port());
    server_->serve(nullptr);
  }

  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    return socket;
  }

  std::string get(const std::string& target, const std::string& credential) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + authority_ + "\r\n" + credential + "\r\n";
  }
  std::string withToken() { return "Authorization: Bearer " + server_->token() + "\r\n"; }

  // A listening page: its connection, the head of its answer, and what its body has said.
  struct Listener {
    explicit Listener(tcp::socket connected) : socket(std::move(connected)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    std::string said;
  };

  std::unique_ptr<Listener> listen() {
    auto listener = std::make_unique<Listener>(connect());
    asio::write(listener->socket, asio::buffer(get("/events", withToken())));
    http::read_header(listener->socket, listener->buffer, listener->parser);
    return listener;
  }

  // Reads the stream's body until it has said `text` (a wait on what the page would see).
  static void readUntil(Listener& listener, const std::string& text) {
    char chunk[512];
    while (listener.said.find(text) == std::string::npos) {
      listener.parser.get().body().data = chunk;
      listener.parser.get().body().size = sizeof chunk;
      error_code ec;
      http::read_some(listener.socket, listener.buffer, listener.parser, ec);
      ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
      listener.said.append(chunk, sizeof chunk - listener.parser.get().body().size);
    }
  }

  http::response<http::string_body> exchange(const std::string& request) {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  using error_code = boost::system::error_code;

  dd::testing::TempFolder temp_;
  asio::io_context io_;
  std::unique_ptr<BridgeServer> server_;
  std::string authority_;
};

TEST_F(EventStreamTest, EveryListenerHearsEachChangeInOrder) {
  start(kMaxEventStreams);
  auto first = listen();
  auto second = listen();
  for (Listener* listener : {first.get(), second.get()}) {
    const auto& head = listener->parser.get();
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[http::field::content_type], "text/event-stream");
    EXPECT_EQ(head[http::field::cache_control], "no-store");
    EXPECT_TRUE(head.chunked());
    readUntil(*listener, event(0));
  }
  const std::function<void()> changed = server_->libraryChanged();
  changed();
  changed();
  for (Listener* listener : {first.get(), second.get()}) {
    readUntil(*listener, event(2));
    EXPECT_EQ(listener->said, event(0) + event(1) + event(2));
  }
  // A page opened later starts from where the library is.
  auto late = listen();
  readUntil(*late, event(2));
  EXPECT_EQ(late->said, event(2));

  EXPECT_EQ(exchange(get("/events", "")).result_int(), 401) << "the token, as for a call";
}

TEST_F(EventStreamTest, AQuietStreamSendsItsHeartbeat) {
  HttpLimits limits;
  limits.streamHeartbeat = std::chrono::milliseconds(20);
  start(kMaxEventStreams, limits);
  auto listener = listen();
  readUntil(*listener, ": keep-alive\n\n");
  EXPECT_TRUE(listener->said.starts_with(event(0)));
}

TEST_F(EventStreamTest, StreamsAreBoundedAndNeverCrowdOutCalls) {
  HttpLimits limits;
  limits.maxConnections = 3;
  // Any write that has begun would count as stalled at once: a quiet stream must not.
  limits.writeStall = std::chrono::milliseconds(0);
  start(2, limits);
  auto first = listen();
  auto second = listen();
  readUntil(*first, event(0));
  readUntil(*second, event(0));

  const auto refused = exchange(get("/events", withToken()));
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused[http::field::retry_after], "5");
  // More requests than the one slot the streams leave, one after another: each is answered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(get("/index.html", "")).result_int(), 200);

  // And the streams were not closed to make room for them.
  server_->libraryChanged()();
  readUntil(*first, event(1));
  readUntil(*second, event(1));
}

TEST_F(EventStreamTest, ANotifierThatOutlivesTheServerTellsNobody) {
  start(kMaxEventStreams);
  auto listener = listen();
  readUntil(*listener, event(0));
  const std::function<void()> changed = server_->libraryChanged();
  server_.reset();
  changed();
  // The listener sees its stream end.
  char byte;
  error_code ec;
  while (!ec) listener->socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace dd::server
