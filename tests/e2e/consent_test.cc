// Access asked where the person is: the real program's consent listener, answered as its
// page answers, while the web app's calls wait for the answer.
#include <algorithm>

#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;

std::set<std::string> scannedNames(const Running& app) {
  std::set<std::string> names;
  for (const auto& [name, uri] : urisByName(app)) names.insert(name);
  return names;
}

std::map<std::string, Json> albumsByTitle(const Json& state) {
  std::map<std::string, Json> albums;
  for (const Json& album : state["albums"]) albums[album["title"].get<std::string>()] = album;
  return albums;
}

// Until the program has taken the request that opens a question: the consent listener and the
// bridge are two connections, so the state may be read before the request arrives.
void waitForQuestion(const Running& app, const std::string& kind) {
  while (app.consentState()["pending"] != kind) {
  }
}

class ConsentTest : public ProgramTest {
 protected:
  const std::set<std::string> everything_ = {
      kPhotos[0], kPhotos[1],     kPhotos[2], kPhotos[3],
      kPhotos[4], kMessengerCopy, kVideo,     "Screenshot_20230506-100000.png"};
  const std::set<std::string> camera_ = {kPhotos[0], kPhotos[1], kPhotos[2],
                                         kPhotos[3], kPhotos[4], kVideo};
};

TEST_F(ConsentTest, ThePromptWaitsForTheAnswerGivenOnTheConsentPage) {
  fillLibrary();
  const struct {
    const char* name;
    Json answer;
    const char* state;
    std::set<std::string> shown;
  } cases[] = {
      {"all", {{"access", "granted"}}, "granted", everything_},
      {"albums", {{"access", "limited"}, {"albums", {"Camera"}}}, "limited", camera_},
      {"none", {{"access", "denied"}}, "denied", {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const Running app = start({"--access", "prompt"});
    const Json before = app.consentState();
    EXPECT_EQ(before["status"], "prompt");
    EXPECT_EQ(before["pending"], nullptr);
    EXPECT_EQ(before["folder"], library().string());
    const auto albums = albumsByTitle(before);
    ASSERT_EQ(albums.size(), 4u) << before;
    EXPECT_EQ(albums.at("Camera")["count"], 6);
    EXPECT_TRUE(albums.at("Camera")["selected"].is_boolean());

    auto request = app.startCall("requestAccess");
    waitForQuestion(app, "prompt");
    EXPECT_EQ(app.call("checkAccess").json()["data"]["state"], "prompt");
    const Response answered = app.answer(item.answer);
    EXPECT_EQ(answered.status, 200u) << answered.body;
    EXPECT_EQ(answered.json()["pending"], nullptr);
    EXPECT_EQ(request->finish().json()["data"]["state"], item.state);
    EXPECT_EQ(app.call("checkAccess").json()["data"]["state"], item.state);
    EXPECT_EQ(scannedNames(app), item.shown);
    // Answered once: asking again answers at once (limited would show the picker).
    if (item.answer["access"] != "limited") {
      EXPECT_EQ(app.call("requestAccess").json()["data"]["state"], item.state);
    }

    const Finished finished = stop();
    EXPECT_EQ(finished.status, 0);
    // The address is printed where someone at a terminal sees it.
    EXPECT_NE(finished.standardError.find(app.consentUrl), std::string::npos)
        << finished.standardError;
  }
}

TEST_F(ConsentTest, RequestsWhileThePageIsOpenShareOneAnswer) {
  fillLibrary();
  const Running app = start({"--access", "prompt"});
  auto first = app.startCall("requestAccess");
  waitForQuestion(app, "prompt");
  auto second = app.startCall("requestAccess");
  EXPECT_EQ(app.call("checkAccess").json()["data"]["state"], "prompt");
  // Granted, so that the second call answers the same whether it joined the open question or
  // (on a slow machine) reached the library only after the answer; the library's own tests
  // hold the sharing to the letter.
  ASSERT_EQ(app.answer({{"access", "granted"}}).status, 200u);
  EXPECT_EQ(first->finish().json()["data"]["state"], "granted");
  EXPECT_EQ(second->finish().json()["data"]["state"], "granted");
  EXPECT_EQ(app.consentState()["pending"], nullptr);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ConsentTest, ThePickerChangesTheAlbumsOnDoneAndNothingOnCancel) {
  fillLibrary();
  const Running app = start({"--access", "limited", "--limited-albums", "Camera"});
  ASSERT_EQ(scannedNames(app), camera_);

  auto cancelled = app.startCall("requestAccess");
  waitForQuestion(app, "picker");
  const auto albums = albumsByTitle(app.consentState());
  EXPECT_EQ(albums.at("Camera")["selected"], true);
  EXPECT_EQ(albums.at("Screenshots")["selected"], false);
  // The picker chooses albums, not the level.
  EXPECT_EQ(app.answer({{"access", "granted"}}).status, 409u);
  ASSERT_EQ(app.answer({{"access", "limited"}}).status, 200u);
  EXPECT_EQ(cancelled->finish().json()["data"]["state"], "limited");
  EXPECT_EQ(scannedNames(app), camera_);

  auto done = app.startCall("requestAccess");
  waitForQuestion(app, "picker");
  const Response answered =
      app.answer({{"access", "limited"}, {"albums", {"Screenshots", "WhatsApp Images"}}});
  ASSERT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(done->finish().json()["data"]["state"], "limited");
  EXPECT_EQ(scannedNames(app),
            (std::set<std::string>{kMessengerCopy, "Screenshot_20230506-100000.png"}));
  const auto after = albumsByTitle(answered.json());
  EXPECT_EQ(after.at("Camera")["selected"], false);
  EXPECT_EQ(after.at("Screenshots")["selected"], true);
  EXPECT_EQ(stop().status, 0);
}

// A picture cached while access was granted is the picture itself: after "Don't allow", or a
// limit to albums without it, neither the thumbnail method nor /files/ may hand it out, and
// granting again needs no new render.
TEST_F(ConsentTest, ACachedThumbnailIsShownOnlyWhileAccessShowsItsPhoto) {
  fillLibrary();
  const Running app = start({"--access", "granted"});
  const std::string uri = urisByName(app).at(kPhotos[0]);
  auto thumbnail = [&] {
    return app.call("thumbnail", Json{{"uri", uri}}.dump()).json()["data"]["path"];
  };
  const std::string path = thumbnail();
  ASSERT_FALSE(path.empty());
  auto load = [&] { return app.send(app.request(http::verb::get, "/files" + path)).status; };
  ASSERT_EQ(load(), 200u);
  const auto rendered = fs::last_write_time(path);

  ASSERT_EQ(app.answer({{"access", "limited"}, {"albums", {"Screenshots"}}}).status, 200u);
  EXPECT_EQ(thumbnail(), "") << "limited to an album without the photo";
  EXPECT_EQ(load(), 404u) << "limited to an album without the photo";
  ASSERT_EQ(app.answer({{"access", "denied"}}).status, 200u);
  EXPECT_EQ(thumbnail(), "");
  EXPECT_EQ(load(), 404u);

  ASSERT_EQ(app.answer({{"access", "limited"}, {"albums", {"Camera"}}}).status, 200u);
  EXPECT_EQ(thumbnail(), path);
  EXPECT_EQ(load(), 200u);
  ASSERT_EQ(app.answer({{"access", "granted"}}).status, 200u);
  EXPECT_EQ(thumbnail(), path);
  EXPECT_EQ(load(), 200u);
  EXPECT_EQ(fs::last_write_time(path), rendered) << "the cached file is answered, not redrawn";
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ConsentTest, TheSettingsPageChangesAccessWhileTheProgramRuns) {
  fillLibrary();
  const Running app = start({"--access", "granted"});
  ASSERT_EQ(scannedNames(app), everything_);
  // The settings page is the consent page; with --no-browser only its address is printed.
  EXPECT_EQ(app.call("openAppSettings").json(), Json::object());
  const struct {
    Json answer;
    const char* state;
    std::set<std::string> shown;
  } steps[] = {
      {{{"access", "limited"}, {"albums", {"Camera"}}}, "limited", camera_},
      {{{"access", "denied"}}, "denied", {}},
      // Back to limited: the albums chosen before are still chosen.
      {{{"access", "limited"}}, "limited", camera_},
      {{{"access", "granted"}}, "granted", everything_},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.answer.dump());
    const Response answered = app.answer(step.answer);
    ASSERT_EQ(answered.status, 200u) << answered.body;
    EXPECT_EQ(answered.json()["status"], step.state);
    EXPECT_EQ(app.call("checkAccess").json()["data"]["state"], step.state);
    EXPECT_EQ(scannedNames(app), step.shown);
  }
  const Finished finished = stop();
  EXPECT_EQ(finished.status, 0);
  EXPECT_NE(finished.standardError.find("access to your photos is set at " + app.consentUrl),
            std::string::npos)
      << finished.standardError;
}

TEST_F(ConsentTest, RestrictedCannotBeChangedFromThePage) {
  const Running app = start({"--access", "restricted"});
  EXPECT_EQ(app.consentState()["status"], "restricted");
  EXPECT_EQ(app.answer({{"access", "granted"}}).status, 409u);
  EXPECT_EQ(app.call("requestAccess").json()["data"]["state"], "denied");
  EXPECT_EQ(app.consentState()["pending"], nullptr);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ConsentTest, EachListenerTakesOnlyItsOwnToken) {
  const Running app = start({"--access", "prompt"});
  EXPECT_NE(app.consentPort, app.port);
  EXPECT_NE(app.consentToken, app.token);
  EXPECT_EQ(app.consentToken.size(), 64u);

  // The bridge's token opens nothing on the consent listener, and the other way round.
  auto withToken = [](http::request<http::string_body> r, const std::string& token) {
    r.set(http::field::authorization, "Bearer " + token);
    return r;
  };
  EXPECT_EQ(
      app.sendToConsent(withToken(app.consentRequest(http::verb::get, "/state"), app.token)).status,
      401u);
  EXPECT_EQ(app.sendToConsent(withToken(app.consentRequest(http::verb::post, "/answer",
                                                           R"({"access": "granted"})"),
                                        app.token))
                .status,
            401u);
  EXPECT_EQ(app.send(withToken(app.request(http::verb::post, "/bridge/DedoDurur/checkAccess", "{}"),
                               app.consentToken))
                .status,
            401u);
  EXPECT_EQ(app.consentState()["status"], "prompt");

  // The web app's page, another origin, cannot drive the consent page.
  auto fromApp = app.consentRequest(http::verb::post, "/answer", R"({"access": "granted"})");
  fromApp.set(http::field::origin, "http://" + app.host());
  EXPECT_EQ(app.sendToConsent(fromApp).status, 403u);
  auto rebound = app.consentRequest(http::verb::get, "/state");
  rebound.set(http::field::host, "attacker.example:" + std::to_string(app.consentPort));
  EXPECT_EQ(app.sendToConsent(rebound).status, 403u);
  EXPECT_EQ(app.consentState()["status"], "prompt");

  // The page itself holds no secret and is served to anyone who asks, never framed, never
  // with a cookie.
  http::request<http::string_body> page(http::verb::get, "/", 11);
  page.set(http::field::host, app.consentHost());
  const Response served = app.sendToConsent(page);
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body.find(app.consentToken), std::string::npos);
  EXPECT_EQ(served.header("X-Frame-Options"), "DENY");
  EXPECT_NE(served.header("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(served.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(served.header("Set-Cookie"), "");
  const Response state = app.sendToConsent(app.consentRequest(http::verb::get, "/state"));
  EXPECT_EQ(state.header("Cache-Control"), "no-store");
  EXPECT_EQ(state.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ConsentTest, ABodyTooLargeIsRefusedBeforeItIsSent) {
  const Running app = start({"--access", "prompt"});
  // Only the head goes out: the refusal comes without waiting for 16 MiB that never arrive.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(app.consentEndpoint());
  const std::string head = "POST /answer HTTP/1.1\r\nHost: " + app.consentHost() +
                           "\r\nAuthorization: Bearer " + app.consentToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: 16777216\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  beast::flat_buffer buffer;
  EXPECT_EQ(readResponse(socket, buffer).status, 413u);
  EXPECT_EQ(app.consentState()["status"], "prompt");
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
