// The real program, started as a person starts it, and an HTTP client that talks to it as the
// page does. Shared by the end-to-end test files.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// GCC's optimiser, with the sanitizers on, takes Beast's optional content length for
// uninitialised; the warning is in Boost, not here. Clang has no such warning.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "demo_media.h"
#include "fakes/fake_platform.h"

#ifndef DEDODURUR_PROGRAM
#error "DEDODURUR_PROGRAM must name the program under test"
#endif

extern "C" char** environ;

namespace dd::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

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

inline Response readResponse(tcp::socket& socket, beast::flat_buffer& buffer) {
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

// A request sent on a connection of its own, its answer read later: a call that waits for
// the person stays open while the test goes on.
class OpenCall {
 public:
  OpenCall(const tcp::endpoint& endpoint, const http::request<http::string_body>& request)
      : socket_(io_) {
    socket_.connect(endpoint);
    http::write(socket_, request);
  }
  Response finish() { return readResponse(socket_, buffer_); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The parts of a running program the tests talk to.
struct Running {
  std::uint16_t port = 0;
  std::string token;
  std::string url;
  // The consent listener: "http://127.0.0.1:PORT/#token=TOKEN".
  std::string consentUrl;
  std::uint16_t consentPort = 0;
  std::string consentToken;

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

  std::unique_ptr<OpenCall> startCall(const std::string& method) const {
    return std::make_unique<OpenCall>(
        endpoint(), request(http::verb::post, "/bridge/DedoDurur/" + method, "{}"));
  }

  tcp::endpoint consentEndpoint() const {
    return {asio::ip::make_address("127.0.0.1"), consentPort};
  }
  std::string consentHost() const { return "127.0.0.1:" + std::to_string(consentPort); }

  // A request to the consent listener with its token.
  http::request<http::string_body> consentRequest(http::verb verb, const std::string& target,
                                                  std::string body = {}) const {
    http::request<http::string_body> r(verb, target, 11);
    r.set(http::field::host, consentHost());
    r.set(http::field::authorization, "Bearer " + consentToken);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
  }

  Response sendToConsent(const http::request<http::string_body>& r) const {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(consentEndpoint());
    http::write(socket, r);
    beast::flat_buffer buffer;
    return readResponse(socket, buffer);
  }

  Json consentState() const {
    return sendToConsent(consentRequest(http::verb::get, "/state")).json();
  }
  Response answer(const Json& choice) const {
    return sendToConsent(consentRequest(http::verb::post, "/answer", choice.dump()));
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
  Running start(std::vector<std::string> extra = {}) {
    program_ = std::make_unique<Program>(root_, arguments(std::move(extra)));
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
    running.consentUrl = ready.value("consentUrl", "");
    const std::string consentPrefix = "http://127.0.0.1:";
    const std::string tokenMark = "/#token=";
    const auto mark = running.consentUrl.find(tokenMark);
    EXPECT_TRUE(running.consentUrl.starts_with(consentPrefix) && mark != std::string::npos)
        << running.consentUrl;
    if (mark != std::string::npos) {
      running.consentPort = static_cast<std::uint16_t>(
          std::stoi(running.consentUrl.substr(consentPrefix.size(), mark - consentPrefix.size())));
      running.consentToken = running.consentUrl.substr(mark + tokenMark.size());
    }
    EXPECT_NE(line.find(running.url), std::string::npos) << line;
    return running;
  }

  Finished stop() { return program_->finish(SIGTERM); }

  // A program run expected to refuse its command line.
  Finished refused(std::vector<std::string> extra) {
    Program program(root_, arguments(std::move(extra)));
    return program.finish();
  }

  fs::path library() const { return root_ / "library"; }
  fs::path trash() const { return root_ / "XDG_DATA_HOME" / "Trash"; }

  // Five camera photos, a messenger copy, a screenshot, a video and a voice note.
  void fillLibrary() {
    ASSERT_TRUE(dd::demo::ffmpegAvailable()) << "the tests need the ffmpeg program";
    for (int i = 1; i <= 5; ++i) {
      dd::demo::ExifTags exif;
      exif.dateTimeOriginal = "2023:05:0" + std::to_string(i) + " 09:00:00";
      exif.offsetTimeOriginal = "+00:00";
      ASSERT_TRUE(dd::demo::writeJpeg(library() / "Camera" / kPhotos[i - 1], 320, 240, i, exif));
    }
    ASSERT_TRUE(dd::demo::writeJpeg(library() / "WhatsApp Images" / kMessengerCopy, 160, 120, 9));
    ASSERT_TRUE(dd::demo::writePng(library() / "Screenshots" / "Screenshot_20230506-100000.png", 90,
                                   195, 7));
    dd::demo::VideoClip clip;
    clip.creationTime = "2023-05-07T12:00:00Z";
    ASSERT_TRUE(dd::demo::writeVideo(library() / "Camera" / kVideo, clip));
    ASSERT_TRUE(dd::demo::writeAudio(library() / "Telegram" / "voice.m4a", 1));
  }

  // The program on the filled library, with access granted.
  Running startOnLibrary() {
    fillLibrary();
    return start({"--access", "granted"});
  }

  static constexpr const char* kPhotos[] = {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg",
                                            "IMG_0004.jpg", "IMG_0005.jpg"};
  static constexpr const char* kMessengerCopy = "IMG-20230502-WA0001.jpg";
  static constexpr const char* kVideo = "VID_0001.mp4";

  dd::testing::TempFolder temp_;
  fs::path root_;
  std::unique_ptr<Program> program_;
};

// The scan's URIs by file name.
inline std::map<std::string, std::string> urisByName(const Running& app) {
  std::map<std::string, std::string> uris;
  const Json items = app.call("scan").json()["data"]["items"];
  for (const Json& item : items) uris[item["name"].get<std::string>()] = item["uri"];
  return uris;
}

}  // namespace dd::e2e
