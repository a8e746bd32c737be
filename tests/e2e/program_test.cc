// The real program, started as a person starts it, called over HTTP as the page calls it.
#include <sys/resource.h>

#include <fstream>
#include <set>

#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;

// The JSON types the shape table can ask for. The kinds overlap: the number 1 passes as kInteger
// and as kNumber, while 0.5 passes as kNumber alone.
enum class Kind { kString, kBool, kInteger, kNumber, kArray, kObject };

// Tells whether `value` has the JSON type `kind` stands for. The switch has no default, so a
// compiler that checks switches can point out an enumerator added without a case.
bool isOfKind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::kString:
      return value.is_string();
    case Kind::kBool:
      return value.is_boolean();
    case Kind::kInteger:
      return value.is_number_integer();
    case Kind::kNumber:
      return value.is_number();
    case Kind::kArray:
      return value.is_array();
    case Kind::kObject:
      return value.is_object();
  }
  // Reached just for a value outside the enumerators; such a check fails instead of passing
  // unnoticed.
  return false;
}

// Calls the methods of the table in order on one running program, checks the form of the answers,
// then compares the stored answers with what the calls should have done to the library and the
// store.
TEST_F(ProgramTest, EveryMethodAnswersWithItsShape) {
  const Running app = startOnLibrary();
  auto uris = urisByName(app);
  // Five photos, the messenger copy, the screenshot and the video make eight. The lookups below
  // use `at`, which throws and so fails the test when a name is missing.
  ASSERT_EQ(uris.size(), 8u) << "every image and video, the voice note left out";
  const std::string photo = uris.at(kPhotos[0]);
  const std::string video = uris.at(kVideo);
  const std::string doomed = uris.at(kMessengerCopy);
  using K = Kind;
  // getStats and addStats answer with the same six totals, so they share one list.
  const std::vector<std::pair<std::string, Kind>> stats = {
      {"removedFiles", K::kInteger}, {"removedBytes", K::kInteger}, {"swipes", K::kInteger},
      {"kept", K::kInteger},         {"cacheBytes", K::kInteger},   {"cacheRuns", K::kInteger}};
  // The order of the rows matters. `remove` comes after `scan` and before `countExisting` and
  // `inspect`, which must see `doomed` gone; `setSettings` and `setFavorite` come before the calls
  // that read their effect back. A row moved across these changes the values expected below the
  // loop.
  const struct {
    const char* method;
    Json options;
    std::vector<std::pair<std::string, Kind>> data;  // empty: an answer without data
  } methods[] = {
      {"checkAccess", Json::object(), {{"state", K::kString}}},
      {"requestAccess", Json::object(), {{"state", K::kString}}},
      {"openAppSettings", Json::object(), {}},
      {"scan", Json::object(), {{"items", K::kArray}}},
      {"thumbnail", {{"uri", photo}, {"width", 200}, {"height", 200}}, {{"path", K::kString}}},
      {"mediaUrl", {{"uri", video}}, {{"path", K::kString}}},
      {"remove", {{"uris", Json::array({doomed})}}, {{"ok", K::kBool}, {"done", K::kInteger}}},
      {"countExisting", {{"uris", Json::array({photo, doomed})}}, {{"alive", K::kInteger}}},
      {"inspect", {{"uris", Json::array({photo, doomed})}}, {{"items", K::kArray}}},
      {"getKept", Json::object(), {{"keys", K::kArray}, {"sharedCopy", K::kBool}}},
      {"updateKept",
       {{"add", Json::array({"a"})}},
       {{"keys", K::kArray}, {"sharedCopy", K::kBool}}},
      {"getBag", Json::object(), {{"keys", K::kArray}}},
      {"setBag", {{"keys", Json::array({"a"})}}, {{"ok", K::kBool}}},
      {"classify", {{"uri", photo}}, {{"score", K::kNumber}, {"sensitive", K::kBool}}},
      {"analyzePhotos",
       {{"uris", Json::array({photo})}},
       {{"items", K::kArray}, {"cached", K::kInteger}, {"unsupported", K::kBool}}},
      {"setSettings", {{"settings", {{"theme", "dark"}}}}, {{"ok", K::kBool}}},
      {"getSettings", Json::object(), {{"settings", K::kObject}}},
      {"setFavorite", {{"uris", Json::array({photo})}}, {{"ok", K::kBool}}},
      {"isFavorite", {{"uri", photo}}, {{"favorite", K::kBool}}},
      {"getRegion",
       Json::object(),
       {{"russia", K::kBool},
        {"network", K::kString},
        {"sim", K::kString},
        {"tz", K::kString},
        {"country", K::kString}}},
      {"getStats", Json::object(), stats},
      {"addStats", {{"swipes", 1}}, stats},
      {"cacheInfo",
       Json::object(),
       {{"free", K::kInteger},
        {"total", K::kInteger},
        {"access", K::kBool},
        {"cacheClear", K::kBool},
        {"systemTrash", K::kBool}}},
      {"clearCache", Json::object(), {{"unsupported", K::kBool}}},
      {"openCacheAccess", Json::object(), {}},
      {"pinWidget", Json::object(), {{"ok", K::kBool}}},
      // Without a link nothing is opened: the test must not start a browser.
      {"openLink", Json::object(), {}},
  };
  // The data objects by method name, for the checks after the loop. A method listed twice would
  // leave just its later answer here.
  std::map<std::string, Json> answers;
  for (const auto& m : methods) {
    SCOPED_TRACE(m.method);
    const Response response = app.call(m.method, m.options.dump());
    ASSERT_EQ(response.status, 200u) << response.body;
    const Json body = response.json();
    ASSERT_TRUE(body.is_object()) << response.body;
    // A method without data answers with the empty object `{}`, not with an empty "data". It
    // leaves no entry in `answers`.
    if (m.data.empty()) {
      EXPECT_TRUE(body.empty()) << response.body;
      continue;
    }
    // `contains` has to come first: `body` is const, and the subscript of a const JSON object must
    // not be given a key that is missing.
    ASSERT_TRUE(body.contains("data") && body["data"].is_object()) << response.body;
    const Json& data = body["data"];
    // The same number of keys, together with the presence of those listed, leaves no room for an
    // extra one: a new field in an answer has to be added to its row.
    EXPECT_EQ(data.size(), m.data.size()) << response.body;
    for (const auto& [key, kind] : m.data) {
      EXPECT_TRUE(data.contains(key) && isOfKind(data[key], kind)) << key << ": " << response.body;
    }
    answers[m.method] = data;
  }
  // The values that show the calls reached the library and the store.
  EXPECT_EQ(answers["checkAccess"]["state"], "granted");
  // The scan ran before the removal, so its answer still counts the messenger copy.
  EXPECT_EQ(answers["scan"]["items"].size(), 8u);
  for (const Json& item : answers["scan"]["items"]) EXPECT_EQ(item.size(), 12u) << item.dump();
  EXPECT_TRUE(fs::exists(answers["thumbnail"]["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(answers["mediaUrl"]["path"].get<std::string>()));
  // The extra parentheses keep the commas inside the braces from being read as further arguments
  // of the macro.
  EXPECT_EQ(answers["remove"], (Json{{"ok", true}, {"done", 1}}));
  // Two URIs were asked about and one had been removed, which leaves 1.
  EXPECT_EQ(answers["countExisting"]["alive"], 1);
  // This compares arrays, so the items must also come in the order in which the URIs were asked:
  // `photo`, then `doomed`.
  EXPECT_EQ(
      answers["inspect"]["items"],
      (Json::array({{{"uri", photo}, {"exists", true}}, {{"uri", doomed}, {"exists", false}}})));
  EXPECT_EQ(answers["getSettings"]["settings"], (Json{{"theme", "dark"}}));
  EXPECT_EQ(answers["isFavorite"]["favorite"], true);
  EXPECT_EQ(answers["addStats"]["swipes"], 1);
  // Removed means in the desktop trash of this run's data home.
  EXPECT_FALSE(fs::exists(library() / "WhatsApp Images" / kMessengerCopy));
  // A trashed file has two parts: the file itself under "files" and a record under "info" with the
  // same name plus ".trashinfo". Both are needed for a desktop to list and restore it.
  EXPECT_TRUE(fs::exists(trash() / "files" / kMessengerCopy));
  EXPECT_TRUE(fs::exists(trash() / "info" / (std::string(kMessengerCopy) + ".trashinfo")));
  // A second scan by the same running program, so the removal must show without a restart.
  EXPECT_EQ(urisByName(app).count(kMessengerCopy), 0u);
  // Status 0 means that the program handled SIGTERM and exited by itself; a death by the signal
  // would give -1.
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, WithoutAnAccessAnswerTheLibraryStaysClosed) {
  fillLibrary();
  // Started without an access option on a filled library, so the empty list below comes from the
  // undecided access and not from an empty folder.
  const Running app = start();
  EXPECT_EQ(app.call("checkAccess").json()["data"]["state"], "prompt");
  EXPECT_EQ(app.call("scan").json()["data"]["items"], Json::array());
  // Standard input is no terminal and nobody answers the consent page: nothing is decided for
  // the person, the request waits.
  auto request = app.startCall("requestAccess");
  // The open call has been written but perhaps not yet taken up by the program, so the consent
  // page's state is asked again until the question shows. The checks after this loop would
  // otherwise run before there is an open question.
  while (app.consentState()["pending"] != "prompt") {
  }
  // The same two checks as before the request: asking for access must change neither the state nor
  // the listing while the answer is outstanding.
  EXPECT_EQ(app.call("checkAccess").json()["data"]["state"], "prompt");
  EXPECT_EQ(app.call("scan").json()["data"]["items"], Json::array());
  // An open question does not keep the program from stopping.
  EXPECT_EQ(stop().status, 0);
}

// The paged library over HTTP: pages that go on from their cursors, and a cursor of another
// order refused with a reason the page's bridge turns into a rejected promise.
TEST_F(ProgramTest, PagesTheLibraryAndRefusesAForeignCursor) {
  const Running app = startOnLibrary();
  // The scan waits for the first indexing, which the pages do not: they answer what is in.
  const std::map<std::string, std::string> scanned = urisByName(app);
  // Returns the whole response and not just its data, because the refusal below needs the status
  // and the error as well.
  const auto page = [&](const Json& options) {
    return app.send(app.request(http::verb::post, "/bridge/Library/page", options.dump()));
  };
  std::vector<std::string> uris;
  Json after = nullptr;
  // Eight items at three a page come as 3, 3 and 2. The bound of 20 ends the test with a failed
  // count, not an endless loop, if the cursors never reach null.
  for (int pages = 0; pages < 20; ++pages) {
    const Response answer = page({{"limit", 3}, {"order", "newest"}, {"after", after}});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const Json data = answer.json()["data"];
    for (const Json& item : data["items"]) uris.push_back(item["uri"]);
    // The cursor goes back unchanged as the next "after". Null has two roles: sent, it asks for
    // the first page; received, it says that no page follows.
    after = data["next"];
    if (after.is_null()) break;
  }
  // The two counts belong together. One item skipped and another repeated would still give eight
  // URIs, but just seven different ones in the set.
  EXPECT_EQ(uris.size(), scanned.size());
  EXPECT_EQ(std::set<std::string>(uris.begin(), uris.end()).size(), scanned.size());

  // With a limit of 3 and eight items there is more to come, so this is a real cursor. A null here
  // would make the next request an ordinary first page instead of a refusal.
  const Json next = page({{"limit", 3}}).json()["data"]["next"];
  const Response refused = page({{"order", "largest"}, {"after", next}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json()["error"]["code"], "bad-cursor");
  // The message has to name the order the cursor was made for, which is "oldest" for the request
  // above that gave none.
  EXPECT_NE(refused.json()["error"]["message"].get<std::string>().find("oldest"),
            std::string::npos);
  const Response total =
      app.send(app.request(http::verb::post, "/bridge/Library/counts", std::string("{}")));
  EXPECT_EQ(total.json()["data"]["total"], scanned.size());
}

TEST_F(ProgramTest, ServesTheThumbnailAndMediaFilesItAnswers) {
  const Running app = startOnLibrary();
  const auto uris = urisByName(app);
  // The bridge answers with a path on disk; the same path after "/files" is its address over HTTP.
  auto withBearer = [&](const std::string& path) {
    return app.send(app.request(http::verb::get, "/files" + path));
  };

  // An answer without a path leaves null here, and turning null into a string throws, which fails
  // the test at this line.
  const std::string thumbnail =
      app.call("thumbnail", Json{{"uri", uris.at(kPhotos[1])}}.dump()).json()["data"]["path"];
  ASSERT_FALSE(thumbnail.empty());
  const Response image = withBearer(thumbnail);
  EXPECT_EQ(image.status, 200u);
  EXPECT_EQ(image.header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(image.body.starts_with("\xff\xd8\xff"));
  std::ifstream thumbnailFile(thumbnail, std::ios::binary);
  // The path also names a file this test can open, so the served bytes are compared with those on
  // disk. The empty braces stand for the end of the stream.
  EXPECT_EQ(image.body, std::string(std::istreambuf_iterator<char>(thumbnailFile), {}));

  const std::string preview =
      app.call("mediaUrl", Json{{"uri", uris.at(kVideo)}}.dump()).json()["data"]["path"];
  ASSERT_FALSE(preview.empty());
  // The comparison is with the library's own file, not with the answered path, so the preview must
  // carry the video's bytes unchanged.
  std::ifstream original(library() / "Camera" / kVideo, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(original), {});
  // A file that could not be opened reads as empty and stops here. More than 2000 bytes also makes
  // 1000-1999 a true middle part, with data on both sides.
  ASSERT_GT(bytes.size(), 2000u);
  const Response whole = app.send(app.request(http::verb::get, "/files" + preview));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.body, bytes);
  auto ranged = app.request(http::verb::get, "/files" + preview);
  ranged.set(http::field::range, "bytes=1000-1999");
  const Response part = app.send(ranged);
  EXPECT_EQ(part.status, 206u);
  // Both ends of a byte range are included, so 1000-1999 is 1000 bytes starting at offset 1000.
  EXPECT_EQ(part.body, bytes.substr(1000, 1000));
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000-1999/" + std::to_string(bytes.size()));
  // A player asks for the end of the file too, where the index of an MP4 may be.
  ranged.set(http::field::range, "bytes=-100");
  // A range without a start counts from the end: "-100" asks for the last 100 bytes. `set`
  // replaced the earlier Range header, so the request carries one range.
  const Response tail = app.send(ranged);
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.body, bytes.substr(bytes.size() - 100));
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, AnswersFiveThumbnailsRenderedAtOnce) {
  const Running app = startOnLibrary();
  const auto uris = urisByName(app);
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  // The five requests are written before an answer is read, so that the program has them open
  // together. A send and a read in turn would test them one by one.
  for (const char* name : kPhotos) {
    sockets.emplace_back(io).connect(app.endpoint());
    const std::string body = Json{{"uri", uris.at(name)}, {"width", 128}, {"height", 128}}.dump();
    http::write(sockets.back(), app.request(http::verb::post, "/bridge/DedoDurur/thumbnail", body));
  }
  std::set<std::string> paths;
  // Answers are read in the order of the photos, whatever order they were finished in; an early
  // one waits in its own connection.
  for (auto& socket : sockets) {
    // A buffer for each connection, since bytes read beyond one message stay in the buffer and
    // would be taken for the start of the next answer.
    beast::flat_buffer buffer;
    const Response response = readResponse(socket, buffer);
    ASSERT_EQ(response.status, 200u) << response.body;
    const std::string path = response.json()["data"]["path"];
    EXPECT_TRUE(fs::exists(path)) << path;
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), std::size(kPhotos)) << "each photo has its own thumbnail";
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, RefusesWhatDoesNotComeFromTheServedPage) {
  const Running app = start();
  const fs::path thumbs = root_ / "container/Library/Caches/thumbs2";
  fs::create_directories(thumbs);
  // A name inside the thumbnail folder that leads to a file outside it. The request for link.jpg
  // below must get 404 although the name looks like a thumbnail's.
  fs::create_symlink("/etc/passwd", thumbs / "link.jpg");

  // Starts from a request that would be accepted and lets `change` alter one thing, so the status
  // is due to that change alone.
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
  // The token is right in these two; a foreign Host or Origin is refused with 403 all the same,
  // apart from the 401 for a missing or wrong token.
  EXPECT_EQ(modified([](auto& r) { r.set(http::field::host, "evil.example"); }), 403u);
  EXPECT_EQ(modified([](auto& r) { r.set(http::field::origin, "http://evil.example"); }), 403u);
  // Two kinds of bad body: JSON that breaks off, and complete JSON that is an array where the
  // options must be an object.
  EXPECT_EQ(app.call("checkAccess", "{\"a\": ").status, 400u);
  EXPECT_EQ(app.call("checkAccess", "[]").status, 400u);
  // The method exists, so a GET gets 405; the unknown names above get 404.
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
  // One MiB over the limit. The request is written by hand so that its header and body can be sent
  // while this thread reads the answer.
  const std::string body(17 * 1024 * 1024, ' ');
  const std::string head = "POST /bridge/DedoDurur/checkAccess HTTP/1.1\r\nHost: " + app.host() +
                           "\r\nAuthorization: Bearer " + app.token +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The server answers as soon as it has the header; the body goes on being sent meanwhile.
  std::thread writer([&] {
    // The program may close the connection while the body is still on its way. These writes report
    // that in `ignored`; an exception leaving the thread would end the whole test process.
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(head), ignored);
    asio::write(socket, asio::buffer(body), ignored);
  });
  beast::flat_buffer buffer;
  const Response response = readResponse(socket, buffer);
  // The writer uses the socket, `head` and `body` by reference, so it has to end before they go
  // out of scope.
  writer.join();
  EXPECT_EQ(response.status, 413u);
  // A fresh connection is served as usual after the refusal.
  EXPECT_EQ(app.call("checkAccess").status, 200u);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, TheLaunchAddressOpensThePageAndItsFiles) {
  const Running app = start({"--access", "granted"});
  // The mask leaves the permission bits alone, which must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(fs::status(root_ / "ready.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(app.url, "http://" + app.host() + "/#token=" + app.token);

  // The page and its scripts are no secret; the token reaches the page in the fragment,
  // which the browser keeps to itself.
  auto bare = [&](const std::string& target) {
    // 11 is Beast's way to write HTTP/1.1. The request has a Host but no token, unlike those made
    // by `app.request`.
    http::request<http::string_body> r(http::verb::get, target, 11);
    r.set(http::field::host, app.host());
    return app.send(r);
  };
  const Response page = bare("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("bridge.js"), std::string::npos);
  EXPECT_EQ(page.header("Set-Cookie"), "");
  EXPECT_EQ(bare("/bridge.js").header("Content-Type"), "text/javascript; charset=utf-8");
  // The page is found at "/" but not with the token in the query, which, unlike a fragment, is
  // sent to the server.
  EXPECT_EQ(bare("/?token=" + app.token).status, 404u);

  // A thumbnail, whole and in part.
  const fs::path thumbs = root_ / "container/Library/Caches/thumbs2";
  fs::create_directories(thumbs);
  std::string bytes;
  // The low byte of i * 7 takes all 256 values before it repeats, so the file holds zero bytes and
  // line ends too, and a part cut at a slightly wrong offset does not match.
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // asked for.
  std::ofstream(thumbs / "t.jpg", std::ios::binary) << bytes;
  const std::string target = "/files" + thumbs.string() + "/t.jpg";
  const Response whole = app.send(app.request(http::verb::get, target));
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
  // The file has 100000 bytes, so a range from 200000 holds nothing: the answer is 416, with a
  // Content-Range that gives the size alone.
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
    // The 64 calls are written before the first answer is read, so they are open at the same time.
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

  // Raises this test's own limit of open files as far as the system lets it, since a thousand
  // sockets may not fit under the usual one. The program is already running and keeps the limit it
  // was started with.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  {
    std::vector<tcp::socket> sockets;
    // These connections send nothing and are dropped together when the vector goes out of scope.
    for (int i = 0; i < 1000; ++i) sockets.emplace_back(io).connect(app.endpoint());
  }
  EXPECT_EQ(app.call("checkAccess").status, 200u);

  const Finished finished = stop();
  EXPECT_EQ(finished.status, 0) << finished.standardError;
  // The file is there while the program runs and must be gone after an orderly exit.
  EXPECT_FALSE(fs::exists(root_ / "ready.json"));
}

TEST_F(ProgramTest, KeepsStoredStateAcrossARestart) {
  const Running first = start();
  // A call that stores something, and the call that must give it back after the restart.
  const struct {
    const char* write;
    Json options;
    const char* read;
    Json expected;
  } stored[] = {
      {"setBag", {{"keys", Json::array({"one", "two"})}}, "getBag", {{"keys", {"one", "two"}}}},
      {"updateKept",
       {{"add", Json::array({"k1", "k2"})}},
       "getKept",
       {{"keys", {"k1", "k2"}}, {"sharedCopy", false}}},
      {"setSettings",
       {{"settings", {{"theme", "dark"}, {"sound", false}}}},
       "getSettings",
       {{"settings", {{"theme", "dark"}, {"sound", false}}}}},
      {"addStats",
       {{"swipes", 3}, {"kept", 2}, {"removedFiles", 1}, {"removedBytes", 4096}},
       "getStats",
       {{"removedFiles", 1},
        {"removedBytes", 4096},
        {"swipes", 3},
        {"kept", 2},
        {"cacheBytes", 0},
        {"cacheRuns", 0}}},
  };
  for (const auto& s : stored) {
    ASSERT_EQ(first.call(s.write, s.options.dump()).status, 200u) << s.write;
  }
  // The first run has to be over before the second starts on the same folders; what the second
  // answers can then come just from what was stored.
  EXPECT_EQ(stop().status, 0);
  const Running second = start();
  // The stored state outlives the run, but the token does not: a new start makes a new one.
  EXPECT_NE(second.token, first.token);
  for (const auto& s : stored) {
    // The whole data object is compared, so the totals that were not added to, cacheBytes and
    // cacheRuns, must be there as 0.
    EXPECT_EQ(second.call(s.read).json()["data"], s.expected) << s.read;
  }
  EXPECT_EQ(stop().status, 0);
}

TEST_F(ProgramTest, RefusesBadCommandLinesWithOneLine) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor holds it until the test ends, so the
  // case with `takenPort` meets a port that is really in use.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string takenPort = std::to_string(taken.local_endpoint().port());
  // The host cases include "localhost": a name is refused even where it stands for the loopback
  // address. 70000 is above 65535, the highest port, and the last case gives an option without its
  // value.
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
    // Exactly one line end: silence fails this check, and so does a usage text of several lines.
    EXPECT_EQ(std::count(finished.standardError.begin(), finished.standardError.end(), '\n'), 1)
        << extra[0] << ": " << finished.standardError;
  }
}

}  // namespace
