// The real program, started as a person starts it, and an HTTP client that talks to its
// listeners (the bridge and the consent page) as the page does. Shared by the end-to-end
// test files.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/beast_client.h"
#include "fakes/temp_folder.h"

namespace dd::e2e {

namespace fs = std::filesystem;
using namespace dd::testing::beast_client;  // asio, beast, http, tcp
using Json = nlohmann::json;

// The bounded wait for the program's first line; reaching it means the program is broken.
constexpr int kStartTimeoutMs = 60'000;

struct Finished {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string standardError;
  bool hung = false;  // still running at the hang limit, then killed
};

// One run of the program with its own folders. Everything it writes lands in `root`.
class Program {
 public:
  // Starts the program with `arguments`, its XDG folders under `root` and no other XDG
  // setting of ours but those of `environment` ("NAME=value"); a failure to start fails the
  // test.
  Program(const fs::path& root, std::vector<std::string> arguments,
          std::vector<std::string> environment = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Kills the program if it still runs.
  ~Program();

  // The first line of standard output: the program prints it once it is listening. Empty
  // when the program ended (or took too long) first.
  std::string firstLine();
  // Sends `signal` (none with 0), then waits for the exit and reads what is left of the
  // standard error. A program still running `hangLimitMs` later is killed and reported hung;
  // the limit only tells a hang from a slow exit, it measures nothing.
  Finished finish(int signal = 0, int hangLimitMs = -1);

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

// One response from `socket`, bodies up to 64 MiB (none read when `head`: the answer to a HEAD);
// throws on a broken connection or message.
Response readResponse(tcp::socket& socket, beast::flat_buffer& buffer, bool head = false);

// A request sent on a connection of its own, its answer read later: a call that waits for
// the person stays open while the test goes on.
class OpenCall {
 public:
  // Connects and writes `request`; throws when the listener cannot be reached.
  OpenCall(const tcp::endpoint& endpoint, const http::request<http::string_body>& request);
  // Blocks until the answer has been read.
  Response finish();

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// One loopback listener of the program and the token it wants: the bridge or the consent
// page, which speak the same HTTP with a bearer token each.
class ListenerClient {
 public:
  ListenerClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // A request with the listener's Host and token, its length set.
  http::request<http::string_body> request(http::verb verb, const std::string& target,
                                           std::string body = {}) const;
  // Sends `request` on a new connection and reads the answer; throws when the listener
  // cannot be reached or the answer cannot be read.
  Response send(const http::request<http::string_body>& request) const;
  // Sends `request` on a new connection, the answer to be read later.
  std::unique_ptr<OpenCall> open(const http::request<http::string_body>& request) const;

 private:
  std::uint16_t port_;
  std::string token_;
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

  ListenerClient bridge() const { return {port, token}; }
  ListenerClient consent() const { return {consentPort, consentToken}; }

  tcp::endpoint endpoint() const { return bridge().endpoint(); }
  std::string host() const { return bridge().host(); }
  http::request<http::string_body> request(http::verb verb, const std::string& target,
                                           std::string body = {}) const {
    return bridge().request(verb, target, std::move(body));
  }
  Response send(const http::request<http::string_body>& r) const { return bridge().send(r); }
  // A plugin method through the bridge, answered now or left open.
  Response call(const std::string& method, const std::string& body = "{}") const;
  std::unique_ptr<OpenCall> startCall(const std::string& method) const;

  tcp::endpoint consentEndpoint() const { return consent().endpoint(); }
  std::string consentHost() const { return consent().host(); }
  http::request<http::string_body> consentRequest(http::verb verb, const std::string& target,
                                                  std::string body = {}) const {
    return consent().request(verb, target, std::move(body));
  }
  Response sendToConsent(const http::request<http::string_body>& r) const {
    return consent().send(r);
  }
  // The consent page's view of the open question, and a person's answer to it.
  Json consentState() const;
  Response answer(const Json& choice) const;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest();

  // The command line of a run in this test's folders, with `extra` after it.
  std::vector<std::string> arguments(std::vector<std::string> extra = {}) const;

  // Starts the program and waits until it is listening; an empty Running (and a failed
  // test) when it does not get there.
  Running start(std::vector<std::string> extra = {});
  // Ends the program started last with SIGTERM.
  Finished stop() { return program_->finish(SIGTERM); }
  // A program run expected to refuse its command line.
  Finished refused(std::vector<std::string> extra);

  fs::path library() const { return root_ / "library"; }
  fs::path trash() const { return root_ / "XDG_DATA_HOME" / "Trash"; }

  // Makes the desktop's browser (for text/html, in this test's XDG folders) a script that
  // writes what it was given to `noted`: the argument on the first line, then the file it names.
  // The note appears whole (it is renamed into place).
  void installTestBrowser(const fs::path& noted) const;
  // What the test browser was given, once it has run (bounded by kStartTimeoutMs); the note is
  // removed, so that the next start writes a new one. Nothing when the browser never ran.
  struct BrowserNote {
    std::string argument;  // its first argument
    std::string page;      // the file that argument names
  };
  std::optional<BrowserNote> takeBrowserNote(const fs::path& noted) const;
  // `arguments(extra)` without "--no-browser".

  std::vector<std::string> argumentsWithBrowser(std::vector<std::string> extra = {}) const;

  // Five camera photos, a messenger copy, a screenshot, a video and a voice note.
  void fillLibrary();
  // The program on the filled library, with access granted.
  Running startOnLibrary();

  static constexpr const char* kPhotos[] = {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg",
                                            "IMG_0004.jpg", "IMG_0005.jpg"};
  static constexpr const char* kMessengerCopy = "IMG-20230502-WA0001.jpg";
  static constexpr const char* kVideo = "VID_0001.mp4";

  dd::testing::TempFolder temp_;
  fs::path root_;
  std::unique_ptr<Program> program_;
};

// The scan's URIs by file name.
std::map<std::string, std::string> urisByName(const Running& app);

}  // namespace dd::e2e
