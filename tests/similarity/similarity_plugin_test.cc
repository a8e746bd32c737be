#include "similarity/similarity_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "dispatch/foreground_work.h"
#include "fakes/call_capture.h"
#include "fakes/fake_platform.h"

namespace dd::similarity {
namespace {

using bridge::Json;
using testing::FakeAnalysisSource;

// A picture of random blocks of its own per seed: unrelated seeds lie about 32 bits apart.
platform::GreyImage picture(int seed, int side = 64) {
  std::mt19937 random(static_cast<std::uint32_t>(seed));
  platform::GreyImage image{side, side, std::vector<std::uint8_t>(side * side)};
  std::vector<std::uint8_t> blocks(64);
  for (auto& b : blocks) b = static_cast<std::uint8_t>(random() % 256);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      image.pixels[y * side + x] = blocks[(y * 8 / side) * 8 + x * 8 / side];
    }
  }
  return image;
}

// The picture lighter by `levels` (clamped): another shot of the scene, hashing as it does.
platform::GreyImage lighter(platform::GreyImage image, int levels) {
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(std::min(255, p + levels));
  return image;
}

// The same picture with every pixel flattened to one value: a blurred shot.
platform::GreyImage flat(int side = 64) {
  return platform::GreyImage{side, side, std::vector<std::uint8_t>(side * side, 128)};
}

class SimilarityPluginTest : public ::testing::Test {
 protected:
  SimilarityPluginTest() : fake_(testing::makeFakePlatform(temp_.path())) {}

  // A photo taken at `time` whose file has `key` and `size`.
  void addPhoto(const std::string& id, double time, std::optional<platform::GreyImage> image,
                const std::string& key, std::int64_t size = 1000, std::string digest = "") {
    platform::Asset asset;
    asset.localIdentifier = id;
    asset.mediaType = platform::media_type::kImage;
    asset.creationDate = time;
    asset.pixelWidth = 64;
    asset.pixelHeight = 64;
    fake_.photos->addAsset(asset);
    setFile(id, std::move(image), key, size, std::move(digest));
  }
  void setFile(const std::string& id, std::optional<platform::GreyImage> image,
               const std::string& key, std::int64_t size = 1000, std::string digest = "") {
    fake_.analysisSource->setFile(
        id, FakeAnalysisSource::File{{key, size},
                                     std::move(image),
                                     std::nullopt,
                                     digest.empty() ? "digest-of-" + key : digest});
  }
  // A video taken at `time` whose frames are pictures of these seeds.
  void addVideo(const std::string& id, double time, double seconds, std::vector<int> seeds,
                const std::string& key) {
    platform::Asset asset;
    asset.localIdentifier = id;
    asset.mediaType = platform::media_type::kVideo;
    asset.creationDate = time;
    asset.duration = seconds;
    fake_.photos->addAsset(asset);
    platform::GreyVideo video;
    for (int seed : seeds) video.frames.push_back(picture(seed));
    video.durationSeconds = seconds;
    // Member by member: GCC 12's release build warns of the aggregate's string as unset.
    FakeAnalysisSource::File file;
    file.fingerprint.key = key;
    file.fingerprint.size = 1000;
    file.video = std::move(video);
    file.digest = "digest-of-" + key;
    fake_.analysisSource->setFile(id, std::move(file));
  }

  // `rescan`: every status call looks for new or changed files.
  SimilarityPlugin& start(bool rescan = true) {
    plugin_ = std::make_unique<SimilarityPlugin>(
        fake_.services(), fake_.analysisServices(), 3,
        rescan ? std::chrono::steady_clock::duration::zero() : std::chrono::hours(1));
    plugin_->waitUntilIdleForTesting();
    return *plugin_;
  }

  Json call(const std::string& method, Json options = Json::object()) {
    testing::CallCapture capture(options, method);
    for (const auto& m : plugin_->pluginMethods()) {
      if (m.name == method) m.invoke(capture.call());
    }
    capture.waitForAnswer();
    plugin_->waitUntilIdleForTesting();
    EXPECT_EQ(capture.answerCount(), 1);
    return capture.result();
  }

  testing::TempFolder temp_;
  testing::FakePlatform fake_;
  std::unique_ptr<SimilarityPlugin> plugin_;
};

TEST_F(SimilarityPluginTest, IdentityAndMethods) {
  start();
  EXPECT_EQ(plugin_->identifier(), "SimilarityPlugin");
  EXPECT_EQ(plugin_->jsName(), "Similarity");
  std::vector<std::string> names;
  for (const auto& m : plugin_->pluginMethods()) {
    EXPECT_EQ(m.returnType, "promise");
    names.push_back(m.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"status", "groups", "blurry"}));
}

TEST_F(SimilarityPluginTest, AnalysesOnlyNewOrChangedFilesAgain) {
  addPhoto("A", 0, picture(1), "a1");
  addPhoto("B", 100, picture(2), "b1");
  addPhoto("C", 200, std::nullopt, "c1");  // does not decode: counted, not retried
  start(false);
  // The pass of the start is over and the next is not due yet.
  EXPECT_EQ(call("status"), (Json{{"analysed", 3}, {"total", 3}, {"running", false}}));
  EXPECT_EQ(fake_.analysisSource->decodesTotal(), 3);

  start();
  setFile("B", picture(3), "b2");         // the file changed
  fake_.analysisSource->removeFile("C");  // gone from disk
  // status starts a pass; its answer comes before the pass has looked at anything new.
  EXPECT_TRUE(call("status")["running"].get<bool>());
  const Json after = call("status");
  EXPECT_EQ(after["analysed"], 2);
  EXPECT_EQ(after["total"], 2);
  EXPECT_EQ(fake_.analysisSource->decodes("A"), 1);
  EXPECT_EQ(fake_.analysisSource->decodes("B"), 2);
  EXPECT_EQ(fake_.analysisSource->decodes("C"), 1);

  // A new plugin over the same store (a restart) has nothing left to do.
  plugin_.reset();
  start();
  EXPECT_EQ(fake_.analysisSource->decodesTotal(), 4);
  EXPECT_EQ(call("status")["analysed"], 2);
}

TEST_F(SimilarityPluginTest, DigestsOnlyFilesWhoseSizeIsShared) {
  addPhoto("A", 0, picture(1), "a", 500, "same");
  addPhoto("B", 1e6, picture(2), "b", 500, "same");
  addPhoto("C", 2e6, picture(3), "c", 777);
  start();
  EXPECT_EQ(fake_.analysisSource->digests("A"), 1);
  EXPECT_EQ(fake_.analysisSource->digests("B"), 1);
  EXPECT_EQ(fake_.analysisSource->digests("C"), 0);
  EXPECT_EQ(fake_.analysisStore->record("a")->digest, "same");
  // Different pictures, same bytes: duplicates by digest alone.
  EXPECT_EQ(
      call("groups"),
      (Json{{"groups", Json::array({Json{
                           {"uris", {"ph://A", "ph://B"}}, {"best", "ph://A"}, {"videos", 0}}})}}));
}

// The pass lists the library and looks its records up a few hundred at a time, and the answers
// walk it the same way: files sharing a size across those pages, or at their two ends, are still
// told apart by their digests, and a restart finds every record again.
TEST_F(SimilarityPluginTest, ALibraryOfManyPagesIsAnalysedAndGroupedWhole) {
  constexpr int kPhotos = 1300;
  // Pairs of one size (the rest have sizes of their own): the same bytes across the first
  // page's end and at the library's two ends, and two files of one size that differ.
  const std::map<int, std::pair<int, std::string>> shared = {
      {511, {1, "across"}},       {512, {1, "across"}}, {0, {2, "ends"}},
      {kPhotos - 1, {2, "ends"}}, {700, {3, "first"}},  {701, {3, "second"}}};
  for (int i = 0; i < kPhotos; ++i) {
    const std::string id = "P" + std::to_string(i);
    auto pair = shared.find(i);
    addPhoto(id, 1e6 * i, picture(i), "k" + std::to_string(i),
             pair == shared.end() ? 10'000 + i : pair->second.first,
             pair == shared.end() ? "" : pair->second.second);
  }
  start(false);
  EXPECT_EQ(call("status"), (Json{{"analysed", kPhotos}, {"total", kPhotos}, {"running", false}}));
  EXPECT_EQ(fake_.analysisSource->decodesTotal(), kPhotos);
  int digests = 0;
  for (int i = 0; i < kPhotos; ++i)
    digests += fake_.analysisSource->digests("P" + std::to_string(i));
  EXPECT_EQ(digests, 6);
  const Json expected{
      {"groups",
       Json::array(
           {Json{{"uris", {"ph://P0", "ph://P1299"}}, {"best", "ph://P0"}, {"videos", 0}},
            Json{{"uris", {"ph://P511", "ph://P512"}}, {"best", "ph://P511"}, {"videos", 0}}})}};
  EXPECT_EQ(call("groups"), expected);
  EXPECT_EQ(call("blurry")["items"].size(), 0u);

  // A restart over the same store: nothing is decoded or digested again, and the answers stay.
  plugin_.reset();
  start(false);
  EXPECT_EQ(call("status")["analysed"], kPhotos);
  EXPECT_EQ(fake_.analysisSource->decodesTotal(), kPhotos);
  digests = 0;
  for (int i = 0; i < kPhotos; ++i)
    digests += fake_.analysisSource->digests("P" + std::to_string(i));
  EXPECT_EQ(digests, 6);
  EXPECT_EQ(call("groups"), expected);
}

TEST_F(SimilarityPluginTest, GroupsByKindAndDistance) {
  addPhoto("old", 0, picture(1), "k1");
  addPhoto("copy", 5000, picture(1), "k2", 2000);  // the larger file: the one to keep
  addPhoto("burst", 5300, lighter(picture(1), 20), "k3");
  addPhoto("other", 5400, picture(9), "k4");
  start();
  const Json duplicates = call("groups", {{"kind", "duplicates"}});
  ASSERT_EQ(duplicates["groups"].size(), 1u);
  EXPECT_EQ(duplicates["groups"][0]["uris"], Json({"ph://old", "ph://copy"}));
  EXPECT_EQ(duplicates["groups"][0]["best"], "ph://copy");
  // Similar ones must be taken close together, and the duplicates are one picture there, their
  // best: the old shot, hours before, is left out with its copy in.
  const Json similar = call("groups", {{"kind", "similar"}});
  ASSERT_EQ(similar["groups"].size(), 1u);
  EXPECT_EQ(similar["groups"][0]["uris"], Json({"ph://copy", "ph://burst"}));
  // Options of the wrong kind take the defaults; a huge distance is clamped, not all-joining.
  EXPECT_EQ(call("groups", {{"kind", 5}, {"distance", "x"}}), duplicates);
  EXPECT_EQ(call("groups", {{"kind", "similar"}, {"distance", 64}})["groups"].size(), 1u);
  EXPECT_EQ(call("groups", {{"distance", -3}}), duplicates);
}

TEST_F(SimilarityPluginTest, VideosAreComparedByTheirFramesAndCounted) {
  addVideo("clip", 0, 60, {1, 2, 3}, "v1");
  addVideo("copy", 100, 60.4, {1, 2, 3}, "v2");
  addVideo("half", 200, 30, {1, 2, 3}, "v3");   // cut to half: another clip
  addVideo("scene", 300, 60, {7, 2, 8}, "v4");  // the same middle, other ends
  addPhoto("still", 400, picture(2), "s1");     // a photo of the middle frame
  addPhoto("stillCopy", 500, picture(2), "s2");
  start();
  EXPECT_EQ(fake_.analysisStore->record("v1")->frameHashes.size(), 3u);
  EXPECT_EQ(fake_.analysisStore->record("v1")->durationSeconds, 60);
  EXPECT_TRUE(fake_.analysisStore->record("s1")->frameHashes.empty());
  const Json duplicates = call("groups");
  ASSERT_EQ(duplicates["groups"].size(), 2u) << duplicates;
  EXPECT_EQ(duplicates["groups"][0],
            (Json{{"uris", {"ph://clip", "ph://copy"}}, {"best", "ph://clip"}, {"videos", 2}}));
  EXPECT_EQ(duplicates["groups"][1]["uris"], Json({"ph://still", "ph://stillCopy"}));
  EXPECT_EQ(duplicates["groups"][1]["videos"], 0);
}

TEST_F(SimilarityPluginTest, AVideoKeptByItsOneFrameIsAnalysedAgain) {
  addVideo("clip", 0, 60, {1, 2, 3}, "v1");
  addPhoto("still", 10, picture(4), "s1");
  // As an older build kept them: a hash, no frames.
  auto kept = [](std::string key, std::uint64_t hash) {
    platform::AnalysisRecord record;
    record.key = std::move(key);
    record.size = 1000;
    record.hash = hash;
    return record;
  };
  fake_.analysisStore->save({kept("v1", 42), kept("s1", 43)});
  start();
  EXPECT_EQ(fake_.analysisSource->decodes("clip"), 1);
  EXPECT_EQ(fake_.analysisSource->decodes("still"), 0);
  EXPECT_EQ(fake_.analysisStore->record("v1")->frameHashes.size(), 3u);
  // One that did not decode is not tried again.
  plugin_.reset();
  FakeAnalysisSource::File broken;
  broken.fingerprint = {"v2", 1000};
  fake_.analysisSource->setFile("clip", broken);
  start();
  plugin_.reset();
  start();
  EXPECT_EQ(fake_.analysisSource->decodes("clip"), 2);
}

TEST_F(SimilarityPluginTest, BlurryListsLowScoresFirst) {
  platform::GreyImage soft = picture(4, 256);  // large blocks: few edges
  addPhoto("sharp", 0, picture(5, 64), "s");
  addPhoto("soft", 10, soft, "so");
  addPhoto("flat", 20, flat(), "f");
  addPhoto("broken", 30, std::nullopt, "b");
  start();
  const Json all = call("blurry", {{"below", 1e12}});
  ASSERT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(all["items"][0], (Json{{"uri", "ph://flat"}, {"score", 0.0}}));
  EXPECT_EQ(all["items"][1]["uri"], "ph://soft");
  EXPECT_EQ(all["items"][2]["uri"], "ph://sharp");
  EXPECT_TRUE(all["items"][0]["score"].is_number_float());
  const double softScore = all["items"][1]["score"].get<double>();
  EXPECT_EQ(call("blurry", {{"below", softScore}})["items"].size(), 1u);
  // The default threshold leaves the blocky pictures out and the flat one in.
  EXPECT_EQ(call("blurry", {{"below", "low"}}), call("blurry"));
  EXPECT_EQ(call("blurry")["items"].size(), 1u);
}

TEST_F(SimilarityPluginTest, NothingWithoutAccess) {
  addPhoto("A", 0, picture(1), "a");
  addPhoto("B", 1, picture(1), "b");
  for (platform::AuthorizationStatus status :
       {platform::authorization::kDenied, platform::authorization::kNotDetermined,
        platform::authorization::kRestricted}) {
    fake_.photos->setAuthorizationStatus(status);
    start();
    EXPECT_EQ(call("status"), (Json{{"analysed", 0}, {"total", 0}, {"running", false}}));
    EXPECT_EQ(call("groups"), (Json{{"groups", Json::array()}}));
    EXPECT_EQ(call("blurry", {{"below", 1e12}}), (Json{{"items", Json::array()}}));
    EXPECT_EQ(fake_.analysisSource->decodesTotal(), 0);
  }
  // Granted later: the next status call starts the analysis.
  fake_.photos->setAuthorizationStatus(platform::authorization::kAuthorized);
  call("status");
  EXPECT_EQ(call("status")["analysed"], 2);
  EXPECT_EQ(call("groups")["groups"].size(), 1u);
}

TEST_F(SimilarityPluginTest, WithoutAnalysisServicesAnswersEmpty) {
  addPhoto("A", 0, picture(1), "a");
  plugin_ = std::make_unique<SimilarityPlugin>(fake_.services(), platform::AnalysisServices{}, 1);
  EXPECT_EQ(call("groups"), (Json{{"groups", Json::array()}}));
  EXPECT_EQ(call("blurry"), (Json{{"items", Json::array()}}));
  EXPECT_EQ(call("status")["analysed"], 0);
}

// Each call of the page in flight takes one analysis worker away until it is answered: with
// one worker the analysis waits for the call, with two it goes on beside it.
TEST_F(SimilarityPluginTest, GivesEachCallInFlightOneOfItsWorkers) {
  addPhoto("A", 0, picture(1), "a");
  addPhoto("B", 1, picture(2), "b");
  {
    const dispatch::ForegroundScope thumbnail;
    plugin_ = std::make_unique<SimilarityPlugin>(fake_.services(), fake_.analysisServices(), 1);
  }
  plugin_->waitUntilIdleForTesting();
  EXPECT_EQ(fake_.analysisSource->decodesTotal(), 2);
  EXPECT_EQ(fake_.analysisSource->decodesWhileBusy(), 0);

  addPhoto("C", 2, picture(3), "c");
  const dispatch::ForegroundScope thumbnail;
  plugin_ = std::make_unique<SimilarityPlugin>(fake_.services(), fake_.analysisServices(), 2);
  plugin_->waitUntilIdleForTesting();
  EXPECT_EQ(fake_.analysisSource->decodes("C"), 1);
  EXPECT_EQ(call("status")["analysed"], 3);
}

}  // namespace
}  // namespace dd::similarity
