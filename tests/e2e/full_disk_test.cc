// The program on a disk filled to the last byte (people reach for a clean-up app when the disk
// is full) and on a preferences folder mounted read-only. It starts, serves the library, keeps
// every change in memory while its files refuse them, says so to the page, never builds a
// write on values it could not read, and saves everything once the disk takes it again.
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

// `where` bound read-only onto itself for the life of the object.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(fs::path where) : where_(std::move(where)) {
    mounted_ = ::mount(where_.c_str(), where_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_ &&
        ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      problem_ = std::strerror(errno);
      lift();
    } else if (!mounted_) {
      problem_ = std::strerror(errno);
    }
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  ~ReadOnlyMount() { lift(); }
  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  void lift() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    mounted_ = false;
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

// Read-only at start: the stored totals are read and added to, never replaced by a run's own.
TEST_F(ProgramTest, APreferencesFolderMountedReadOnlyIsReadAndItsTotalsAddedTo) {
  {
    const Running first = start();
    first.call("addStats", R"({"swipes": 10, "kept": 4})");
    first.call("setBag", R"({"keys": ["a"]})");
    EXPECT_EQ(stop().status, 0);
  }
  ReadOnlyMount readOnly(root_ / "container" / "Library" / "Preferences");
  if (!readOnly.mounted())
    GTEST_SKIP() << "cannot bind-mount read-only here: " << readOnly.problem();
  const Running app = start();
  ASSERT_NE(app.port, 0);
  EXPECT_THAT(app.call("getBag").json()["data"]["keys"], ElementsAre("a"));
  const Json stats = app.call("addStats", R"({"swipes": 2})").json()["data"];
  EXPECT_EQ(stats["swipes"], 12);
  EXPECT_EQ(stats["kept"], 4);
  EXPECT_THAT(storageState(app)["unsaved"], Contains("preferences"));
  readOnly.lift();
  app.call("addStats", R"({"kept": 1})");
  EXPECT_EQ(storageState(app)["saved"], true);
  EXPECT_EQ(stop().status, 0);

  const Running again = start();
  const Json stored = again.call("getStats").json()["data"];
  EXPECT_EQ(stored["swipes"], 12);
  EXPECT_EQ(stored["kept"], 5);
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
