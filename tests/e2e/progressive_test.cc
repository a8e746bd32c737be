// A rendition played while it is converted, over HTTP: the growing file is served as far as it
// is written and no further, and a program killed in the middle leaves nothing a later run
// takes for a whole rendition: the next call starts over.
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>

#include "demo_media.h"
#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;

Json playback(const Running& app, const std::string& method, const Json& options) {
  return app.send(app.request(http::verb::post, "/bridge/Playback/" + method, options.dump()))
      .json()["data"];
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class ProgressiveTest : public ProgramTest {
 protected:
  fs::path playableFolder() const {
    return root_ / "container" / "Library" / "Caches" / "playable";
  }
};

TEST_F(ProgressiveTest, TheGrowingFileIsServedAsWrittenAndAKilledRunStartsOver) {
  dd::demo::VideoClip clip;
  clip.width = 1280;
  clip.height = 720;
  clip.seconds = 60;
  ASSERT_TRUE(dd::demo::writeVideo(library() / "Camera" / "VID_long.mp4", clip));
  Running app = start({"--access", "granted"});
  const std::string uri = urisByName(app).at("VID_long.mp4");
  // Below the clip's height: only a transcode makes it, long enough to be cut short.
  const Json request = {{"uri", uri}, {"maxHeight", 144}, {"progressive", true}};

  const Json first = playback(app, "playable", request);
  ASSERT_EQ(first.value("complete", true), false) << first.dump();
  EXPECT_EQ(first.value("mode", ""), "transcode");
  const fs::path growing = first.value("path", "");
  EXPECT_EQ(growing.parent_path(), playableFolder());
  const Json working = playback(app, "progress", request);
  ASSERT_EQ(working.value("state", ""), "working") << "done before it could be killed";
  EXPECT_GT(working.value("written", 0.0), 0.0);

  // What a page reads of it is what is on disk: a prefix of the file as it is later.
  const Response served = app.send(app.request(http::verb::get, "/files" + growing.string()));
  ASSERT_EQ(served.status, 200u);
  const std::string later = bytesOf(growing);
  ASSERT_GE(later.size(), served.body.size());
  EXPECT_EQ(later.compare(0, served.body.size(), served.body), 0);
  // Nothing is made up past the written end: a range beyond it is refused, not filled in.
  auto ranged = app.request(http::verb::get, "/files" + growing.string());
  ranged.set(http::field::range, "bytes=" + std::to_string(1ull << 40) + "-");
  EXPECT_EQ(app.send(ranged).status, 416u);

  const Finished killed = program_->finish(SIGKILL);
  EXPECT_NE(killed.status, 0);
  const std::set<std::string> left = namesIn(playableFolder());
  EXPECT_TRUE(left.contains(growing.filename().string()));

  app = start({"--access", "granted"});
  const Json none = playback(app, "progress", request);
  EXPECT_EQ(none.value("state", ""), "none") << none.dump();
  const Json again = playback(app, "playable", request);
  EXPECT_EQ(again.value("complete", true), false) << again.dump();
  EXPECT_NE(again.value("path", ""), growing.string());
  // What the killed run left is gone; the new run's own files are all there is.
  for (const std::string& name : namesIn(playableFolder())) {
    EXPECT_FALSE(left.contains(name)) << name;
  }
  EXPECT_EQ(playback(app, "progress", request).value("state", ""), "working");
  const Finished stopped = stop();
  EXPECT_EQ(stopped.status, 0) << stopped.standardError;
}

}  // namespace
