// The analysis on real files: libvips decoding of generated photos, the records kept in the
// catalog file, and the access the folder library grants.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <vips/vips.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "demo_media.h"
#include "fakes/call_capture.h"
#include "fakes/temp_folder.h"
#include "integration/real_platform_fixture.h"
#include "library/asset_identity.h"
#include "platform/linux/media/vips_grey_source.h"
#include "platform/linux/sqlite/sqlite_analysis_store.h"
#include "similar_scenes.h"
#include "similarity/grouping.h"
#include "similarity/perceptual.h"
#include "similarity/similarity_plugin.h"

namespace dd::similarity {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using demo::SceneShot;

// The seed picks the scene: shots with one seed and different size or quality stand for copies of
// one picture, and another seed gives another scene.
SceneShot shotOf(int seed, int width = 640, int height = 480, int quality = 90) {
  SceneShot shot;
  shot.seed = seed;
  shot.width = width;
  shot.height = height;
  shot.quality = quality;
  return shot;
}

struct Measured {
  std::uint64_t hash = 0;
  double sharpness = 0;
};

// Takes a generated shot through the real decoder: measure() writes the JPEG, enters its path in
// files_, and source_ finds it again through the lookup passed to its constructor. That lookup
// holds this object's address, so the object has to stay where it was built.
class DecodedFiles {
 public:
  DecodedFiles()
      : source_(
            [this](const std::string& id) -> std::optional<platform::linux_desktop::LocatedAsset> {
              auto found = files_.find(id);
              // An id that measure() has not entered has no file, and the lookup answers with
              // nothing.
              if (found == files_.end()) return std::nullopt;
              return platform::linux_desktop::LocatedAsset{found->second,
                                                           platform::media_type::kImage};
            },
            nullptr) {}

  // The name is both the file's stem and the asset's id, so a second call with the same name
  // replaces the first picture. Nothing comes back when the file can't be written or decoded,
  // which callers assert on before reading the values.
  std::optional<Measured> measure(const std::string& name, const SceneShot& shot) {
    const fs::path file = temp_.path() / (name + ".jpg");
    if (!demo::writeSceneJpeg(file, shot)) return std::nullopt;
    // This has to come before decodeGrey, which gets no path, just the id that the lookup resolves
    // through this map.
    files_[name] = file;
    platform::Asset asset;
    asset.localIdentifier = name;
    const std::optional<platform::GreyImage> grey = source_.decodeGrey(asset, kAnalysisSide);
    if (!grey) return std::nullopt;
    // Both values come from one decoded image, so hash and sharpness describe the same pixels.
    return Measured{perceptualHash(*grey), sharpness(*grey)};
  }

 private:
  // Members are destroyed in reverse order, so the source goes first, then the map its lookup
  // reads, and the folder with the files last.
  testing::TempFolder temp_;
  std::map<std::string, fs::path> files_;
  platform::linux_desktop::VipsGreySource source_;
};

TEST(SimilarityMeasureTest, CopiesHashAlikeAndBlurScoresLower) {
  DecodedFiles files;
  const SceneShot original = shotOf(11, 1600, 1200);
  const std::optional<Measured> reference = files.measure("original", original);
  ASSERT_TRUE(reference);
  // The original must count as sharp itself; otherwise the blurred copy falling below the
  // threshold at the end would prove nothing.
  EXPECT_GT(reference->sharpness, kDefaultBlurThreshold);

  // Both distances are inclusive bounds on the number of differing hash bits from the original.
  struct Row {
    const char* name;
    SceneShot shot;
    int minDistance;
    int maxDistance;
  };
  // Changes one property on a copy of the original, so that a row's distance is owed to that
  // change alone.
  auto variant = [&](auto change) {
    SceneShot shot = original;
    change(shot);
    return shot;
  };
  // A quarter is meant in pixels: 800 by 600 is half of 1600 by 1200 on each side. Copies must
  // stay within the duplicate limit and the shifted shot within the similar limit. Another scene
  // must begin one bit beyond the similar limit, and 64 is the most that two 64-bit hashes can
  // differ by.
  const std::vector<Row> rows = {
      {"resized to a quarter", variant([](SceneShot& s) { s.width = 800, s.height = 600; }), 0,
       kDefaultDuplicateDistance},
      {"recompressed", variant([](SceneShot& s) { s.quality = 55; }), 0, kDefaultDuplicateDistance},
      {"stored sideways", variant([](SceneShot& s) { s.sideways = true; }), 0,
       kDefaultDuplicateDistance},
      {"a burst neighbour", variant([](SceneShot& s) { s.shiftX = 0.01; }), 0,
       kDefaultSimilarDistance},
      {"another scene", variant([](SceneShot& s) { s.seed = 12; }), kDefaultSimilarDistance + 1,
       64},
  };
  for (const Row& row : rows) {
    // The row's name becomes the file name, so names must differ from one another and from
    // "original".
    const std::optional<Measured> copy = files.measure(row.name, row.shot);
    ASSERT_TRUE(copy) << row.name;
    const int distance = hashDistance(copy->hash, reference->hash);
    EXPECT_GE(distance, row.minDistance) << row.name;
    EXPECT_LE(distance, row.maxDistance) << row.name;
  }

  const std::optional<Measured> blurred =
      files.measure("blurred", variant([](SceneShot& s) { s.blurSigma = 6; }));
  ASSERT_TRUE(blurred);
  // The drop is checked against the original as well as the fixed threshold, so a blurred score
  // just under the threshold is not enough if the original scored little higher.
  EXPECT_LT(blurred->sharpness, reference->sharpness / 4);
  EXPECT_LT(blurred->sharpness, kDefaultBlurThreshold);
}

TEST(SimilarityMeasureTest, EveryExifOrientationIsTurnedUprightAsLibvipsTurnsIt) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "turned.jpg";
  // The lookup ignores the id and gives the one path, which is why the assets below can go without
  // an identifier. The file is rewritten for each orientation before it is decoded.
  platform::linux_desktop::VipsGreySource source(
      [&](const std::string&) {
        return std::optional(
            platform::linux_desktop::LocatedAsset{file, platform::media_type::kImage});
      },
      nullptr);
  // The EXIF tag has eight values: 1 is upright, 2 to 4 mirror or half-turn the picture, and 5 to
  // 8 also swap width and height.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SceneShot shot = shotOf(31, 800, 600);
    shot.exifOrientation = orientation;
    ASSERT_TRUE(demo::writeSceneJpeg(file, shot));
    platform::Asset asset;
    const std::optional<platform::GreyImage> ours = source.decodeGrey(asset, kAnalysisSide);
    ASSERT_TRUE(ours) << orientation;
    // libvips' own reading of the tag is the reference.
    VipsImage* loaded = vips_image_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(loaded, nullptr);
    VipsImage* turned = nullptr;
    ASSERT_EQ(vips_autorot(loaded, &turned, nullptr), 0);
    VipsImage* grey = nullptr;
    ASSERT_EQ(vips_colourspace(turned, &grey, VIPS_INTERPRETATION_B_W, nullptr), 0);
    VipsImage* bytes = nullptr;
    // The cast leaves one byte per pixel, the layout GreyImage's pixels are filled with below.
    ASSERT_EQ(vips_cast_uchar(grey, &bytes, nullptr), 0);
    platform::GreyImage reference;
    reference.width = vips_image_get_width(bytes);
    reference.height = vips_image_get_height(bytes);
    std::size_t length = 0;
    void* memory = vips_image_write_to_memory(bytes, &length);
    // The buffer from vips_image_write_to_memory belongs to the caller, so its bytes are copied
    // out before g_free releases it.
    reference.pixels.assign(static_cast<std::uint8_t*>(memory),
                            static_cast<std::uint8_t*>(memory) + length);
    g_free(memory);
    for (VipsImage* image : {bytes, grey, turned, loaded}) g_object_unref(image);
    // Only which side is longer is compared, since our image was asked for at kAnalysisSide and
    // the reference keeps the file's full size. This catches a quarter turn left undone or done
    // twice; the hash distance then catches mirrored and upside-down results, with two bits left
    // for the difference in scaling.
    EXPECT_EQ(ours->width > ours->height, reference.width > reference.height) << orientation;
    EXPECT_LE(hashDistance(perceptualHash(*ours), perceptualHash(reference)), 2) << orientation;
  }
}

TEST(SimilarityStoreTest, AnOlderCatalogGainsTheVideoColumnsAndKeepsItsRecords) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "catalog.sqlite";
  {
    // The table as the first builds made it, with one record.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE similarity_analysis (file_key TEXT PRIMARY KEY NOT NULL,"
                     " size INTEGER NOT NULL, hash INTEGER, sharpness REAL NOT NULL,"
                     " digest TEXT, miniature BLOB) WITHOUT ROWID;"
                     "INSERT INTO similarity_analysis VALUES ('old', 10, -5, 2.5, 'd', x'01')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    // The hand-made connection is closed before the store opens the same file, so the store meets
    // the table just as an older program would have left it.
    sqlite3_close(db);
  }
  platform::AnalysisRecord video;
  video.key = "clip";
  video.size = 20;
  video.hash = 7;
  // The first and last hashes have their top bit set and would be negative as signed 64-bit
  // numbers, so they show whether all 64 bits and the order of the frames survive storage.
  video.frameHashes = {0x8000000000000001ULL, 7, 0xfedcba9876543210ULL};
  video.durationSeconds = 61.5;
  // The first round upgrades the old table and saves the clip. The second opens a table that
  // already has the new columns, so adding them must not fail when repeated, and it saves nothing,
  // so the clip can come only from the file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as it was left" : "opened again");
    auto store = platform::linux_desktop::SqliteAnalysisStore::open(file);
    ASSERT_TRUE(store);
    if (round == 0) {
      ASSERT_TRUE(store->save({video}));
    }
    std::map<std::string, platform::AnalysisRecord> byKey;
    for (platform::AnalysisRecord& record : store->loadAll()) byKey[record.key] = record;
    // Counted before the lookups below, because operator[] would quietly add an empty record for a
    // missing key.
    ASSERT_EQ(byKey.size(), 2u);
    const platform::AnalysisRecord& old = byKey["old"];
    // SQLite integers are signed, so the stored -5 has to come back as the same bits,
    // 0xfffffffffffffffb.
    EXPECT_EQ(old.hash, static_cast<std::uint64_t>(-5));
    EXPECT_EQ(old.digest, "d");
    EXPECT_EQ(old.miniature, "\x01");
    // A row from before the upgrade has no values in the new columns: that must read as no frames
    // and no duration, not as a duration of zero.
    EXPECT_TRUE(old.frameHashes.empty());
    EXPECT_FALSE(old.durationSeconds);
    EXPECT_EQ(byKey["clip"].frameHashes, video.frameHashes);
    EXPECT_EQ(byKey["clip"].durationSeconds, 61.5);
  }
}

// The plugin on the program's own services over a generated folder.
// The pass and the answers look records up a page of keys at a time.
TEST(SimilarityStoreTest, LooksUpTheRecordsOfTheKeysGiven) {
  testing::TempFolder temp;
  auto store = platform::linux_desktop::SqliteAnalysisStore::open(temp.path() / "catalog.sqlite");
  ASSERT_TRUE(store);
  // The records are keyed "a", "b" and "c", and each sets different optional fields, so a field
  // left unset must also come back unset. The miniature of "a" is four zero bytes, which would be
  // lost if it were handled as a zero-terminated string.
  std::vector<platform::AnalysisRecord> saved(3);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    saved[i].key = std::string(1, static_cast<char>('a' + i));
    saved[i].size = static_cast<std::int64_t>(10 + i);
    saved[i].sharpness = 1.5 * static_cast<double>(i);
    saved[i].miniature = std::string(4, static_cast<char>(i));
  }
  saved[0].hash = 42;
  saved[1].digest = "d";
  saved[2].frameHashes = {1, 2, 3};
  saved[2].durationSeconds = 3.5;
  ASSERT_TRUE(store->save(saved));
  const struct {
    std::vector<std::string> keys;
    std::set<std::string> found;
  } cases[] = {
      {{}, {}},
      {{"b"}, {"b"}},
      {{"missing"}, {}},
      {{"c", "missing", "a", "c"}, {"a", "c"}},  // each once, unknown ones left out
      {{"a", "b", "c"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.size());
    const std::vector<platform::AnalysisRecord> records = store->load(c.keys);
    std::set<std::string> keys;
    for (const platform::AnalysisRecord& record : records) {
      keys.insert(record.key);
      // The key's letter gives the index back: "c" minus "a" is 2, the third record saved. The
      // records may therefore come in any order.
      const platform::AnalysisRecord& expected = saved[record.key[0] - 'a'];
      EXPECT_EQ(record.size, expected.size);
      EXPECT_EQ(record.hash, expected.hash);
      EXPECT_EQ(record.sharpness, expected.sharpness);
      EXPECT_EQ(record.digest, expected.digest);
      EXPECT_EQ(record.miniature, expected.miniature);
      EXPECT_EQ(record.frameHashes, expected.frameHashes);
      EXPECT_EQ(record.durationSeconds, expected.durationSeconds);
    }
    // Equal counts mean that no record came twice: asking for "c", "missing", "a", "c" must give
    // two records, not three.
    EXPECT_EQ(records.size(), keys.size());
    EXPECT_EQ(keys, c.found);
  }
  // A lookup leaves no read open that would hold up the next write.
  saved[0].digest = "new";
  // Saving under a key that exists replaces its record, so the lookup that follows must show the
  // new digest.
  ASSERT_TRUE(store->save({saved[0]}));
  EXPECT_EQ(store->load({"a"}).at(0).digest, "new");
}

// Runs the plugin over a folder of generated files. A test writes its files first, then calls
// start(), which returns once the analysis is idle, so the answers that follow are final. To
// change the access, it calls stop() and start() again over the same folder and catalog.
class SimilarityOnFolderTest : public testing::RealPlatformTest {
 protected:
  void TearDown() override { stop(); }

  void start(platform::AuthorizationStatus access,
             std::optional<std::vector<std::string>> albums = std::nullopt) {
    // A fatal assertion inside startServices returns from that function alone; the macro makes
    // start() return too, before a plugin is built on services that did not come up.
    ASSERT_NO_FATAL_FAILURE(startServices(access, std::move(albums)));
    const platform::AnalysisServices analysis = analysisServices();
    ASSERT_TRUE(analysis.source && analysis.store);
    plugin_ = std::make_unique<SimilarityPlugin>(services(), analysis, 2);
    plugin_->waitUntilIdleForTesting();
  }
  void stop() {
    // The plugin was built on the services, so it is destroyed before they are stopped.
    plugin_.reset();
    stopServices();
  }

  // This overload hides the base class's call, which is why the base one is named in full.
  Json call(const std::string& method, Json options = Json::object()) {
    return RealPlatformTest::call(*plugin_, method, std::move(options));
  }

  // Counts rows through a read-only connection of its own, so it sees what has reached the catalog
  // rather than what the plugin reports. The condition is pasted into the SQL as it stands, and
  // the default "1" matches every row. A catalog that can't be opened or queried gives -1, which
  // no expected count equals.
  std::int64_t storedRecords(const char* where = "1") {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    const std::string sql = std::string("SELECT count(*) FROM similarity_analysis WHERE ") + where;
    if (sqlite3_open_v2(catalogFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* query = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK &&
          sqlite3_step(query) == SQLITE_ROW) {
        count = sqlite3_column_int64(query, 0);
      }
      sqlite3_finalize(query);
    }
    // The statement is finalized first because sqlite3_close refuses while one is outstanding. The
    // close also runs after a failed open, which can still leave a handle to release.
    sqlite3_close(db);
    return count;
  }

  std::unique_ptr<SimilarityPlugin> plugin_;
};

TEST_F(SimilarityOnFolderTest, GroupsWhatTheAccessShowsAndKeepsResultsInTheCatalog) {
  // Each album holds a photo and its smaller copy; only the first album is shared.
  for (const auto& [album, seed] : {std::pair{"Shared", 21}, std::pair{"Private", 22}}) {
    ASSERT_TRUE(demo::writeSceneJpeg(library() / album / "big.jpg", shotOf(seed, 1200, 900)));
    ASSERT_TRUE(demo::writeSceneJpeg(library() / album / "small.jpg", shotOf(seed, 600, 450, 70)));
  }
  // A scene of its own, which is analysed but must join no group. The shared album thus holds
  // three photos and the whole library five.
  ASSERT_TRUE(demo::writeSceneJpeg(library() / "Shared" / "other.jpg", shotOf(23)));

  start(platform::authorization::kLimited, std::vector<std::string>{"Shared"});
  EXPECT_EQ(call("status"), (Json{{"analysed", 3}, {"total", 3}, {"running", false}}));
  const Json limited = call("groups");
  ASSERT_EQ(limited["groups"].size(), 1u) << limited;
  ASSERT_EQ(limited["groups"][0]["uris"].size(), 2u);
  EXPECT_TRUE(limited["groups"][0]["best"].get<std::string>().starts_with("ph://"));
  EXPECT_EQ(storedRecords(), 3);
  stop();

  // Full access brings in the two private photos: three records become five, and the second
  // album's pair makes the second group.
  start(platform::authorization::kAuthorized);
  EXPECT_EQ(call("status")["total"], 5);
  EXPECT_EQ(call("groups")["groups"].size(), 2u);
  EXPECT_EQ(storedRecords(), 5);
  stop();

  start(platform::authorization::kDenied);
  EXPECT_EQ(call("groups"), (Json{{"groups", Json::array()}}));
  // The limit is far above the sharpness of the photos, so the empty list is owed to the denied
  // access and not to the threshold.
  EXPECT_EQ(call("blurry", {{"below", 1e12}}), (Json{{"items", Json::array()}}));
}

TEST_F(SimilarityOnFolderTest, AVideoIsAnalysedByItsFramesAndIsNeverBlurryListed) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "needs the ffmpeg program";
  demo::VideoClip clip;
  ASSERT_TRUE(demo::writeVideo(library() / "Camera" / "clip.mp4", clip));
  SceneShot soft = shotOf(41);
  soft.blurSigma = 8;
  ASSERT_TRUE(demo::writeSceneJpeg(library() / "Camera" / "soft.jpg", soft));
  start(platform::authorization::kAuthorized);
  EXPECT_EQ(call("status"), (Json{{"analysed", 2}, {"total", 2}, {"running", false}}));
  EXPECT_EQ(storedRecords("hash IS NOT NULL AND length(miniature) = 256"), 2);
  // Both files have a hash and a miniature, but just one of the two rows, the clip's, may carry
  // frame hashes and a duration.
  EXPECT_EQ(storedRecords("length(frame_hashes) >= 8 AND duration IS NOT NULL"), 1);
  const Json blurry = call("blurry", {{"below", 1e12}});
  // With so high a limit, sharpness keeps nothing out, so a single item from two analysed files
  // means that one was withheld for another reason.
  ASSERT_EQ(blurry["items"].size(), 1u) << blurry;
}

// Three shots cut at 30 % and 70 % of the clip, away from where a video is sampled.
demo::SceneClip clipOf(int firstSeed, double seconds) {
  demo::SceneClip clip;
  // For seed 61 and 6 seconds, scenes 61, 62 and 63 last 1.8, 2.4 and 1.8 seconds, with cuts at
  // 1.8 and 4.2.
  clip.parts = {
      {firstSeed, 0.3 * seconds}, {firstSeed + 1, 0.4 * seconds}, {firstSeed + 2, 0.3 * seconds}};
  return clip;
}

// All pairs are written first and analysed in one pass, so the rows use seeds that don't overlap;
// a shared scene could otherwise join clips of different rows.
TEST_F(SimilarityOnFolderTest, VideosAreDuplicatesOnlyWhenTheyRunAlikeToTheEnd) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "needs the ffmpeg program";
  struct Row {
    const char* name;
    std::string first;
    std::string second;
    std::function<bool(const fs::path&, const fs::path&)> make;
    bool duplicates;
  };
  const std::vector<Row> rows = {
      {"a clip and its copy re-encoded at another bitrate into another container", "shared.mp4",
       "shared-again.mkv",
       [](const fs::path& a, const fs::path& b) {
         // Re-encoding changes the bytes, so this pair can't be matched by an equal digest and has
         // to be found by length and frames.
         return demo::writeSceneClip(a, clipOf(61, 6)) &&
                demo::runProgram({"ffmpeg", "-v", "error", "-y", "-i", a.string(), "-c:v",
                                  "libx264", "-crf", "32", "-pix_fmt", "yuv420p", b.string()});
       },
       true},
      {"two clips that open on the same shot and go on to others", "party.mp4", "party-later.mp4",
       [](const fs::path& a, const fs::path& b) {
         // Both clips last 6 seconds and open on scene 71; scenes 75 and 76 replace 72 and 73, so
         // the later frames alone tell them apart.
         demo::SceneClip other = clipOf(71, 6);
         other.parts[1].seed = 75;
         other.parts[2].seed = 76;
         return demo::writeSceneClip(a, clipOf(71, 6)) && demo::writeSceneClip(b, other);
       },
       false},
      {"a 6 s clip and a 3 s clip sharing its opening", "walk.mp4", "walk-start.mp4",
       [](const fs::path& a, const fs::path& b) {
         const demo::SceneClip whole = clipOf(81, 6);
         demo::SceneClip start = whole;
         // The opening 1.8 seconds plus 1.2 of the next scene make 3 seconds that match the start
         // of the whole clip, so the length is what separates them.
         start.parts = {whole.parts[0], {whole.parts[1].seed, 1.2}};
         return demo::writeSceneClip(a, whole) && demo::writeSceneClip(b, start);
       },
       false},
      {"a video and a photo of its first frame", "beach.mp4", "beach.jpg",
       [](const fs::path& a, const fs::path& b) {
         const demo::SceneClip clip = clipOf(91, 6);
         return demo::writeSceneClip(a, clip) && demo::writeClipFrameJpeg(b, clip, 0, 3);
       },
       false},
  };
  for (const Row& row : rows) {
    // The album is the first file's name up to its dot, so "party.mp4" and "party-later.mp4" both
    // go into "party".
    const fs::path album = library() / row.first.substr(0, row.first.find('.'));
    ASSERT_TRUE(row.make(album / row.first, album / row.second)) << row.name;
  }
  start(platform::authorization::kAuthorized);
  std::map<std::string, std::string> names;
  const auto& photos = services().photoLibrary;
  photos->fetchAssets({})->enumerateObjects([&](const platform::Asset& asset, std::size_t) {
    for (const auto& resource : photos->assetResources(asset)) {
      names[library::uriForLocalIdentifier(asset.localIdentifier)] = resource.originalFilename;
    }
  });
  // Four rows give eight files. A smaller count would mean that a file was not listed, and a row
  // expecting no duplicates would then pass for the wrong reason.
  ASSERT_EQ(names.size(), 2 * rows.size());
  const Json answer = call("groups", {{"kind", "duplicates"}});
  std::map<std::string, std::set<std::string>> groupOf;
  for (const Json& group : answer["groups"]) {
    std::set<std::string> members;
    for (const Json& uri : group["uris"]) members.insert(names[uri.get<std::string>()]);
    // Every member maps to its whole group, so a pair can be looked up from either file.
    for (const std::string& name : members) groupOf[name] = members;
  }
  for (const Row& row : rows) {
    std::string found;
    // A clip in no group gets an empty set from operator[], so the check below reads it as having
    // no duplicate. The names gathered here are for the failure message.
    for (const std::string& name : groupOf[row.first]) found += " " + name;
    EXPECT_EQ(groupOf[row.first].contains(row.second), row.duplicates)
        << row.name << "; the group of " << row.first << ":" << found;
  }
}

}  // namespace
}  // namespace dd::similarity
