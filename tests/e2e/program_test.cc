// The real program, started as a person starts it, called over HTTP as the page calls it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_platform.h"

#ifndef DEDODURUR_PROGRAM
#error "DEDODURUR_PROGRAM must name the program under test"
#endif

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

extern "C" char** environ;

// The bounded wait for the program's first line; reaching it means the program is broken.
constexpr int kStartTimeoutMs = 60'000;

struct Finished {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string standardError;
};

// One run of the program with its own folders. Everything it writes lands in `root`.
class Program {
 public:
  Program(const fs::path& root, std::vector<std::string> arguments) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text = *entry;
      if (text.starts_with("XDG_")) continue;
      environment.emplace_back(text);
    }
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const fs::path folder = root / name;
      fs::create_directories(folder);
      environment.push_back(std::string(name) + "=" + folder.string());
    }
    arguments.insert(arguments.begin(), DEDODURUR_PROGRAM);
    int out[2];
    int err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
    close(stderr_);
  }

  // The first line of standard output: the program prints it once it is listening. Empty
  // when the program ended (or took too long) first.
  std::string firstLine() {
    std::string line;
    char c = 0;
    while (true) {
      pollfd ready{stdout_, POLLIN, 0};
      if (poll(&ready, 1, kStartTimeoutMs) <= 0) return {};
      if (read(stdout_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  Finished finish(int signal = 0) {
    if (signal != 0) kill(pid_, signal);
    Finished finished;
    char buffer[4096];
    ssize_t n;
    while ((n = read(stderr_, buffer, sizeof buffer)) > 0) finished.standardError.append(buffer, n);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

Response readResponse(tcp::socket& socket, beast::flat_buffer& buffer) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser);
  Response response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get())
    response.headers[std::string(field.name_string())] = std::string(field.value());
  response.body = parser.get().body();
  return response;
}

// The parts of a running program the tests talk to.
struct Running {
  std::uint16_t port = 0;
  std::string token;
  std::string url;

  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  http::request<http::string_body> request(http::verb verb, const std::string& target,
                                           std::string body = {}) const {
    http::request<http::string_body> r(verb, target, 11);
    r.set(http::field::host, host());
    r.set(http::field::authorization, "Bearer " + token);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
  }

  Response send(const http::request<http::string_body>& r) const {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(endpoint());
    http::write(socket, r);
    beast::flat_buffer buffer;
    return readResponse(socket, buffer);
  }

  Response call(const std::string& method, const std::string& body = "{}") const {
    return send(request(http::verb::post, "/bridge/DedoDurur/" + method, body));
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    root_ = fs::canonical(temp_.path());
    fs::create_directories(root_ / "library");
  }

  std::vector<std::string> arguments(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"--port",
                                    "0",
                                    "--no-browser",
                                    "--ready-file",
                                    (root_ / "ready.json").string(),
                                    "--container",
                                    (root_ / "container").string(),
                                    "--library",
                                    (root_ / "library").string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Starts the program and waits until it is listening.
  Running start() {
    program_ = std::make_unique<Program>(root_, arguments());
    const std::string line = program_->firstLine();
    if (line.empty()) {
      ADD_FAILURE() << "the program did not start: " << program_->finish().standardError;
      return {};
    }
    std::ifstream file(root_ / "ready.json");
    const Json ready = Json::parse(file, nullptr, false);
    EXPECT_TRUE(ready.is_object()) << "no ready file";
    if (!ready.is_object()) return {};
    Running running;
    running.port = ready.at("port").get<std::uint16_t>();
    running.token = ready.at("token").get<std::string>();
    running.url = ready.at("url").get<std::string>();
    EXPECT_NE(line.find(running.url), std::string::npos) << line;
    return running;
  }

  Finished stop() { return program_->finish(SIGTERM); }

  // A program run expected to refuse its command line.
  Finished refused(std::vector<std::string> extra) {
    Program program(root_, arguments(std::move(extra)));
    return program.finish();
  }

  dd::testing::TempFolder temp_;
  fs::path root_;
  std::unique_ptr<Program> program_;
};

TEST_F(ProgramTest, EveryMethodAnswersWithItsShape) {
  const Running app = start();
  const struct {
    const char* method;
    const char* options;
    std::vector<std::string> dataKeys;  // empty: an answer without data
  } methods[] = {
      {"checkAccess", "{}", {"state"}},
      {"requestAccess", "{}", {"state"}},
      {"openAppSettings", "{}", {}},
      {"getKept", "{}", {"keys"}},
      {"updateKept", R"({"add": ["a"]})", {"keys"}},
      {"getBag", "{}", {"keys"}},
      {"setBag", R"({"keys": ["a"]})", {"ok"}},
      {"classify", "{}", {"score", "sensitive"}},
      {"analyzePhotos", "{}", {"items", "cached", "unsupported"}},
      {"getSettings", "{}", {}},
      {"setSettings", "{}", {"ok"}},
      {"getRegion", "{}", {"russia", "network", "sim", "tz", "country"}},
      {"getStats", "{}", {}},
      {"addStats", "{}", {}},
      {"cacheInfo", "{}", {"free", "total", "access", "cacheClear", "systemTrash"}},
      {"clearCache", "{}", {"unsupported"}},
      {"openCacheAccess", "{}", {}},
      {"pinWidget", "{}", {"ok"}},
      {"openLink", "{}", {}},
  };
  for (const auto& m : methods) {
    const Response response = app.call(m.method, m.options);
    ASSERT_EQ(response.status, 200u) << m.method << ": " << response.body;
    const Json body = response.json();
    ASSERT_TRUE(body.is_object()) << m.method;
    if (!body.contains("data")) {
      EXPECT_TRUE(body.empty()) << m.method << ": " << response.body;
      EXPECT_TRUE(m.dataKeys.empty()) << m.method << " answered without data";
      continue;
    }
    ASSERT_TRUE(body["data"].is_object()) << m.method;
    for (const auto& key : m.dataKeys)
      EXPECT_TRUE(body["data"].contains(key)) << m.method << "." << key;
  }
  EXPECT_EQ(app.call("checkAccess").json()["data"]["state"], "denied");
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, RefusesWhatDoesNotComeFromTheServedPage) {
  const Running app = start();
  const fs::path thumbs = root_ / "container/Library/Caches/thumbs2";
  fs::create_directories(thumbs);
  fs::create_symlink("/etc/passwd", thumbs / "link.jpg");

  auto modified = [&](auto change) {
    auto r = app.request(http::verb::post, "/bridge/DedoDurur/checkAccess", "{}");
    change(r);
    return app.send(r).status;
  };
  EXPECT_EQ(app.call("noSuchMethod").status, 404u);
  EXPECT_EQ(app.send(app.request(http::verb::post, "/bridge/Other/checkAccess", "{}")).status,
            404u);
  EXPECT_EQ(modified([](auto& r) { r.erase(http::field::authorization); }), 401u);
  EXPECT_EQ(modified([](auto& r) {
              r.set(http::field::authorization, "Bearer " + std::string(64, '0'));
            }),
            401u);
  EXPECT_EQ(modified([](auto& r) { r.set(http::field::host, "evil.example"); }), 403u);
  EXPECT_EQ(modified([](auto& r) { r.set(http::field::origin, "http://evil.example"); }), 403u);
  EXPECT_EQ(app.call("checkAccess", "{\"a\": ").status, 400u);
  EXPECT_EQ(app.call("checkAccess", "[]").status, 400u);
  EXPECT_EQ(app.send(app.request(http::verb::get, "/bridge/DedoDurur/checkAccess")).status, 405u);
  EXPECT_EQ(app.send(app.request(http::verb::get, "/files/etc/passwd")).status, 404u);
  EXPECT_EQ(app.send(app.request(http::verb::get,
                                 "/files" + thumbs.string() + "/%2e%2e/%2e%2e/%2e%2e/ready.json"))
                .status,
            404u);
  EXPECT_EQ(app.send(app.request(http::verb::get, "/files" + thumbs.string() + "/link.jpg")).status,
            404u);
  const Response error = app.call("noSuchMethod");
  EXPECT_TRUE(error.json()["error"].contains("code"));
  EXPECT_TRUE(error.json()["error"].contains("message"));
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, RefusesABodyOver16MiB) {
  const Running app = start();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(app.endpoint());
  const std::string body(17 * 1024 * 1024, ' ');
  const std::string head = "POST /bridge/DedoDurur/checkAccess HTTP/1.1\r\nHost: " + app.host() +
                           "\r\nAuthorization: Bearer " + app.token +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The server answers as soon as it has the header; the body goes on being sent meanwhile.
  std::thread writer([&] {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(head), ignored);
    asio::write(socket, asio::buffer(body), ignored);
  });
  beast::flat_buffer buffer;
  const Response response = readResponse(socket, buffer);
  writer.join();
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(app.call("checkAccess").status, 200u);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, TheLaunchAddressOpensThePageAndItsFiles) {
  const Running app = start();
  EXPECT_EQ(fs::status(root_ / "ready.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  http::request<http::string_body> launch(http::verb::get, "/?token=" + app.token, 11);
  launch.set(http::field::host, app.host());
  const Response redirect = app.send(launch);
  ASSERT_EQ(redirect.status, 303u);
  const std::string cookie =
      redirect.header("Set-Cookie").substr(0, redirect.header("Set-Cookie").find(';'));

  auto withCookie = [&](const std::string& target) {
    http::request<http::string_body> r(http::verb::get, target, 11);
    r.set(http::field::host, app.host());
    r.set(http::field::cookie, cookie);
    return app.send(r);
  };
  const Response page = withCookie("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("bridge.js"), std::string::npos);
  EXPECT_EQ(withCookie("/bridge.js").header("Content-Type"), "text/javascript; charset=utf-8");
  http::request<http::string_body> bare(http::verb::get, "/", 11);
  bare.set(http::field::host, app.host());
  EXPECT_EQ(app.send(bare).status, 401u);

  // A thumbnail, whole and in part.
  const fs::path thumbs = root_ / "container/Library/Caches/thumbs2";
  fs::create_directories(thumbs);
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(thumbs / "t.jpg", std::ios::binary) << bytes;
  const std::string target = "/files" + thumbs.string() + "/t.jpg";
  const Response whole = withCookie(target);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  auto ranged = app.request(http::verb::get, target);
  ranged.set(http::field::range, "bytes=1000-1999");
  const Response part = app.send(ranged);
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, bytes.substr(1000, 1000));
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000-1999/100000");
  ranged.set(http::field::range, "bytes=200000-");
  const Response outside = app.send(ranged);
  EXPECT_EQ(outside.status, 416u);
  EXPECT_EQ(outside.header("Content-Range"), "bytes */100000");
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, AnswersManyCallsInFlightAndSurvivesDroppedConnections) {
  const Running app = start();
  asio::io_context io;
  {
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 64; ++i) {
      sockets.emplace_back(io).connect(app.endpoint());
      http::write(sockets.back(), app.request(http::verb::post, "/bridge/DedoDurur/getBag", "{}"));
    }
    for (auto& socket : sockets) {
      beast::flat_buffer buffer;
      const Response response = readResponse(socket, buffer);
      EXPECT_EQ(response.status, 200u);
      EXPECT_TRUE(response.json()["data"]["keys"].is_array());
    }
  }

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  {
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 1000; ++i) sockets.emplace_back(io).connect(app.endpoint());
  }
  EXPECT_EQ(app.call("checkAccess").status, 200u);

  const Finished finished = stop();
  EXPECT_EQ(finished.status, 0) << finished.standardError;
  EXPECT_FALSE(fs::exists(root_ / "ready.json"));
}

TEST_F(ProgramTest, KeepsTheBagAcrossARestart) {
  const Running first = start();
  ASSERT_EQ(first.call("setBag", R"({"keys": ["one", "two"]})").status, 200u);
  EXPECT_EQ(stop().status, 0);
  const Running second = start();
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(second.call("getBag").json()["data"]["keys"], Json({"one", "two"}));
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, RefusesBadCommandLinesWithOneLine) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string takenPort = std::to_string(taken.local_endpoint().port());
  const std::vector<std::vector<std::string>> cases = {
      {"--host", "0.0.0.0"},
      {"--host", "192.0.2.1"},
      {"--host", "::"},
      {"--host", "localhost"},
      {"--port", takenPort},
      {"--port", "70000"},
      {"--library", (root_ / "missing").string()},
      {"--web", (root_ / "missing").string()},
      {"--access", "maybe"},
      {"--no-such-option"},
      {"--port"},
  };
  for (const auto& extra : cases) {
    const Finished finished = refused(extra);
    EXPECT_EQ(finished.status, 2) << extra[0];
    EXPECT_EQ(std::count(finished.standardError.begin(), finished.standardError.end(), '\n'), 1)
        << extra[0] << ": " << finished.standardError;
  }
}

}  // namespace
