// The program on a disk filled to the last byte: people reach for a clean-up app when the disk
// is full. It starts, serves the library, keeps every change in memory while its files refuse
// them, says so to the page, and saves them once the disk takes them again.
#include <gmock/gmock.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;
using ::testing::Contains;
using ::testing::ElementsAre;

// A tmpfs mounted over `where` for the life of the object.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path where) : where_(std::move(where)) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
    if (!mounted_) problem_ = std::strerror(errno);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }

  // Writes `file` until the disk takes not one byte more.
  void fill(const fs::path& file) const {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    const std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
    }
    while (std::fputc('x', out) != EOF) {
    }
    std::fclose(out);
    std::FILE* probe = std::fopen((where_ / "probe").c_str(), "wb");
    ASSERT_NE(probe, nullptr);
    std::setvbuf(probe, nullptr, _IONBF, 0);
    EXPECT_EQ(std::fputc('x', probe), EOF) << "the disk still takes bytes";
    std::fclose(probe);
    fs::remove(where_ / "probe");
  }

 private:
  const fs::path where_;
  bool mounted_ = false;
  std::string problem_;
};

Json storageState(const Running& app) {
  return app.send(app.request(http::verb::post, "/bridge/Storage/state", "{}")).json()["data"];
}

TEST_F(ProgramTest, OnAFullDiskItStartsServesAndSavesEverythingOnceTheDiskTakesIt) {
  // Every file the program keeps is in its container.
  const SmallDisk disk(root_ / "container");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.problem();
  fillLibrary();
  {
    const Running first = start({"--access", "granted"});
    ASSERT_EQ(first.call("setBag", R"({"keys": ["before"]})").json()["data"]["ok"], true);
    EXPECT_EQ(stop().status, 0);
  }
  const fs::path filler = root_ / "container" / "filler";
  disk.fill(filler);

  const Running app = start({"--access", "granted"});
  ASSERT_NE(app.port, 0);
  const std::map<std::string, std::string> uris = urisByName(app);
  ASSERT_EQ(uris.size(), 8u);
  EXPECT_EQ(storageState(app), (Json{{"saved", true}, {"unsaved", Json::array()}}));
  const std::string photo = uris.at(kPhotos[0]);

  EXPECT_THAT(app.call("updateKept", R"({"add": ["k"]})").json()["data"]["keys"], ElementsAre("k"));
  EXPECT_THAT(app.call("getKept").json()["data"]["keys"], ElementsAre("k"));
  EXPECT_EQ(app.call("setFavorite", Json{{"uris", {photo}}, {"favorite", true}}.dump())
                .json()["data"]["ok"],
            true);
  EXPECT_EQ(app.call("isFavorite", Json{{"uri", photo}}.dump()).json()["data"]["favorite"], true);
  EXPECT_EQ(app.call("setBag", R"({"keys": ["before", "after"]})").json()["data"]["ok"], true);
  EXPECT_THAT(app.call("getBag").json()["data"]["keys"], ElementsAre("before", "after"));
  const Json full = storageState(app);
  EXPECT_EQ(full["saved"], false);
  EXPECT_THAT(full["unsaved"], Contains("kept"));
  EXPECT_THAT(full["unsaved"], Contains("catalog"));
  EXPECT_THAT(full["unsaved"], Contains("preferences"));

  // Room again: the next writes take what waited, and closing saves the catalog.
  fs::remove(filler);
  EXPECT_THAT(app.call("updateKept", R"({"add": ["m"]})").json()["data"]["keys"],
              ElementsAre("k", "m"));
  app.call("addStats", R"({"swipes": 1})");
  const Json after = storageState(app);
  EXPECT_THAT(after["unsaved"], ::testing::Not(Contains("kept")));
  EXPECT_THAT(after["unsaved"], ::testing::Not(Contains("preferences")));
  EXPECT_EQ(stop().status, 0);

  const Running again = start({"--access", "granted"});
  EXPECT_THAT(again.call("getKept").json()["data"]["keys"], ElementsAre("k", "m"));
  EXPECT_THAT(again.call("getBag").json()["data"]["keys"], ElementsAre("before", "after"));
  EXPECT_EQ(again.call("isFavorite", Json{{"uri", photo}}.dump()).json()["data"]["favorite"], true);
  EXPECT_EQ(storageState(again)["saved"], true);
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
