/*
 * Runs the program under test as a child process and talks to it over HTTP like its pages. A
 * test's run goes from building arguments, through the spawn and the first line on standard
 * output, to the ready file, whose port and tokens address all later requests. Requests go over
 * their own connections, either answered at once or left open for the test to finish. Everything
 * lives under one temporary root, so successive runs in a test find the same container and
 * library, and a run's standard error and exit status are collected when it ends.
 */
#include "e2e/program_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string_view>
#include <utility>

#include "demo_media.h"

#ifndef DEDODURUR_PROGRAM
#error "DEDODURUR_PROGRAM must name the program under test"
#endif

extern "C" char** environ;

namespace dd::e2e {

Program::Program(const fs::path& root, std::vector<std::string> arguments,
                 std::vector<std::string> environment) {
  // Inherited XDG_ entries are dropped so the user's own folders stay out of the run; the loop
  // below points three of them into the test's root instead.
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
  // These arrays point into the strings of `arguments` and `environment`, so neither vector may
  // change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or reading would never meet the end of the stream
  // after the child exits.
  close(out[1]);
  close(err[1]);
  stdout_ = out[0];
  stderr_ = err[0];
}

// finish() sets the pid to -1 once it has reaped the child, and the check matters: kill(-1,
// SIGKILL) would signal every process the user may signal.
Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(stdout_);
  close(stderr_);
}

// Reads one byte at a time so nothing after the newline is taken from the pipe. The timeout
// restarts with each byte. Timeout, end of stream and a blank line all give an empty string, and a
// partial line is dropped.
std::string Program::firstLine() {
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

// Signal 0 sends nothing and just waits for the program to end by itself; a negative limit waits
// without end. Standard error is drained before waitpid, since a child blocked on a full pipe
// would never exit. A child ended by a signal, including the kill after a hang, reports status -1.
Finished Program::finish(int signal, int hangLimitMs) {
  if (signal != 0) kill(pid_, signal);
  Finished finished;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs);
  char buffer[4096];
  while (true) {
    int wait = -1;
    if (hangLimitMs >= 0 && !finished.hung) {
      // With a limit of 5000 and 1200 ms gone, poll waits 3800. Past the deadline the value is
      // held at 0, because a negative one would make poll wait forever.
      wait = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(giveUp -
                                                                   std::chrono::steady_clock::now())
                 .count()));
    }
    pollfd ready{stderr_, POLLIN, 0};
    if (poll(&ready, 1, wait) == 0) {
      // The standard error closes with the program, so silence until now is a hang.
      finished.hung = true;
      kill(pid_, SIGKILL);
      continue;  // then read to the end without a limit
    }
    const ssize_t n = read(stderr_, buffer, sizeof buffer);
    if (n <= 0) break;
    finished.standardError.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

// `buffer` may keep bytes read past this response, so further reads on the same connection need
// the same buffer. `head` tells the parser that no body follows, whatever Content-Length says;
// otherwise the read would wait for it.
Response readResponse(tcp::socket& socket, beast::flat_buffer& buffer, bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head);
  http::read(socket, buffer, parser);
  Response response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get())
    response.headers[std::string(field.name_string())] = std::string(field.value());
  response.body = parser.get().body();
  return response;
}

// Returns once the request is written, with the response still unread, so a test can act while the
// program holds the call open.
OpenCall::OpenCall(const tcp::endpoint& endpoint, const http::request<http::string_body>& request)
    : socket_(io_) {
  socket_.connect(endpoint);
  http::write(socket_, request);
}

Response OpenCall::finish() { return readResponse(socket_, buffer_); }

http::request<http::string_body> ListenerClient::request(http::verb verb, const std::string& target,
                                                         std::string body) const {
  http::request<http::string_body> r(verb, target, 11);
  r.set(http::field::host, host());
  r.set(http::field::authorization, "Bearer " + token_);
  r.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  r.prepare_payload();
  return r;
}

Response ListenerClient::send(const http::request<http::string_body>& request) const {
  return open(request)->finish();
}

std::unique_ptr<OpenCall> ListenerClient::open(
    const http::request<http::string_body>& request) const {
  return std::make_unique<OpenCall>(endpoint(), request);
}

Response Running::call(const std::string& method, const std::string& body) const {
  return send(request(http::verb::post, "/bridge/DedoDurur/" + method, body));
}

std::unique_ptr<OpenCall> Running::startCall(const std::string& method) const {
  return bridge().open(request(http::verb::post, "/bridge/DedoDurur/" + method, "{}"));
}

Json Running::consentState() const {
  return sendToConsent(consentRequest(http::verb::get, "/state")).json();
}

Response Running::answer(const Json& choice) const {
  return sendToConsent(consentRequest(http::verb::post, "/answer", choice.dump()));
}

ProgramTest::ProgramTest() {
  // Symbolic links are resolved here so that paths can be compared as text with those the program
  // reports.
  root_ = fs::canonical(temp_.path());
  fs::create_directories(root_ / "library");
}

// Port 0 lets the system pick a free port; start() learns the real one from the ready file.
std::vector<std::string> ProgramTest::arguments(std::vector<std::string> extra) const {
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

// A previous Program is destroyed only after the new one is spawned, so stop a run first or both
// briefly share one container. Failure is recorded and gives a default Running, which callers must
// check before use.
Running ProgramTest::start(std::vector<std::string> extra) {
  program_ = std::make_unique<Program>(root_, arguments(std::move(extra)));
  const std::string line = program_->firstLine();
  if (line.empty()) {
    ADD_FAILURE() << "the program did not start: " << program_->finish().standardError;
    return {};
  }
  // Read only after the first line has arrived, so the program must have written the file by then.
  // A missing or malformed file parses to a discarded value, not an exception.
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

void ProgramTest::installTestBrowser(const fs::path& noted) const {
  const fs::path applications = root_ / "XDG_DATA_HOME/applications";
  fs::create_directories(applications);
  fs::create_directories(root_ / "XDG_CONFIG_HOME");
  const fs::path script = root_ / "browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << noted.string()
                        << ".tmp'\ncat \"${1#file://}\" >> '" << noted.string() << ".tmp'\nmv '"
                        << noted.string() << ".tmp' '" << noted.string() << "'\n";
  fs::permissions(script, fs::perms(0700));
  std::ofstream(applications / "test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=text/html;\n";
  std::ofstream(root_ / "XDG_CONFIG_HOME/mimeapps.list")
      << "[Default Applications]\ntext/html=test-browser.desktop\n";
}

std::optional<ProgramTest::BrowserNote> ProgramTest::takeBrowserNote(const fs::path& noted) const {
  // The script runs once the program's main loop does; its note appears whole (it is renamed).
  pollfd none{};
  for (int waited = 0; !fs::exists(noted) && waited < kStartTimeoutMs; waited += 50)
    poll(&none, 0, 50);
  std::ifstream notes(noted);
  if (!notes) return std::nullopt;
  BrowserNote note;
  std::getline(notes, note.argument);
  note.page.assign(std::istreambuf_iterator<char>(notes), {});
  // Removed so that the next call waits for a new note.
  fs::remove(noted);
  return note;
}

std::vector<std::string> ProgramTest::argumentsWithBrowser(std::vector<std::string> extra) const {
  std::vector<std::string> all = arguments(std::move(extra));
  // erase needs a found element; arguments() always supplies this flag.
  all.erase(std::find(all.begin(), all.end(), "--no-browser"));
  return all;
}

// For arguments that make the program exit by itself.
Finished ProgramTest::refused(std::vector<std::string> extra) {
  Program program(root_, arguments(std::move(extra)));
  return program.finish();
}

// Makes eight pictures and videos, six of them in Camera, plus an audio file that scans are
// expected to leave out. A failed ASSERT leaves only this function, so the calling test goes on.
void ProgramTest::fillLibrary() {
  ASSERT_TRUE(dd::demo::ffmpegAvailable()) << "the tests need the ffmpeg program";
  for (int i = 1; i <= 5; ++i) {
    dd::demo::ExifTags exif;
    exif.dateTimeOriginal = "2023:05:0" + std::to_string(i) + " 09:00:00";
    exif.offsetTimeOriginal = "+00:00";
    ASSERT_TRUE(dd::demo::writeJpeg(library() / "Camera" / kPhotos[i - 1], 320, 240, i, exif));
  }
  ASSERT_TRUE(dd::demo::writeJpeg(library() / "WhatsApp Images" / kMessengerCopy, 160, 120, 9));
  ASSERT_TRUE(
      dd::demo::writePng(library() / "Screenshots" / "Screenshot_20230506-100000.png", 90, 195, 7));
  dd::demo::VideoClip clip;
  clip.creationTime = "2023-05-07T12:00:00Z";
  ASSERT_TRUE(dd::demo::writeVideo(library() / "Camera" / kVideo, clip));
  ASSERT_TRUE(dd::demo::writeAudio(library() / "Telegram" / "voice.m4a", 1));
}

Running ProgramTest::startOnLibrary() {
  fillLibrary();
  return start({"--access", "granted"});
}

std::map<std::string, std::string> urisByName(const Running& app) {
  std::map<std::string, std::string> uris;
  // Copied out, since the response it comes from is a temporary. Should two items share a name,
  // the later one wins.
  const Json items = app.call("scan").json()["data"]["items"];
  for (const Json& item : items) uris[item["name"].get<std::string>()] = item["uri"];
  return uris;
}

}  // namespace dd::e2e
