/*
 * Drives the playback plugin through its registered methods, "playable" and "progress", against a
 * fake platform whose files live in a temporary folder. A call is looked up on one queue and, if a
 * file has to be made, goes on to the remux or transcode queue; the tests wait for these queues
 * before they look at files or counts. The fake converter can be held in the middle of a
 * conversion, which makes the states in between observable, and it records each conversion it was
 * asked for. The tests cover the choice of mode, the sharing and naming of renditions, growing
 * files, failures, cleanup at start and the cache budget.
 */
#include "playback/playback_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/call_capture.h"
#include "fakes/fake_cache_keeper.h"
#include "fakes/fake_platform.h"
#include "storage/folders.h"

namespace dd::playback {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using testing::CallCapture;

// Facts of a clip that has to be transcoded at the default height. Tests copy them and change
// container, codec, bit depth or audio to reach the other modes.
platform::VideoFacts hevc() {
  platform::VideoFacts facts;
  facts.container = "mov";
  facts.videoCodec = "hevc";
  facts.eightBit420 = true;
  facts.audioCodec = "aac";
  facts.displayWidth = 1920;
  facts.displayHeight = 1080;
  facts.duration = 3;
  return facts;
}

class PlaybackPluginTest : public ::testing::Test {
 protected:
  explicit PlaybackPluginTest(std::uintmax_t budget = kPlayableBudgetBytes)
      : fake_(testing::makeFakePlatform(folder_.path())),
        plugin_(std::make_unique<PlaybackPlugin>(fake_.services(), budget)) {}
  // A test that stops at a failed ASSERT may leave a conversion held, so it is released before the
  // plugin is destroyed. Resource writes that nobody finished are dropped after that, when there
  // is no plugin left to wait for them.
  ~PlaybackPluginTest() override {
    fake_.videos->release();
    plugin_.reset();
    fake_.resources->dropPendingWrites();
  }

  // Adds an asset with a single resource. Anything but a video, audio included, gets a photo
  // resource, and the name and type are those of a movie in each case. No facts are set here, so a
  // video added this way alone is one the converter cannot read.
  void addAsset(const std::string& id, int mediaType, double modified = 1000) {
    platform::Asset asset;
    asset.localIdentifier = id;
    asset.mediaType = mediaType;
    asset.modificationDate = modified;
    platform::AssetResource resource;
    resource.assetLocalIdentifier = id;
    resource.type = mediaType == platform::media_type::kVideo ? platform::resource_type::kVideo
                                                              : platform::resource_type::kPhoto;
    resource.originalFilename = id + ".mov";
    resource.uniformTypeIdentifier = "com.apple.quicktime-movie";
    resource.fileSize = 5000;
    fake_.photos->addAsset(asset, {resource});
  }

  void addVideo(const std::string& id, platform::VideoFacts facts = hevc()) {
    addAsset(id, platform::media_type::kVideo);
    fake_.videos->setFacts(id, facts);
  }

  // Starts a call and returns without waiting, so that a test can look at the plugin while the
  // answer is outstanding. A method name that matches no entry invokes nothing.
  std::unique_ptr<CallCapture> begin(const std::string& method, Json options) {
    auto capture = std::make_unique<CallCapture>(options, method);
    for (const auto& entry : plugin_->pluginMethods()) {
      if (entry.name == method) entry.invoke(capture->call());
    }
    return capture;
  }

  // Waits for the answer but not for work that goes on after it. While conversions are held, use
  // it only for calls that can be answered without a finished one, or the test waits for something
  // it has itself stopped.
  Json call(const std::string& method, Json options) {
    auto capture = begin(method, std::move(options));
    capture->waitForAnswer();
    return capture->result();
  }

  // Waits for the answer and for the work the answer leaves behind (pruning).
  Json make(const std::string& id) {
    const Json answer = call("playable", {{"uri", "ph://" + id}});
    drain();
    return answer;
  }

  // The lookup queue comes first because a lookup may put work on the other two; waited for last,
  // it could fill a queue already seen idle. With a conversion held, tests wait for the lookup
  // queue alone.
  void drain() {
    plugin_->lookupQueue().waitUntilIdleForTesting();
    plugin_->remuxQueue().waitUntilIdleForTesting();
    plugin_->transcodeQueue().waitUntilIdleForTesting();
  }

  // Asks about the rendition of default height made from the main resource. Other heights, paired
  // videos and progressive calls have to pass their options through call().
  Json progress(const std::string& id) { return call("progress", {{"uri", "ph://" + id}}); }

  fs::path playableFolder() const { return storage::playableCacheDir(*fake_.environment); }

  // Lists everything directly in the folder, subfolders and foreign files included, so comparing
  // with a full set also shows what should not be there.
  std::set<std::string> playableFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(playableFolder())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The order of these members matters: the fake platform is built on the folder's path and the
  // plugin on the fake's services. Destruction runs the other way round.
  testing::TempFolder folder_;
  testing::FakePlatform fake_;
  std::unique_ptr<PlaybackPlugin> plugin_;
};

TEST_F(PlaybackPluginTest, IdentityAndMethods) {
  EXPECT_EQ(plugin_->identifier(), "PlaybackPlugin");
  EXPECT_EQ(plugin_->jsName(), "Playback");
  std::vector<std::string> names;
  for (const auto& entry : plugin_->pluginMethods()) {
    EXPECT_EQ(entry.returnType, "promise");
    names.push_back(entry.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"playable", "progress"}));
}

TEST_F(PlaybackPluginTest, WhatCannotBePlayedIsAnsweredWithAnEmptyPath) {
  addAsset("photo", platform::media_type::kImage);
  addAsset("song", platform::media_type::kAudio);
  addAsset("unreadable", platform::media_type::kVideo);  // the converter knows no facts of it
  const std::vector<Json> options = {
      Json::object(),
      {{"uri", ""}},
      {{"uri", 7}},
      {{"uri", "ph://none"}},
      {{"uri", "ph://photo"}},
      {{"uri", "song"}},
      {{"uri", "ph://unreadable"}},
  };
  for (const Json& given : options) {
    EXPECT_EQ(call("playable", given), (Json{{"path", ""}})) << given.dump();
  }
  EXPECT_TRUE(fake_.videos->conversions().empty());
  // A photo has no rendition to make, so its state is "none". The video was tried and could not be
  // read, which is remembered as "failed".
  EXPECT_EQ(progress("photo"), (Json{{"state", "none"}, {"fraction", 0.0}}));
  EXPECT_EQ(progress("unreadable"), (Json{{"state", "failed"}, {"fraction", 0.0}}));
}

TEST_F(PlaybackPluginTest, MaxHeightDefaultsTo1080AndIsRaisedTo144) {
  // Anything that is not a number counts as not given, so the string "720" yields 1080. Fractions
  // are cut off, 720.9 to 720, and numbers below 144 are raised to it.
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {Json(), 1080}, {"720", 1080}, {720, 720}, {720.9, 720}, {10, 144}, {-5, 144}};
  int n = 0;
  for (const auto& [given, expected] : cases) {
    // Each case needs a new asset. Several cases end at the same height, and a rendition that
    // exists is answered without a conversion, so back() would then show the request of an earlier
    // case.
    const std::string id = "v" + std::to_string(n++);
    addVideo(id);
    Json options = {{"uri", "ph://" + id}};
    if (!given.is_null()) options["maxHeight"] = given;
    EXPECT_EQ(call("playable", options).value("mode", ""), "transcode");
    ASSERT_EQ(fake_.videos->conversions().size(), static_cast<std::size_t>(n));
    EXPECT_EQ(fake_.videos->conversions().back().request.maxHeight, expected) << given.dump();
  }
}

TEST_F(PlaybackPluginTest, CallsForOneRenditionShareOneConversionAndReportItsProgress) {
  addVideo("clip");
  addVideo("next");
  fake_.videos->hold();
  auto first = begin("playable", {{"uri", "ph://clip"}, {"maxHeight", 720}});
  // Makes sure that "clip" is the conversion in progress before "next" is asked for; otherwise the
  // two could start in either order and the states below would not be fixed.
  fake_.videos->waitUntilHeld();
  auto second = begin("playable", {{"uri", "clip"}, {"maxHeight", 720}});
  auto other = begin("playable", {{"uri", "ph://next"}, {"maxHeight", 720}});
  // Once the lookups are done, the second call has joined the first and "next" is waiting for its
  // turn, although nothing has been answered.
  plugin_->lookupQueue().waitUntilIdleForTesting();
  EXPECT_EQ(call("progress", {{"uri", "ph://clip"}, {"maxHeight", 720}}),
            (Json{{"state", "working"}, {"fraction", 0.5}}));
  EXPECT_EQ(call("progress", {{"uri", "ph://next"}, {"maxHeight", 720}}),
            (Json{{"state", "queued"}, {"fraction", 0.0}}));
  // Another height is another rendition.
  EXPECT_EQ(progress("clip"), (Json{{"state", "none"}, {"fraction", 0.0}}));
  EXPECT_FALSE(first->answered());

  fake_.videos->release();
  first->waitForAnswer();
  second->waitForAnswer();
  other->waitForAnswer();
  drain();
  EXPECT_EQ(first->result(), second->result());
  EXPECT_EQ(first->result().value("mode", ""), "transcode");
  EXPECT_NE(first->result(), other->result());
  // Three calls, but two renditions: the two for "clip" shared one.
  EXPECT_EQ(fake_.videos->conversions().size(), 2u);
  EXPECT_EQ(playableFiles().size(), 2u);
  EXPECT_EQ(call("progress", {{"uri", "ph://clip"}, {"maxHeight", 720}}),
            (Json{{"state", "ready"}, {"fraction", 1.0}}));
  // Made once: asked again, the file is answered without a conversion.
  EXPECT_EQ(call("playable", {{"uri", "ph://clip"}, {"maxHeight", 720}}), first->result());
  EXPECT_EQ(fake_.videos->conversions().size(), 2u);
}

TEST_F(PlaybackPluginTest, EachSourceGoesTheWayItNeeds) {
  // Four variations on one source. H.264 with AAC in a mov needs only a new container; ten-bit
  // video or PCM audio forces a transcode even where the video codec is fine; the mp4 can be
  // played as it is.
  platform::VideoFacts mp4 = hevc();
  mp4.container = "mp4";
  mp4.videoCodec = "h264";
  platform::VideoFacts mov = mp4;
  mov.container = "mov";
  platform::VideoFacts tenBit = mp4;
  tenBit.eightBit420 = false;
  platform::VideoFacts pcm = mov;
  pcm.audioCodec = "pcm_s16le";
  addVideo("mov", mov);
  addVideo("tenBit", tenBit);
  addVideo("pcm", pcm);
  addVideo("mp4", mp4);
  for (const auto& [id, mode] : std::vector<std::pair<std::string, std::string>>{
           {"mov", "remux"}, {"tenBit", "transcode"}, {"pcm", "transcode"}}) {
    EXPECT_EQ(call("playable", {{"uri", "ph://" + id}}).value("mode", ""), mode) << id;
  }
  EXPECT_EQ(fake_.videos->conversions().front().request.kind, platform::ConversionKind::kRemux);

  // Already playable: the preview the first plugin's mediaUrl gives, no conversion.
  auto original = begin("playable", {{"uri", "ph://mp4"}});
  // The original is not converted but copied out by the resource manager, whose fake finishes a
  // write only when told to. Until then the call stays open and its progress is "working" at 0.
  plugin_->lookupQueue().waitUntilIdleForTesting();
  EXPECT_EQ(progress("mp4"), (Json{{"state", "working"}, {"fraction", 0.0}}));
  ASSERT_EQ(fake_.resources->pendingWrites(), 1u);
  fake_.resources->finishNextWrite(true);
  original->waitForAnswer();
  const fs::path preview = original->result()["path"].get<std::string>();
  EXPECT_EQ(original->result().value("mode", ""), "original");
  // The copy belongs to the video cache shared with mediaUrl, not to the folder of renditions.
  EXPECT_EQ(preview.parent_path(), storage::videoCacheDir(*fake_.environment));
  // Still the three conversions of the loop above.
  EXPECT_EQ(fake_.videos->conversions().size(), 3u);

  // 1080 rows do not fit 720: encoded again, smaller.
  EXPECT_EQ(call("playable", {{"uri", "ph://mp4"}, {"maxHeight", 720}}).value("mode", ""),
            "transcode");
}

TEST_F(PlaybackPluginTest, APairedVideoIsPlayedInRenditionsOfItsOwn) {
  namespace rt = platform::resource_type;
  // Builds one resource; unlike addAsset(), this lets a test give an asset several resources with
  // different types and names.
  auto file = [](const std::string& id, int type, const std::string& name) {
    platform::AssetResource resource;
    resource.assetLocalIdentifier = id;
    resource.type = type;
    resource.originalFilename = name;
    resource.uniformTypeIdentifier = "com.apple.quicktime-movie";
    resource.fileSize = 5000;
    return resource;
  };
  auto add = [this](const std::string& id, int mediaType,
                    std::vector<platform::AssetResource> resources) {
    platform::Asset asset;
    asset.localIdentifier = id;
    asset.mediaType = mediaType;
    asset.modificationDate = 1000;
    fake_.photos->addAsset(asset, std::move(resources));
  };
  // A clip the browser would play as it is, were it the asset's own video.
  platform::VideoFacts mp4 = hevc();
  mp4.container = "mp4";
  mp4.videoCodec = "h264";
  add("live", platform::media_type::kImage,
      {file("live", rt::kPhoto, "IMG_1.HEIC"), file("live", rt::kPairedVideo, "IMG_1.MOV")});
  // Has both the original clip and the edited one. The list of conversions below expects
  // IMG_E2.MOV, so the full-size paired video wins over the plain one.
  add("edited", platform::media_type::kImage,
      {file("edited", rt::kFullSizePhoto, "IMG_E2.HEIC"), file("edited", rt::kPhoto, "IMG_2.HEIC"),
       file("edited", rt::kPairedVideo, "IMG_2.MOV"),
       file("edited", rt::kFullSizePairedVideo, "IMG_E2.MOV")});
  // Unlikely, but it shows a clip and a main video of one asset never share a rendition.
  add("both", platform::media_type::kVideo,
      {file("both", rt::kVideo, "VID_3.MOV"), file("both", rt::kPairedVideo, "VID_3_clip.MOV")});
  add("still", platform::media_type::kImage, {file("still", rt::kPhoto, "IMG_4.HEIC")});
  // Facts are set per asset, not per resource, so the clip and the main video of "both" share the
  // same ones. What tells the two apart is the file name recorded with each conversion.
  fake_.videos->setFacts("live", mp4);
  fake_.videos->setFacts("edited", mp4);
  fake_.videos->setFacts("both", hevc());
  fake_.videos->setFacts("still", mp4);
  const Json paired = {{"resource", "pairedVideo"}};
  auto ask = [&](const std::string& id, Json options) {
    options["uri"] = "ph://" + id;
    return call("playable", options);
  };

  // Without the option a Live Photo is a still, as before.
  EXPECT_EQ(ask("live", Json::object()), (Json{{"path", ""}}));
  // Copied into MP4, never handed out through the copy of the asset's main file.
  EXPECT_EQ(ask("live", paired).value("mode", ""), "remux");
  // With these facts a main video would be handed out as "original"; a paired one is remuxed
  // instead.
  EXPECT_EQ(ask("edited", paired).value("mode", ""), "remux");
  const Json clip = ask("both", paired);
  const Json main = ask("both", Json::object());
  EXPECT_NE(clip.value("path", ""), "");
  EXPECT_NE(main.value("path", ""), "");
  EXPECT_NE(clip["path"], main["path"]);
  // Each ask() waits for its answer before the next begins, so the conversions are recorded in the
  // order of the calls and can be compared as a list.
  std::vector<std::string> converted;
  for (const auto& conversion : fake_.videos->conversions()) {
    converted.push_back(conversion.originalFilename);
  }
  EXPECT_EQ(converted,
            (std::vector<std::string>{"IMG_1.MOV", "IMG_E2.MOV", "VID_3_clip.MOV", "VID_3.MOV"}));
  EXPECT_EQ(call("progress", {{"uri", "ph://both"}, {"resource", "pairedVideo"}}),
            (Json{{"state", "ready"}, {"fraction", 1.0}}));
  // Asked again, each is found by its own name.
  EXPECT_EQ(ask("both", paired), clip);
  // A null resource counts as not given and leads to the main video.
  EXPECT_EQ(ask("both", {{"resource", nullptr}}), main);
  EXPECT_EQ(fake_.videos->conversions().size(), 4u);

  // No clip, or a resource this side does not know: as for an asset without video.
  const std::vector<std::pair<std::string, Json>> nothing = {
      {"still", paired},
      {"none", paired},
      {"live", {{"resource", "video"}}},
      {"live", {{"resource", "PairedVideo"}}},
      {"both", {{"resource", 9}}},
      {"both", {{"resource", ""}}},
  };
  for (const auto& [id, options] : nothing) {
    EXPECT_EQ(ask(id, options), (Json{{"path", ""}})) << id << " " << options.dump();
  }
  EXPECT_EQ(call("progress", {{"uri", "ph://still"}, {"resource", "pairedVideo"}}),
            (Json{{"state", "none"}, {"fraction", 0.0}}));
  EXPECT_EQ(fake_.videos->conversions().size(), 4u);
}

TEST_F(PlaybackPluginTest, AProgressiveCallIsAnsweredWithTheGrowingFileWhileTheRestIsMade) {
  addVideo("clip");
  const Json progressive = {{"uri", "ph://clip"}, {"progressive", true}};
  fake_.videos->hold();
  // Both calls want the same rendition and share one conversion, but they are answered at
  // different times: the progressive one while the converter is held, the other after release().
  auto first = begin("playable", progressive);
  auto whole = begin("playable", {{"uri", "ph://clip"}});
  fake_.videos->waitUntilHeld();
  first->waitForAnswer();
  ASSERT_EQ(fake_.videos->conversions().size(), 1u);
  // The converter is told where to write the growing file, and that very path is what the page
  // receives.
  const fs::path growing = fake_.videos->conversions()[0].request.growing;
  EXPECT_EQ(first->result(),
            (Json{{"path", growing.string()}, {"mode", "transcode"}, {"complete", false}}));
  EXPECT_EQ(growing.parent_path(), playableFolder());
  EXPECT_TRUE(growing.filename().string().ends_with(".growing.mp4"));
  EXPECT_GT(fs::file_size(growing), 0u);
  // Another progressive call gets the growing file at once; one without the option waits for
  // the whole rendition, as it always did.
  EXPECT_EQ(call("playable", progressive), first->result());
  EXPECT_FALSE(whole->answered());
  // The fake reports this much as written while it is held at half, and twice as much once the
  // rendition is whole. The "written" key appears only when progress is asked with the progressive
  // option.
  const double written = testing::FakeVideoConverter::kGrowingSeconds;
  EXPECT_EQ(call("progress", progressive),
            (Json{{"state", "working"}, {"fraction", 0.5}, {"written", written}}));
  EXPECT_EQ(progress("clip"), (Json{{"state", "working"}, {"fraction", 0.5}}));

  fake_.videos->release();
  whole->waitForAnswer();
  drain();
  const std::string made = whole->result().value("path", "");
  // Without the option the answer has no "complete" key at all, so callers that do not know of
  // growing files see the same answer as before.
  EXPECT_EQ(whole->result(), (Json{{"path", made}, {"mode", "transcode"}}));
  EXPECT_NE(made, growing.string());
  // When the whole file exists, a progressive call gets that one, marked complete, rather than the
  // growing file that is still beside it.
  EXPECT_EQ(call("playable", progressive),
            (Json{{"path", made}, {"mode", "transcode"}, {"complete", true}}));
  EXPECT_EQ(call("progress", progressive),
            (Json{{"state", "ready"}, {"fraction", 1.0}, {"written", 2 * written}}));
  // The page may still be reading the growing file: it stays beside the whole one.
  EXPECT_EQ(playableFiles(), (std::set<std::string>{fs::path(made).filename().string(),
                                                    growing.filename().string()}));
  EXPECT_EQ(fake_.videos->conversions().size(), 1u);
}

TEST_F(PlaybackPluginTest, TheAnswersOfProgressiveAndOtherCalls) {
  platform::VideoFacts mp4 = hevc();
  mp4.container = "mp4";
  mp4.videoCodec = "h264";
  addVideo("made");
  addVideo("broken");
  addVideo("mp4", mp4);
  addAsset("photo", platform::media_type::kImage);
  // Made before the converter is set to produce nothing, so the rows for "made" are answered from
  // the folder.
  const std::string made = make("made").value("path", "");
  ASSERT_NE(made, "");

  struct Case {
    std::string id;
    Json progressive;  // the option's value; null leaves it out
    Json expected;     // with "path": "*" for any file that is not the rendition made above
  };
  // Only a true boolean turns the option on: "yes" is answered like false or a missing one. An
  // empty path comes without "complete" even in a progressive call.
  const std::vector<Case> cases = {
      {"made", nullptr, {{"path", made}, {"mode", "transcode"}}},
      {"made", false, {{"path", made}, {"mode", "transcode"}}},
      {"made", "yes", {{"path", made}, {"mode", "transcode"}}},
      {"made", true, {{"path", made}, {"mode", "transcode"}, {"complete", true}}},
      {"mp4", true, {{"path", "*"}, {"mode", "original"}, {"complete", true}}},
      {"mp4", nullptr, {{"path", "*"}, {"mode", "original"}}},
      {"photo", true, {{"path", ""}}},
      {"none", true, {{"path", ""}}},
      {"broken", true, {{"path", ""}}},
  };
  fake_.videos->setOutputBytes(0);  // only "broken" is converted from here on
  for (const Case& c : cases) {
    Json options = {{"uri", "ph://" + c.id}};
    if (!c.progressive.is_null()) options["progressive"] = c.progressive;
    auto capture = begin("playable", options);
    // The original's copy waits for the resource manager; conversions run unheld.
    while (!capture->answered()) {
      // A copy is requested during the lookup, so the lookup queue has to be idle before the
      // pending writes are counted. With none pending, the answer is either there or comes from a
      // conversion, and waitForAnswer() below waits for it.
      plugin_->lookupQueue().waitUntilIdleForTesting();
      if (fake_.resources->pendingWrites() == 0) break;
      fake_.resources->finishNextWrite(true);
    }
    capture->waitForAnswer();
    drain();
    Json answer = capture->result();
    if (c.expected.value("path", "") == "*") {
      EXPECT_NE(answer.value("path", ""), "") << c.id << " " << options.dump();
      // The path of the original's copy is not known in advance; once shown to be non-empty it is
      // replaced, so that the remaining keys can be compared exactly.
      answer["path"] = "*";
    }
    EXPECT_EQ(answer, c.expected) << c.id << " " << options.dump();
  }
  EXPECT_FALSE(fs::exists(playableFolder() / "broken"));
  // The failed progressive conversion of "broken" must take its growing file with it.
  for (const auto& name : playableFiles()) EXPECT_FALSE(name.ends_with(".growing.mp4")) << name;
  EXPECT_EQ(call("progress", {{"uri", "ph://broken"}, {"progressive", true}}),
            (Json{{"state", "failed"}, {"fraction", 0.0}, {"written", 0.0}}));
  EXPECT_EQ(call("progress", {{"uri", "ph://photo"}, {"progressive", true}}),
            (Json{{"state", "none"}, {"fraction", 0.0}, {"written", 0.0}}));
}

TEST_F(PlaybackPluginTest, OnlyTheLastGrowingFilesStayOnceWhole) {
  std::vector<std::string> growing;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "clip" + std::to_string(i);
    addVideo(id);
    const Json answer = call("playable", {{"uri", "ph://" + id}, {"progressive", true}});
    // Growing files that are too many are removed after the answer, so each round has to end
    // before the next clip is asked for.
    drain();
    // Not held: the whole rendition is made before the answer's file is looked at.
    EXPECT_EQ(answer.value("complete", true), false) << id;
    growing.push_back(fs::path(answer.value("path", "")).filename().string());
  }
  std::set<std::string> files = playableFiles();
  for (std::size_t i = 0; i < growing.size(); ++i) {
    // The last kGrowingKept of the four must remain. If that number were 2, files 2 and 3 would
    // stay, since 2 + 2 reaches 4, and file 1 would go, since 1 + 2 does not.
    EXPECT_EQ(files.count(growing[i]), i + kGrowingKept >= growing.size() ? 1u : 0u) << i;
  }
}

TEST_F(PlaybackPluginTest, AFailedConversionLeavesNoFileAndAnswersEveryone) {
  addVideo("clip");
  // An output of zero bytes counts as a failed conversion.
  fake_.videos->setOutputBytes(0);
  fake_.videos->hold();
  auto first = begin("playable", {{"uri", "ph://clip"}});
  fake_.videos->waitUntilHeld();
  // Joins the held conversion, so the failure has two callers to answer.
  auto second = begin("playable", {{"uri", "ph://clip"}});
  plugin_->lookupQueue().waitUntilIdleForTesting();
  fake_.videos->release();
  first->waitForAnswer();
  second->waitForAnswer();
  drain();
  EXPECT_EQ(first->result(), (Json{{"path", ""}}));
  EXPECT_EQ(second->result(), (Json{{"path", ""}}));
  EXPECT_TRUE(playableFiles().empty());
  EXPECT_EQ(progress("clip"), (Json{{"state", "failed"}, {"fraction", 0.0}}));
}

TEST_F(PlaybackPluginTest, AnEditedSourceGetsANewRendition) {
  addVideo("clip");
  const Json before = call("playable", {{"uri", "ph://clip"}});
  // A new library and a new plugin stand for the edited asset: same identifier, later modification
  // date. The facts stay with the fake converter, so addAsset() is enough here. The folder keeps
  // the first rendition, which must not be found for the edited source.
  fake_.photos = std::make_shared<testing::FakePhotoLibrary>();
  plugin_ = std::make_unique<PlaybackPlugin>(fake_.services());
  addAsset("clip", platform::media_type::kVideo, 2000);
  const Json after = call("playable", {{"uri", "ph://clip"}});
  EXPECT_NE(before["path"], after["path"]);
  EXPECT_EQ(fake_.videos->conversions().size(), 2u);
}

TEST_F(PlaybackPluginTest, ARenditionIsReadableByItsOwnerOnly) {
  addVideo("clip");
  const Json answer = make("clip");
  ASSERT_EQ(answer.value("mode", ""), "transcode");
  // The permissions are compared as a whole, so any right for group or others fails the test as
  // well as a missing one for the owner.
  EXPECT_EQ(fs::status(answer["path"].get<std::string>()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PlaybackPluginTest, AtStartOnlyTheTemporaryFilesOfAKilledRunAreRemoved) {
  // The leftovers must be written while no plugin exists, as after a killed run; the plugin
  // created further down then finds them at its start.
  plugin_.reset();
  // A growing file is as partial as a temporary one, however much of it plays.
  const std::vector<std::string> leftovers = {"0F1E2D3C-0000-4000-8000-000000000000.tmp",
                                              "ABCDEF01-2345-4678-9ABC-DEF012345678.tmp",
                                              "ABCDEF01-2345-4678-9ABC-DEF012345678.growing.mp4"};
  // Near misses that have to survive: lower-case digits, a longer suffix, a short last group, a
  // finished rendition and names without an identifier. Removal goes by the exact form of the
  // name, not by the suffix.
  const std::vector<std::string> notOurs = {
      "notes.tmp",
      "0f1e2d3c-0000-4000-8000-000000000000.tmp",   // not a name we give
      "0F1E2D3C-0000-4000-8000-000000000000.tmp2",  // nor this
      "0F1E2D3C-0000-4000-8000-00000000000.tmp",    // one digit short
      "5D41402ABC4B2A76B9719D911017C592-transcode.mp4",
      "notes.growing.mp4",
      "abcdef01-2345-4678-9abc-def012345678.growing.mp4",
  };
  for (const auto& name : leftovers) std::ofstream(playableFolder() / name) << "partial";
  for (const auto& name : notOurs) std::ofstream(playableFolder() / name) << "kept";
  // A folder under a temporary's name is nobody's rendition.
  const std::string folderName = "11111111-2222-4333-8444-555555555555.tmp";
  fs::create_directory(playableFolder() / folderName);

  plugin_ = std::make_unique<PlaybackPlugin>(fake_.services());
  addVideo("clip");
  const Json answer = make("clip");
  ASSERT_EQ(answer.value("mode", ""), "transcode");
  // Everything foreign, the folder and the one new rendition; the three leftovers must be missing.
  std::set<std::string> expected(notOurs.begin(), notOurs.end());
  expected.insert(folderName);
  expected.insert(fs::path(answer["path"].get<std::string>()).filename().string());
  EXPECT_EQ(playableFiles(), expected);
}

// The same fixture with a small budget: three renditions make 3000 bytes and already exceed 2500,
// so pruning sets in after a few clips.
class PlaybackBudgetTest : public PlaybackPluginTest {
 protected:
  // Room for two and a half renditions of the fake's 1000 bytes.
  PlaybackBudgetTest() : PlaybackPluginTest(2500) {}
};

TEST_F(PlaybackBudgetTest, TheOldestGoFirstButNeverTheOnesJustAnswered) {
  // Not ours by name, so only the budget takes it.
  const fs::path stale = playableFolder() / "partial.tmp";
  std::ofstream(stale) << std::string(1000, 't');
  // A day old, so it is the first candidate when space is needed.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(24));

  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "clip" + std::to_string(i);
    addVideo(id);
    // make() waits for the pruning too, so the file's age is changed below only when no removal is
    // under way.
    const Json answer = make(id);
    ASSERT_EQ(answer.value("mode", ""), "transcode");
    made.push_back(fs::path(answer["path"].get<std::string>()).filename().string());
    // Distinct ages even on file systems with coarse times.
    fs::last_write_time(playableFolder() / made.back(),
                        fs::file_time_type::clock::now() - std::chrono::minutes(60 - i));
  }
  // The four answered last are in use; the budget cannot be met without them and they stay.
  EXPECT_EQ(playableFiles(), (std::set<std::string>{made[2], made[3], made[4], made[5]}));

  // A hit counts as a use: clip2 becomes the newest, so clip3 is the first to go.
  EXPECT_EQ(fs::path(make("clip2")["path"].get<std::string>()).filename().string(), made[2]);
  addVideo("clip6");
  const Json newest = make("clip6");
  const std::string newestName = fs::path(newest["path"].get<std::string>()).filename().string();
  // After the hit the last four answered are clip3, clip4, clip5 and clip2. With clip6 they become
  // clip4, clip5, clip2 and clip6, which leaves clip3 unprotected.
  EXPECT_EQ(playableFiles(), (std::set<std::string>{made[2], made[4], made[5], newestName}));
}

// The shared cache keeper hears of each rendition's use before it is tested for, of its writing
// until it is in place, and of what the folder's own budget removes.
TEST_F(PlaybackBudgetTest, TheCacheKeeperHearsOfUsesWritesAndRemovals) {
  auto keeper = std::make_shared<testing::FakeCacheKeeper>();
  platform::Services services = fake_.services();
  services.cacheKeeper = keeper;
  // Replaces the fixture's plugin, which was built from services without this keeper, and repeats
  // the budget of 2500.
  plugin_ = std::make_unique<PlaybackPlugin>(services, 2500);
  using Event = testing::FakeCacheKeeper::Event;

  std::vector<fs::path> made;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "clip" + std::to_string(i);
    addVideo(id);
    made.emplace_back(make(id)["path"].get<std::string>());
    fs::last_write_time(made.back(),
                        fs::file_time_type::clock::now() - std::chrono::minutes(60 - i));
  }
  // The renditions of one source share the first 64 characters of their name and differ in the
  // ending, so the remux name can be derived from the transcode that was made.
  const fs::path remux =
      made[0].parent_path() / (made[0].filename().string().substr(0, 64) + "-remux.mp4");
  const std::vector<Event> events = keeper->events();
  // Stops the test here if there are too few events, since the range below would otherwise run
  // past the end.
  ASSERT_GE(events.size(), 4u);
  // Both possible renditions are looked for, the remux first, and neither exists yet. Then the
  // transcode is announced before it is written and reported as successful when it ends.
  EXPECT_EQ(std::vector<Event>(events.begin(), events.begin() + 4),
            (std::vector<Event>{
                {"answered", remux, false},
                {"answered", made[0], false},
                {"begin", made[0], false},
                {"end", made[0], true},
            }));
  std::vector<fs::path> removed;
  for (const Event& event : events) {
    if (event.what == "removed") removed.push_back(event.file);
  }
  // Oldest first: clip0 goes when clip4 is made and clip1 when clip5 is. With only three or four
  // clips the budget was exceeded too, but all of them were among the last four answered.
  EXPECT_EQ(removed, (std::vector<fs::path>{made[0], made[1]}));

  // A hit is told before its test, and the file is there.
  EXPECT_EQ(make("clip5")["path"], made[5].string());
  EXPECT_EQ(keeper->events().back(), (Event{"answered", made[5], true}));
}

}  // namespace
}  // namespace dd::playback
