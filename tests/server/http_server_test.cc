#include "server/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "fakes/beast_client.h"
#include "fakes/fake_platform.h"

namespace dd::server {
namespace {

using namespace dd::testing::beast_client;  // asio, beast, http, tcp

// Admits what carries "Authorization: yes"; answers "/file" with a file, "/hold" only when
// told to, anything else at once with what it was sent.
class TestHandler final : public HttpHandler {
 public:
  explicit TestHandler(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<Reply> admit(const Request& head) override {
    if (head.authorization == "yes") return std::nullopt;
    return Reply{401, "text/plain", {}, "no"};
  }

  void handle(Request request, Respond respond) override {
    std::lock_guard lock(mutex_);
    ++handled_;
    changed_.notify_all();
    if (request.target == "/file") {
      respond(FileAnswer{base::unique_fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC)),
                         "image/jpeg",
                         request.range,
                         false,
                         {}});
    } else if (request.target == "/hold") {
      held_.push_back(std::move(respond));
      changed_.notify_all();
    } else {
      respond(Reply{200, "text/plain", {}, request.method + " " + request.body});
    }
  }

  void waitForHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_.size() >= count; });
  }
  void releaseAll() {
    std::vector<Respond> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& respond : held) respond(Reply{200, "text/plain", {}, "released"});
  }
  void waitForHandled(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return handled_ >= count; });
  }
  int handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Respond> held_;
  int handled_ = 0;
};

// Admits everything and echoes it; the server's own refusals answer with the listener's words.
class OwnRefusalsHandler final : public HttpHandler {
 public:
  std::optional<Reply> admit(const Request&) override { return std::nullopt; }
  void handle(Request request, Respond respond) override {
    respond(Reply{200, "text/plain", {}, request.body});
  }
  Reply refusal(Refusal why) override {
    return Reply{why == Refusal::kBodyTooLarge ? 413u : 400u, "text/plain", {}, "own"};
  }
};

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    file_ = temp_.path() / "f.jpg";
    std::ofstream(file_) << std::string(1000, 'x');
    handler_ = std::make_shared<TestHandler>(file_);
    std::string error;
    server_ = HttpServer::listen("127.0.0.1", 0, error);
    EXPECT_TRUE(server_) << error;
    server_->serve(handler_);
  }

  tcp::socket connect() { return connectTo(server_->port()); }

  tcp::socket connectTo(std::uint16_t port) {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
  }

  // A client that sends `requests` and then reads nothing: with a receive buffer this small,
  // the server's writes stall once its own send buffer is full.
  tcp::socket connectStalled(std::uint16_t port, const std::string& requests) {
    tcp::socket socket(io_);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(requests));
    return socket;
  }

  // A file larger than any socket buffer on the way, without taking room on disk.
  std::filesystem::path bigFile() {
    const std::filesystem::path path = temp_.path() / "big.jpg";
    std::ofstream{path};
    std::filesystem::resize_file(path, kBigFileBytes);
    return path;
  }
  static constexpr std::uintmax_t kBigFileBytes = 16 * 1024 * 1024;

  static http::response<http::string_body> read(tcp::socket& socket, beast::flat_buffer& buffer,
                                                bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket, buffer, parser);
    return parser.release();
  }

  http::response<http::string_body> exchange(tcp::socket& socket, const std::string& text,
                                             bool head = false) {
    asio::write(socket, asio::buffer(text));
    beast::flat_buffer buffer;
    return read(socket, buffer, head);
  }

  // Whether the server has closed `socket` (a read ends without data).
  static bool closedByServer(tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  dd::testing::TempFolder temp_;
  std::filesystem::path file_;
  std::shared_ptr<TestHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  asio::io_context io_;
};

TEST_F(HttpServerTest, RefusesByTheHeadWithoutWaitingForTheBody) {
  tcp::socket socket = connect();
  // A 16 MiB body is announced and never sent: the refusal comes all the same.
  const auto refused =
      exchange(socket, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 16777216\r\n\r\n");
  EXPECT_EQ(refused.result_int(), 401u);
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_EQ(handler_->handled(), 0);

  tcp::socket admitted = connect();
  const auto answer =
      exchange(admitted,
               "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(answer.body(), "POST abc");
  const auto chunked = exchange(admitted,
                                "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body(), "POST de");

  // A client that waits to be told before it sends its body is told once the head passes.
  const auto go = exchange(admitted,
                           "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n"
                           "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(go.result_int(), 100u);
  EXPECT_EQ(exchange(admitted, "fg").body(), "POST fg");
}

// However a client's bytes are cut into writes, each request is read whole and answered once,
// in order, on the same connection.
TEST_F(HttpServerTest, ReadsEachRequestHoweverItsBytesArrive) {
  const std::string post =
      "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  const std::string get = "GET /y HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n";
  auto bytes = [](const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text) pieces.emplace_back(1, c);
    return pieces;
  };
  const std::size_t headEnd = post.find("\r\n\r\n") + 4;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"in one write", {post}, {"POST hello"}},
      {"the head cut inside a field", {post.substr(0, 20), post.substr(20)}, {"POST hello"}},
      {"the body after the head", {post.substr(0, headEnd), post.substr(headEnd)}, {"POST hello"}},
      {"the body cut in two",
       {post.substr(0, headEnd + 2), post.substr(headEnd + 2)},
       {"POST hello"}},
      {"a byte at a time", bytes(post), {"POST hello"}},
      {"chunks a byte at a time", bytes(chunked), {"POST abcde"}},
      {"three requests in one write", {get + post + get}, {"GET ", "POST hello", "GET "}},
      {"a request and the start of the next",
       {post + get.substr(0, 9), get.substr(9)},
       {"POST hello", "GET "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket socket = connect();
    socket.set_option(tcp::no_delay(true));
    for (const std::string& piece : c.pieces) asio::write(socket, asio::buffer(piece));
    beast::flat_buffer buffer;
    for (const std::string& expected : c.answers) {
      const auto answer = read(socket, buffer);
      EXPECT_EQ(answer.result_int(), 200u);
      EXPECT_EQ(answer.body(), expected);
      EXPECT_TRUE(answer.keep_alive());
    }
  }
}

TEST_F(HttpServerTest, RefusesOversizedHeadsAndBodies) {
  tcp::socket head = connect();
  EXPECT_EQ(exchange(head, "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kMaxHeaderBytes, 'a') +
                               "\r\n\r\n")
                .result_int(),
            431u);
  tcp::socket body = connect();
  std::string chunk = std::to_string(kMaxBodyBytes + 1);
  std::ostringstream hex;
  hex << std::hex << kMaxBodyBytes + 1;
  EXPECT_EQ(exchange(body,
                     "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                         hex.str() + "\r\n")
                .result_int(),
            413u);
}

TEST_F(HttpServerTest, AListenerSetsItsOwnLimitsAndRefusals) {
  HttpLimits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 4;
  std::string error;
  std::unique_ptr<HttpServer> small = HttpServer::listen("127.0.0.1", 0, error, limits);
  ASSERT_TRUE(small) << error;
  small->serve(std::make_shared<OwnRefusalsHandler>());
  auto connectSmall = [&] {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), small->port()});
    return socket;
  };

  tcp::socket fits = connectSmall();
  EXPECT_EQ(exchange(fits, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd").body(),
            "abcd");
  tcp::socket body = connectSmall();
  const auto tooLarge = exchange(body,
                                 "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\nabcde\r\n0\r\n\r\n");
  EXPECT_EQ(tooLarge.result_int(), 413u);
  EXPECT_EQ(tooLarge.body(), "own");
  tcp::socket head = connectSmall();
  const auto headTooLarge =
      exchange(head, "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(headTooLarge.result_int(), 400u);
  EXPECT_EQ(headTooLarge.body(), "own");
  small->stopServing();
}

TEST_F(HttpServerTest, HeadAnswersTheLengthWithoutTheBody) {
  tcp::socket socket = connect();
  const auto head =
      exchange(socket, "HEAD /file HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n", true);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[http::field::content_length], "1000");
  EXPECT_EQ(head[http::field::content_type], "image/jpeg");
  // Nothing but the head was sent: the next answer on the connection reads cleanly.
  const auto ranged = exchange(
      socket, "GET /file HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_EQ(ranged.result_int(), 206u);
  EXPECT_EQ(ranged.body(), std::string(10, 'x'));
  const auto refused = exchange(socket, "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_EQ(refused.result_int(), 401u);
  EXPECT_EQ(refused[http::field::content_length], "2");
}

// A full house of idle connections makes room for a new one, the oldest going first.
TEST_F(HttpServerTest, ClosesTheOldestIdleConnectionToMakeRoom) {
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) idle.push_back(connect());
  // The server takes connections in the order they came, so the first is the oldest.
  tcp::socket caller = connect();
  EXPECT_EQ(exchange(caller, "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n").body(),
            "GET ");
  EXPECT_TRUE(closedByServer(idle.front()));
  EXPECT_EQ(exchange(caller, "GET /y HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n").body(),
            "GET ");
}

// Calls in flight are never closed to make room: a connection beyond them waits its turn.
TEST_F(HttpServerTest, ACallInFlightIsNeverClosedToMakeRoom) {
  std::vector<tcp::socket> calls;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    calls.push_back(connect());
    asio::write(
        calls.back(),
        asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n")));
  }
  handler_->waitForHeld(kMaxConnections);
  tcp::socket late = connect();
  asio::write(
      late, asio::buffer(std::string("GET /z HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n")));
  handler_->releaseAll();
  for (auto& call : calls) {
    beast::flat_buffer buffer;
    EXPECT_EQ(read(call, buffer).body(), "released");
  }
  beast::flat_buffer buffer;
  EXPECT_EQ(read(late, buffer).body(), "GET ");
}

// Clients that ask for files and never read them hold no slot a caller needs: once a writer
// has stalled, the one that has waited longest for its client goes first to make room,
// however many there are.
TEST_F(HttpServerTest, ClientsThatNeverReadAreClosedToMakeRoom) {
  const std::filesystem::path big = bigFile();
  const std::string twoFiles =
      "GET /file HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n"
      "GET /file HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n";
  struct Case {
    const char* what;
    std::chrono::milliseconds stall;
  };
  const Case cases[] = {
      {"stalled as soon as it waits", std::chrono::milliseconds(0)},
      // Accepting waits until the oldest writer has gone this long without progress.
      {"stalled after a while", std::chrono::milliseconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpLimits limits;
    limits.maxConnections = 4;
    limits.writeStall = c.stall;
    std::string error;
    std::unique_ptr<HttpServer> small = HttpServer::listen("127.0.0.1", 0, error, limits);
    ASSERT_TRUE(small) << error;
    auto handler = std::make_shared<TestHandler>(big);
    small->serve(handler);
    std::vector<tcp::socket> stalled;
    for (std::size_t i = 0; i < limits.maxConnections + 2; ++i) {
      stalled.push_back(connectStalled(small->port(), twoFiles));
      // Its first answer is being written (and stalls there) before the next client comes,
      // so the ones past the limit each find every slot a writer.
      handler->waitForHandled(static_cast<int>(i) + 1);
    }
    tcp::socket caller = connectTo(small->port());
    EXPECT_EQ(exchange(caller, "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n").body(),
              "GET ");
    // None of them got past its first file.
    EXPECT_EQ(handler->handled(), static_cast<int>(limits.maxConnections) + 3);
    small->stopServing();
  }
}

// A write that makes no progress within the write deadline closes the connection, and its
// slot goes to the next client; the stalled one gets part of the file and then the end.
TEST_F(HttpServerTest, AStalledWriteClosesTheConnectionAtItsDeadline) {
  HttpLimits limits;
  limits.maxConnections = 1;
  limits.writeTimeout = std::chrono::milliseconds(50);
  // Never closed to make room: only the deadline frees the slot.
  limits.writeStall = std::chrono::hours(1);
  std::string error;
  std::unique_ptr<HttpServer> small = HttpServer::listen("127.0.0.1", 0, error, limits);
  ASSERT_TRUE(small) << error;
  auto handler = std::make_shared<TestHandler>(bigFile());
  small->serve(handler);
  tcp::socket stalled =
      connectStalled(small->port(), "GET /file HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n");
  handler->waitForHandled(1);
  tcp::socket next = connectTo(small->port());
  EXPECT_EQ(exchange(next, "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n").body(),
            "GET ");

  std::uintmax_t received = 0;
  boost::system::error_code ec;
  std::vector<char> chunk(64 * 1024);
  while (!ec) received += stalled.read_some(asio::buffer(chunk), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(received, kBigFileBytes);
  small->stopServing();
}

// Bodies held at once have a total: past it a body is refused before it is read, while small
// calls and calls without a body are answered all the same.
TEST_F(HttpServerTest, BodiesPastTheBudgetAreRefusedUntilItFreesUp) {
  HttpLimits limits;
  limits.bodyBudget = 1000;
  limits.uncountedBodyBytes = 100;
  std::string error;
  std::unique_ptr<HttpServer> small = HttpServer::listen("127.0.0.1", 0, error, limits);
  ASSERT_TRUE(small) << error;
  auto handler = std::make_shared<TestHandler>(file_);
  small->serve(handler);
  auto post = [](const std::string& target, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + std::string(length, 'b');
  };
  // Holds 600 and 400 of the 1000 until they are answered.
  tcp::socket holders[] = {connectTo(small->port()), connectTo(small->port())};
  asio::write(holders[0], asio::buffer(post("/hold", 600)));
  asio::write(holders[1], asio::buffer(post("/hold", 400)));
  handler->waitForHeld(2);

  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"a counted length", post("/x", 101), 503},
      {"a body of unknown length",
       "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       503},
      {"a small body", post("/x", 100), 200},
      {"no body", "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket socket = connectTo(small->port());
    const auto answer = exchange(socket, c.request);
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 503) {
      EXPECT_NE(answer.body().find("\"busy\""), std::string::npos) << answer.body();
      EXPECT_FALSE(answer.keep_alive());
    }
  }

  // Answered, the held bodies give back their share: the whole budget fits one body.
  handler->releaseAll();
  for (auto& holder : holders) {
    beast::flat_buffer buffer;
    EXPECT_EQ(read(holder, buffer).body(), "released");
  }
  tcp::socket after = connectTo(small->port());
  EXPECT_EQ(exchange(after, post("/x", 1000)).result_int(), 200u);
  small->stopServing();
}

}  // namespace
}  // namespace dd::server
