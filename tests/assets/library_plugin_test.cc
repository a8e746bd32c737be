/*
 * Drives a LibraryPlugin against a fake photo library and checks the JSON it answers. The fixture
 * stocks the library with three assets; a test then names a plugin method, which is looked up in
 * the plugin's own method table, invoked with a capturing call and waited for until the plugin's
 * two queues are idle. Tests steer the answers through the shared fake, by adding assets or
 * changing the authorization status, the limited selection or the indexing progress. Where an
 * answer must come without touching the library, the fake's fetch counter is compared before and
 * after. The last test checks resourceKindName alone, without the fixture.
 */
#include "assets/library_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/call_capture.h"
#include "fakes/fake_platform.h"

namespace dd::assets {
namespace {

using bridge::Json;
using testing::CallCapture;
namespace rt = platform::resource_type;

// Builds one file of an asset. A size of nullopt stands for a size the library doesn't know and is
// answered as null; a folder of nullopt means that the file tells no folder, which differs from
// telling an empty one.
platform::AssetResource file(const std::string& id, int type, std::string name,
                             std::optional<std::int64_t> size,
                             std::optional<std::string> folder = std::nullopt) {
  platform::AssetResource resource;
  resource.assetLocalIdentifier = id;
  resource.type = type;
  resource.originalFilename = std::move(name);
  // The same for every file, so the different kinds the tests expect cannot come from it.
  resource.uniformTypeIdentifier = "public.data";
  resource.fileSize = size;
  resource.folder = std::move(folder);
  return resource;
}

class LibraryPluginTest : public ::testing::Test {
 protected:
  // The plugin takes its services from the fake, so the fake must be built first. Assets are added
  // after the plugin exists, here and in single tests, and must still be found by later calls.
  LibraryPluginTest()
      : fake_(testing::makeFakePlatform(folder_.path())),
        plugin_(std::make_unique<LibraryPlugin>(fake_.services())) {
    // A Live Photo with its edit, a RAW beside its JPEG, and a plain video.
    add("LIVE", platform::media_type::kImage,
        {file("LIVE", rt::kFullSizePhoto, "IMG_E1234.HEIC", 2'000'000),
         file("LIVE", rt::kPhoto, "IMG_1234.HEIC", 1'900'000),
         file("LIVE", rt::kAdjustmentData, "IMG_1234.AAE", 900),
         file("LIVE", rt::kPairedVideo, "IMG_1234.MOV", 3'000'000),
         file("LIVE", rt::kFullSizePairedVideo, "IMG_E1234.MOV", std::nullopt)});
    // The paged test expects LIVE, RAW and CLIP in the order of these adds, and its totals rest on
    // these sizes, so changing either changes what it must expect.
    add("RAW", platform::media_type::kImage,
        {file("RAW", rt::kPhoto, "DSC_0001.JPG", 4'000'000, "Card/DCIM"),
         file("RAW", rt::kAlternatePhoto, "DSC_0001.NEF", 25'000'000, "Card/DCIM")});
    add("CLIP", platform::media_type::kVideo, {file("CLIP", rt::kVideo, "VID_1.mp4", 7'000)});
  }

  // The asset gets just an identifier and a media type; its other fields keep their defaults. The
  // identifier is given here and again in each file, and the two must agree.
  void add(const std::string& id, int mediaType, std::vector<platform::AssetResource> files) {
    platform::Asset asset;
    asset.localIdentifier = id;
    asset.mediaType = mediaType;
    fake_.photos->addAsset(asset, std::move(files));
  }

  // Runs one plugin method to its end and returns its answer. A name missing from the method table
  // invokes nothing and then fails the check for exactly one answer, as would a method that
  // answers twice.
  Json call(const std::string& method, Json options) {
    CallCapture capture(std::move(options), method);
    for (const auto& entry : plugin_->pluginMethods()) {
      if (entry.name == method) entry.invoke(capture.call());
    }
    // Both queues are drained whichever method ran, because the answer may be given from work
    // still queued when invoke returns.
    plugin_->lookupQueue().waitUntilIdleForTesting();
    plugin_->pageQueue().waitUntilIdleForTesting();
    EXPECT_EQ(capture.answerCount(), 1);
    return capture.result();
  }
  Json resources(Json options) { return call("resources", std::move(options)); }

  // The URIs of an answer's items, in order.
  static std::vector<std::string> urisOf(const Json& answer) {
    std::vector<std::string> uris;
    for (const Json& item : answer.at("items")) uris.push_back(item.at("uri"));
    return uris;
  }

  // The order of these members matters: each is built from the one before it. Destruction runs
  // backwards, so the plugin goes before the fake it uses, and the fake before its folder.
  testing::TempFolder folder_;
  testing::FakePlatform fake_;
  std::unique_ptr<LibraryPlugin> plugin_;
};

TEST_F(LibraryPluginTest, IdentityAndMethods) {
  EXPECT_EQ(plugin_->identifier(), "LibraryPlugin");
  EXPECT_EQ(plugin_->jsName(), "Library");
  // Compared as an ordered list, so a method added, dropped, renamed or moved fails here.
  std::vector<std::string> names;
  for (const auto& method : plugin_->pluginMethods()) {
    names.push_back(method.name);
    EXPECT_EQ(method.returnType, "promise") << method.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"resources", "page", "counts", "items"}));
}

TEST_F(LibraryPluginTest, EveryFileOfAnAssetWithItsKindAndSize) {
  // One URI has the prefix and one is a bare identifier; both are answered with the prefix. Files
  // keep the order in which they were added, an unknown size is null and not 0, and an asset whose
  // files tell no folder gets an empty one.
  const Json answer = resources({{"uris", {"ph://LIVE", "RAW"}}});
  const Json expected = {
      {"items",
       {{{"uri", "ph://LIVE"},
         {"folder", ""},
         {"files",
          {{{"name", "IMG_E1234.HEIC"}, {"size", 2'000'000}, {"kind", "fullSizePhoto"}},
           {{"name", "IMG_1234.HEIC"}, {"size", 1'900'000}, {"kind", "photo"}},
           {{"name", "IMG_1234.AAE"}, {"size", 900}, {"kind", "adjustmentData"}},
           {{"name", "IMG_1234.MOV"}, {"size", 3'000'000}, {"kind", "pairedVideo"}},
           {{"name", "IMG_E1234.MOV"}, {"size", nullptr}, {"kind", "fullSizePairedVideo"}}}}},
        {{"uri", "ph://RAW"},
         {"folder", "Card/DCIM"},
         {"files",
          {{{"name", "DSC_0001.JPG"}, {"size", 4'000'000}, {"kind", "photo"}},
           {{"name", "DSC_0001.NEF"}, {"size", 25'000'000}, {"kind", "alternatePhoto"}}}}}}}};
  EXPECT_EQ(answer, expected);
}

TEST_F(LibraryPluginTest, ItemsFollowTheRequestAndLeaveOutWhatIsNotShown) {
  // Four are asked for and three come back: the unknown one leaves no gap or placeholder, and
  // CLIP, asked for twice in two spellings, is answered twice.
  EXPECT_EQ(urisOf(resources({{"uris", {"CLIP", "ph://gone", "ph://LIVE", "ph://CLIP"}}})),
            (std::vector<std::string>{"ph://CLIP", "ph://LIVE", "ph://CLIP"}));
  // The whole list in one fetch, whatever its length.
  EXPECT_EQ(fake_.photos->identifierFetches().back(),
            (std::vector<std::string>{"CLIP", "gone", "LIVE", "CLIP"}));
  // Exact identifiers only: neither case nor the prefix's case is forgiven.
  EXPECT_TRUE(urisOf(resources({{"uris", {"PH://LIVE", "live", " ph://RAW"}}})).empty());

  // With limited access an asset outside the selection is left out just like one that doesn't
  // exist.
  fake_.photos->setAuthorizationStatus(platform::authorization::kLimited);
  fake_.photos->setLimitedSelection(std::set<std::string>{"RAW"});
  EXPECT_EQ(urisOf(resources({{"uris", {"ph://LIVE", "ph://RAW"}}})),
            (std::vector<std::string>{"ph://RAW"}));
  // RAW is still in the limited selection, so the empty answers below are due to the status alone.
  for (auto status : {platform::authorization::kDenied, platform::authorization::kNotDetermined,
                      platform::authorization::kRestricted}) {
    fake_.photos->setAuthorizationStatus(status);
    EXPECT_TRUE(urisOf(resources({{"uris", {"ph://RAW"}}})).empty()) << status;
  }
}

TEST_F(LibraryPluginTest, MalformedListsAreAnsweredEmptyWithoutALookup) {
  const std::size_t fetchesBefore = fake_.photos->fetchCount();
  // In turn: no list, a string in its place, an empty list, a list with a number in it, null, and
  // a misspelt key. One wrong entry spoils the whole list: the valid LIVE beside the 7 is not
  // answered either.
  const std::vector<Json> options = {
      Json::object(),
      {{"uris", "ph://LIVE"}},
      {{"uris", Json::array()}},
      {{"uris", {"ph://LIVE", 7}}},
      {{"uris", nullptr}},
      {{"uri", {"ph://LIVE"}}},
  };
  for (const Json& given : options) {
    EXPECT_EQ(resources(given), (Json{{"items", Json::array()}})) << given.dump();
  }
  EXPECT_EQ(fake_.photos->fetchCount(), fetchesBefore);
}

// The asset's folder is its first file's: the one that stands for it, wherever the others are;
// a library that tells none (or an asset without files) answers the root.
TEST_F(LibraryPluginTest, TheFolderIsThatOfTheFirstFileThatTellsOne) {
  // The first file tells no folder and is passed over, so "Trips" from the second one stands, and
  // "Download" from the third no longer counts.
  add("MOVED", platform::media_type::kImage,
      {file("MOVED", rt::kPhoto, "a.jpg", 10),
       file("MOVED", rt::kAdjustmentData, "a.aae", 1, "Trips"),
       file("MOVED", rt::kAlternatePhoto, "a.nef", 1, "Download")});
  // ROOT's file tells an empty folder while NONE has no file to ask; both come out as the empty
  // string.
  add("ROOT", platform::media_type::kImage, {file("ROOT", rt::kPhoto, "r.jpg", 10, "")});
  add("NONE", platform::media_type::kImage, {});
  // MOVED is asked for twice to see that its folder is given on the repeated item too.
  const Json answer = resources({{"uris", {"ph://MOVED", "ph://ROOT", "ph://NONE", "ph://MOVED"}}});
  std::vector<std::string> folders;
  for (const Json& item : answer.at("items")) folders.push_back(item.at("folder"));
  EXPECT_EQ(folders, (std::vector<std::string>{"Trips", "", "", "Trips"}));
}

TEST_F(LibraryPluginTest, AResourceWithoutFilesOrOfAnUnknownTypeStillCounts) {
  add("EMPTY", platform::media_type::kImage, {});
  // 42 is a type without a name: its file stays in the list with the kind "other" and the asset is
  // not dropped.
  add("ODD", platform::media_type::kImage,
      {file("ODD", rt::kPhoto, "a.jpg", 10), file("ODD", 42, "a.xyz", 1)});
  const Json items = resources({{"uris", {"ph://EMPTY", "ph://ODD"}}}).at("items");
  // Stops the test on a short answer, before the items are reached by index.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("files"), Json::array());
  EXPECT_EQ(items[1].at("files")[1].at("kind"), "other");
}

// A library without an index of its own answers the paged calls through its fetches.
TEST_F(LibraryPluginTest, PagedCallsOfALibraryWithoutAnIndex) {
  // Two of the three assets fit, so this page must end with a cursor for the third.
  const Json first = call("page", {{"limit", 2}});
  EXPECT_EQ(urisOf(first), (std::vector<std::string>{"ph://LIVE", "ph://RAW"}));
  const Json& raw = first.at("items")[1];
  // The sum over the asset's files: 4,000,000 for the JPEG and 25,000,000 for the NEF.
  EXPECT_EQ(raw.at("bytes"), 29'000'000);
  EXPECT_EQ(raw.at("folder"), "Card/DCIM");
  // The first part of the folder "Card/DCIM" with its slash. LIVE and CLIP, whose files tell no
  // folder, are counted under "Camera/" below.
  EXPECT_EQ(raw.at("source"), "Card/");
  EXPECT_EQ(raw.at("path"), "Camera/");
  EXPECT_EQ(raw.at("name"), "DSC_0001.JPG");
  ASSERT_TRUE(first.at("next").is_string());
  // The cursor goes back unchanged with the same options. A null "next" is what tells the caller
  // that the list has ended.
  const Json rest = call("page", {{"limit", 2}, {"after", first.at("next")}});
  EXPECT_EQ(urisOf(rest), (std::vector<std::string>{"ph://CLIP"}));
  EXPECT_TRUE(rest.at("next").is_null());
  // Sorted by the bytes of the whole asset: 29,000,000 for RAW, 6,900,900 in known sizes for LIVE
  // and 7,000 for CLIP.
  EXPECT_EQ(urisOf(call("page", {{"order", "largest"}})),
            (std::vector<std::string>{"ph://RAW", "ph://LIVE", "ph://CLIP"}));
  // The two filters add up: the excluded source removes RAW and the kind removes CLIP.
  EXPECT_EQ(urisOf(call("page", {{"excluded", {"Card/"}}, {"kinds", {"image"}}})),
            (std::vector<std::string>{"ph://LIVE"}));

  const Json counts = call("counts", Json::object());
  EXPECT_EQ(counts.at("total"), 3);
  EXPECT_EQ(counts.at("sources"), (Json{{{"label", "Camera/"}, {"image", 1}, {"video", 1}},
                                        {{"label", "Card/"}, {"image", 1}, {"video", 0}}}));
  EXPECT_TRUE(counts.at("indexing").is_null());
  // CLIP in two spellings counts once and the unknown one not at all, whereas "items" below
  // repeats an asset as often as it is asked for.
  EXPECT_EQ(call("counts", {{"uris", {"ph://CLIP", "CLIP", "ph://gone"}}}).at("total"), 1);
  EXPECT_EQ(urisOf(call("items", {{"uris", {"ph://CLIP", "gone", "ph://CLIP", "RAW"}}})),
            (std::vector<std::string>{"ph://CLIP", "ph://CLIP", "ph://RAW"}));
}

TEST_F(LibraryPluginTest, AForeignCursorRejectsThePageWithoutALookup) {
  const Json next = call("page", {{"limit", 1}}).at("next");
  ASSERT_TRUE(next.is_string());
  // Taken after the page that supplied the cursor, since that page did fetch.
  const std::size_t fetchesBefore = fake_.photos->fetchCount();
  // A string that is no cursor, a value that is no string, and a real cursor handed out under the
  // default order but used with another.
  for (const Json& options : {Json{{"after", "nonsense"}}, Json{{"after", 5}},
                              Json{{"order", "newest"}, {"after", next}}}) {
    // A call that takes no rejections gets the refusal as its answer.
    const Json refused = call("page", options);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], "bad-cursor");
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("cursor"), std::string::npos);
  }
  EXPECT_EQ(fake_.photos->fetchCount(), fetchesBefore);
  // The same cursor with its own order goes on.
  EXPECT_EQ(urisOf(call("page", {{"limit", 1}, {"after", next}})),
            (std::vector<std::string>{"ph://RAW"}));
}

TEST_F(LibraryPluginTest, WithoutAccessThePagedCallsAnswerNothing) {
  // Gives the library progress to tell, so that the null "indexing" below comes from the missing
  // access.
  fake_.photos->setIndexingProgress(platform::IndexingProgress{5, 40});
  for (auto status : {platform::authorization::kDenied, platform::authorization::kNotDetermined,
                      platform::authorization::kRestricted}) {
    fake_.photos->setAuthorizationStatus(status);
    const std::size_t fetchesBefore = fake_.photos->fetchCount();
    // The answer keeps its full shape with empty values, so a caller finds the same keys as with
    // access and no error.
    EXPECT_EQ(call("page", Json::object()),
              (Json{{"items", Json::array()}, {"next", nullptr}, {"mark", "0"}}));
    EXPECT_EQ(call("counts", {{"uris", {"ph://RAW"}}}),
              (Json{{"total", 0}, {"sources", Json::array()}, {"indexing", nullptr}}));
    EXPECT_EQ(call("counts", Json::object()).at("total"), 0);
    EXPECT_EQ(call("items", {{"uris", {"ph://RAW"}}}), (Json{{"items", Json::array()}}));
    EXPECT_EQ(fake_.photos->fetchCount(), fetchesBefore) << status;
  }
}

TEST_F(LibraryPluginTest, CountsTellTheFirstIndexingWhileItRuns) {
  EXPECT_TRUE(call("counts", Json::object()).at("indexing").is_null());
  fake_.photos->setIndexingProgress(platform::IndexingProgress{312'000, 1'000'000});
  const Json counts = call("counts", Json::object());
  EXPECT_EQ(counts.at("indexing"), (Json{{"done", 312'000}, {"estimate", 1'000'000}}));
  // The total comes from the assets present, not from the progress numbers.
  EXPECT_EQ(counts.at("total"), 3);
  // Here null means that no list was given, and the whole library is counted; "resources" answers
  // the same null with no items.
  EXPECT_EQ(call("counts", {{"uris", nullptr}}).at("total"), 3);
  // Lists of URIs that are no lists count nothing.
  for (const Json& uris : {Json("ph://RAW"), Json::array(), Json{"ph://RAW", 3}}) {
    // The list with a 3 in it counts 0, not 1 for its valid URI.
    EXPECT_EQ(call("counts", {{"uris", uris}}).at("total"), 0) << uris.dump();
  }
}

// The last three cases are numbers without a name of their own, zero and a negative one among
// them; they give "other" instead of failing.
TEST(ResourceKindName, EveryTypeHasItsName) {
  const std::vector<std::pair<int, std::string>> cases = {
      {rt::kPhoto, "photo"},
      {rt::kVideo, "video"},
      {rt::kAudio, "audio"},
      {rt::kAlternatePhoto, "alternatePhoto"},
      {rt::kFullSizePhoto, "fullSizePhoto"},
      {rt::kFullSizeVideo, "fullSizeVideo"},
      {rt::kAdjustmentData, "adjustmentData"},
      {rt::kPairedVideo, "pairedVideo"},
      {rt::kFullSizePairedVideo, "fullSizePairedVideo"},
      {0, "other"},
      {8, "other"},
      {-1, "other"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(resourceKindName(type), name) << type;
}

}  // namespace
}  // namespace dd::assets
