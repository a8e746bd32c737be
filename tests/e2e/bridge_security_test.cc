// The bridge as another program on this machine meets it: no credential to pick up, nothing
// to frame, no file outside the caches, and no way to crowd out the page's calls.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;

// What the page's convertFileSrc puts in a file's address.
std::string capability(const std::string& token, const std::string& path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest, &length);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// One request written as bytes, its answer read; HEAD answers are read without a body.
Response exchange(const Running& app, const std::string& text, bool head = false) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(app.endpoint());
  asio::write(socket, asio::buffer(text));
  beast::flat_buffer buffer;
  return readResponse(socket, buffer, head);
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class BridgeSecurityTest : public ProgramTest {
 protected:
  fs::path thumbs() const { return root_ / "container/Library/Caches/thumbs2"; }
};

TEST_F(BridgeSecurityTest, AThumbnailLoadsWithItsCapabilityAndNothingElse) {
  const Running app = startOnLibrary();
  const auto uris = urisByName(app);
  const std::string first =
      app.call("thumbnail", Json{{"uri", uris.at(kPhotos[0])}}.dump()).json()["data"]["path"];
  const std::string second =
      app.call("thumbnail", Json{{"uri", uris.at(kPhotos[1])}}.dump()).json()["data"]["path"];
  ASSERT_FALSE(first.empty());
  auto load = [&](const std::string& path, const std::string& query) {
    http::request<http::string_body> r(http::verb::get, "/files" + path + query, 11);
    r.set(http::field::host, app.host());
    return app.send(r);
  };
  const Response image = load(first, "?cap=" + capability(app.token, first));
  EXPECT_EQ(image.status, 200u);
  EXPECT_TRUE(image.body.starts_with("\xff\xd8\xff"));
  EXPECT_EQ(image.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(load(second, "?cap=" + capability(app.token, first)).status, 401u);
  EXPECT_EQ(load(first, "?cap=" + capability(std::string(64, '0'), first)).status, 401u);
  EXPECT_EQ(load(first, "").status, 401u);
  EXPECT_EQ(app.send(app.request(http::verb::get, "/files" + second)).status, 200u);

  const Response head = exchange(app,
                                 "HEAD /files" + first + "?cap=" + capability(app.token, first) +
                                     " HTTP/1.1\r\nHost: " + app.host() + "\r\n\r\n",
                                 true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(image.body.size()));
  EXPECT_EQ(stop().status, 0);
}

TEST_F(BridgeSecurityTest, RefusesAmbiguousFraming) {
  const Running app = start();
  const std::string call = "POST /bridge/DedoDurur/checkAccess HTTP/1.1\r\nHost: " + app.host() +
                           "\r\nAuthorization: Bearer " + app.token + "\r\n";
  const struct {
    const char* name;
    std::string request;
    unsigned expected;
  } cases[] = {
      {"a plain call", call + "Content-Length: 2\r\n\r\n{}", 200},
      {"a chunked call", call + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200},
      {"two Host fields", call + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"the same Host twice", call + "Host: " + app.host() + "\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"gzip", call + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"gzip then chunked", call + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(app, c.request).status, c.expected) << c.name;
  EXPECT_EQ(stop().status, 0);
}

// Bodies are not read before the token is checked: refusals come at once while the bodies
// are still unsent, and the page's calls go on being answered.
TEST_F(BridgeSecurityTest, RefusesStalledBodiesBeforeReadingThem) {
  const Running app = start();
  asio::io_context io;
  std::vector<tcp::socket> stalled;
  const std::string head = "POST /bridge/DedoDurur/setBag HTTP/1.1\r\nHost: " + app.host() +
                           "\r\nContent-Length: 16777216\r\n\r\n" + std::string(4096, ' ');
  for (int i = 0; i < 100; ++i) {
    stalled.emplace_back(io).connect(app.endpoint());
    asio::write(stalled.back(), asio::buffer(head));
  }
  for (auto& socket : stalled) {
    beast::flat_buffer buffer;
    EXPECT_EQ(readResponse(socket, buffer).status, 401u);
  }
  EXPECT_EQ(app.call("checkAccess").status, 200u);
  EXPECT_EQ(stop().status, 0);
}

// More slow clients than the server keeps: the oldest go, and a call is answered.
TEST_F(BridgeSecurityTest, SlowClientsDoNotCrowdOutACall) {
  const Running app = start();
  asio::io_context io;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 400; ++i) {
    slow.emplace_back(io).connect(app.endpoint());
    asio::write(slow.back(),
                asio::buffer(std::string("POST /bridge/DedoDurur/checkAccess HTTP/1.1\r\nHo")));
  }
  EXPECT_EQ(app.call("checkAccess").status, 200u);
  // The first of them has been closed to make room.
  char byte;
  boost::system::error_code ec;
  slow.front().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(stop().status, 0);
}

TEST_F(BridgeSecurityTest, ServesNoFileOutsideTheCachesWhateverIsPutThere) {
  // A cache folder that is a link to the root at start is not served at all.
  fs::create_directories(thumbs().parent_path());
  fs::create_symlink("/", thumbs());
  const Running app = start();
  EXPECT_EQ(app.send(app.request(http::verb::get, "/files/etc/passwd")).status, 404u);
  EXPECT_EQ(
      app.send(app.request(http::verb::get, "/files" + thumbs().string() + "/etc/passwd")).status,
      404u);
  const Finished finished = stop();
  EXPECT_NE(finished.standardError.find("not serving"), std::string::npos)
      << finished.standardError;
}

TEST_F(BridgeSecurityTest, NeitherAFifoNorASwappedLinkGetsThrough) {
  const Running app = start({"--access", "granted"});
  const fs::path previews = root_ / "container/Library/Caches/video_preview";
  ASSERT_EQ(::mkfifo((previews / "pipe.mp4").c_str(), 0600), 0);
  EXPECT_EQ(
      app.send(app.request(http::verb::get, "/files" + previews.string() + "/pipe.mp4")).status,
      404u);
  EXPECT_EQ(app.call("checkAccess").status, 200u) << "the I/O thread is not waiting on the FIFO";

  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/secret.mp4") << "secret";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      fs::create_symlink(root_ / "outside/secret.mp4", previews / "x.link");
      fs::rename(previews / "x.link", previews / "x.mp4");
      std::ofstream(previews / "x.regular") << "inside";
      fs::rename(previews / "x.regular", previews / "x.mp4");
    }
  });
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(app.endpoint());
  beast::flat_buffer buffer;
  const auto request = app.request(http::verb::get, "/files" + previews.string() + "/x.mp4");
  for (int i = 0; i < 500; ++i) {
    http::write(socket, request);
    const Response response = readResponse(socket, buffer);
    ASSERT_NE(response.body, "secret");
  }
  done = true;
  swapper.join();
  // The swapper always ends with the regular file in place, and that one is served: the
  // refusals above were of the link, not of the name.
  http::write(socket, request);
  const Response last = readResponse(socket, buffer);
  EXPECT_EQ(last.status, 200u);
  EXPECT_EQ(last.body, "inside");
  EXPECT_EQ(stop().status, 0);
}

TEST_F(BridgeSecurityTest, WhatItWritesIsThisUsersAlone) {
  const Running app = startOnLibrary();
  const auto uris = urisByName(app);
  const std::string thumbnail =
      app.call("thumbnail", Json{{"uri", uris.at(kPhotos[0])}}.dump()).json()["data"]["path"];
  const std::string preview =
      app.call("mediaUrl", Json{{"uri", uris.at(kVideo)}}.dump()).json()["data"]["path"];
  ASSERT_EQ(app.call("updateKept", R"({"add": ["k"]})").status, 200u);
  ASSERT_EQ(app.call("setBag", R"({"keys": ["k"]})").status, 200u);
  EXPECT_EQ(stop().status, 0);
  for (const fs::path& file : {fs::path(thumbnail), fs::path(preview)})
    EXPECT_EQ(modeOf(file), 0600u) << file;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "container")) {
    if (entry.is_symlink()) continue;
    EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  EXPECT_EQ(modeOf(root_ / "container"), 0700u);
}

// The browser is handed a page of ours, never the address: a command line is for every user
// of the machine to read. Here the browser is a script that notes what it was given.
TEST_F(BridgeSecurityTest, TheBrowserIsGivenALaunchPageNotTheToken) {
  const fs::path noted = root_ / "browser-arguments";
  installTestBrowser(noted);
  program_ = std::make_unique<Program>(root_, argumentsWithBrowser());
  ASSERT_FALSE(program_->firstLine().empty());
  std::ifstream readyFile(root_ / "ready.json");
  const Json ready = Json::parse(readyFile, nullptr, false);
  const std::string token = ready.value("token", "");
  ASSERT_EQ(token.size(), 64u);

  const std::optional<BrowserNote> note = takeBrowserNote(noted);
  ASSERT_TRUE(note) << "the browser was not started";
  const std::string& argument = note->argument;
  const std::string& page = note->page;
  EXPECT_EQ(argument.find(token), std::string::npos) << argument;
  // GIO hands a local file's URI to a %u handler as a path.
  const fs::path launch =
      argument.starts_with("file://") ? argument.substr(std::string("file://").size()) : argument;
  EXPECT_EQ(launch.parent_path(), root_ / "container");
  EXPECT_EQ(modeOf(launch), 0600u);
  EXPECT_NE(page.find(ready.value("url", "?")), std::string::npos) << page;
  EXPECT_EQ(stop().status, 0);
  EXPECT_FALSE(fs::exists(launch)) << "the launch page outlived the program";
}

}  // namespace
