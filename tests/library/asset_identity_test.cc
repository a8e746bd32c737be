/*
 * Checks how a URI from the web side becomes a local identifier, how identifiers are looked up in
 * a photo library, and which of an asset's resources counts as the primary one. The string and
 * option helpers are called directly, without a library. The lookup tests share a fixture whose
 * fake library holds one image and one video, and they pass URIs through localIdentifierFromUri
 * first, because the fetch functions compare bare identifiers. The resource test builds its own
 * library for each case.
 */
#include "library/asset_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/call_capture.h"
#include "fakes/fake_photo_library.h"

namespace dd::library {
namespace {

using bridge::Json;
using platform::Asset;
using platform::AssetResource;
using ::testing::ElementsAre;
namespace mt = platform::media_type;
namespace rt = platform::resource_type;

// Sets just the two fields these tests depend on; the rest of the asset keeps its defaults.
Asset makeAsset(std::string id, int mediaType) {
  Asset asset;
  asset.localIdentifier = std::move(id);
  asset.mediaType = mediaType;
  return asset;
}

// The filename acts as a tag: tests read it back to tell which resource was chosen, even among
// several of one type.
AssetResource makeResource(int type, std::string filename) {
  AssetResource resource;
  resource.type = type;
  resource.originalFilename = std::move(filename);
  return resource;
}

// An input that is nothing but the prefix gives an empty identifier, not an error, so the lookups
// further down have to cope with an empty string.
TEST(LocalIdentifierFromUriTest, DropsOneExactPrefixAndNothingElse) {
  struct Case {
    std::string uri;
    std::string identifier;
  };
  const Case cases[] = {
      {"ph://X", "X"},
      {"X", "X"},
      {"PH://X", "PH://X"},       // the prefix is case-sensitive
      {" ph://X", " ph://X"},     // not trimmed
      {"ph://ph://X", "ph://X"},  // only one prefix goes
      {"ph://", ""},
      {"ph:/X", "ph:/X"},
      {"", ""},
      {"ph://%41 B/", "%41 B/"},  // not decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(localIdentifierFromUri(c.uri), c.identifier);
  }
}

TEST(LocalIdentifierFromUriTest, UndoesUriForLocalIdentifier) {
  // Identifiers that themselves look like URIs must survive the trip to the web side and back.
  for (const std::string id : {"X", "", "ph://X", "A/B-1 ", "PH://"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(uriForLocalIdentifier(id), "ph://" + id);
    EXPECT_EQ(localIdentifierFromUri(uriForLocalIdentifier(id)), id);
  }
}

// The list is all or nothing: one element that is not a string empties the whole result, so {"a",
// 1, "b"} gives no URIs rather than two. A caller therefore can't tell a malformed list from an
// empty or a missing one.
TEST(ReadUriListTest, TakesOnlyAnArrayOfStringsAsAWhole) {
  struct Case {
    const char* name;
    Json options;
    std::vector<std::string> uris;
  };
  const Case cases[] = {
      {"strings, in order with duplicates",
       {{"uris", Json::array({"ph://b", "a", "ph://b"})}},
       {"ph://b", "a", "ph://b"}},
      {"empty array", {{"uris", Json::array()}}, {}},
      {"one number among strings", {{"uris", Json::array({"a", 1, "b"})}}, {}},
      {"a null among strings", {{"uris", Json::array({"a", nullptr})}}, {}},
      {"nested array", {{"uris", Json::array({Json::array({"a"})})}}, {}},
      {"a single string", {{"uris", "ph://a"}}, {}},
      {"a number", {{"uris", 5}}, {}},
      {"an object", {{"uris", Json::object({{"a", "b"}})}}, {}},
      {"missing", Json::object(), {}},
      {"another key", {{"uri", Json::array({"a"})}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CallCapture capture(c.options);
    EXPECT_EQ(readUriList(*capture.call()), c.uris);
  }
}

class AssetLookupTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the record of fetches starts without
  // lookups made by another test.
  void SetUp() override {
    library_.addAsset(makeAsset("A1", mt::kImage));
    library_.addAsset(makeAsset("B2", mt::kVideo));
  }
  testing::FakePhotoLibrary library_;
};

TEST_F(AssetLookupTest, FindsAnAssetByUriAndByPlainIdentifier) {
  for (const std::string given : {"ph://B2", "B2"}) {
    SCOPED_TRACE(given);
    // B2 is the second asset added and the only video, so a lookup that just returned the first
    // asset would fail here.
    auto asset = fetchAssetByIdentifier(library_, localIdentifierFromUri(given));
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->localIdentifier, "B2");
    EXPECT_EQ(asset->mediaType, mt::kVideo);
  }
}

TEST_F(AssetLookupTest, FindsNothingForUnknownOrEmptyIdentifiers) {
  for (const std::string given : {"ph://", "C3", "ph://ph://A1", "a1"}) {
    SCOPED_TRACE(given);
    EXPECT_FALSE(fetchAssetByIdentifier(library_, localIdentifierFromUri(given)).has_value());
  }
}

TEST_F(AssetLookupTest, FetchesAListInOneRequestLeavingOutUnknownIdentifiers) {
  auto result = fetchAssetsByIdentifiers(library_, {"B2", "missing", "A1", "B2"});
  ASSERT_NE(result, nullptr);
  std::vector<std::string> found;
  result->enumerateObjects(
      [&](const Asset& a, std::size_t) { found.push_back(a.localIdentifier); });
  // The order of the result is left open, but its content is not: B2 was asked for twice and comes
  // back once.
  EXPECT_THAT(found, ::testing::UnorderedElementsAre("A1", "B2"));
  // One inner list means one request. It carries the identifiers as given, with the unknown one
  // and the repeat still in place, so neither is filtered out before the fetch.
  EXPECT_THAT(library_.identifierFetches(), ElementsAre(ElementsAre("B2", "missing", "A1", "B2")));
}

TEST_F(AssetLookupTest, EmptyListFetchesNothing) {
  auto result = fetchAssetsByIdentifiers(library_, {});
  // An empty list gives a result holding no assets, not a null pointer, so a caller can count or
  // enumerate it in the same way.
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->count(), 0u);
}

// The choice goes in three passes: the first full-size resource of the asset's kind, then the
// first plain one of that kind, then whatever stands at position 0. For a video with {photo,
// full-size photo, video} the photo types don't count, so position 2 wins. Any media type but
// video is handled as an image here.
TEST(PrimaryResourceTest, PrefersFullSizeThenPlainOfTheAssetsKindElseTheFirst) {
  struct Case {
    const char* name;
    int mediaType;
    std::vector<int> types;
    std::optional<std::size_t> chosen;  // position in `types`
  };
  const Case cases[] = {
      {"image: full-size photo after photo", mt::kImage, {rt::kPhoto, rt::kFullSizePhoto}, 1},
      {"image: photo alone", mt::kImage, {rt::kAlternatePhoto, rt::kPhoto}, 1},
      {"image: first of two photos", mt::kImage, {rt::kPhoto, rt::kPhoto}, 0},
      {"image: first full-size photo of two",
       mt::kImage,
       {rt::kPhoto, rt::kFullSizePhoto, rt::kFullSizePhoto},
       1},
      {"image: only video types", mt::kImage, {rt::kVideo, rt::kFullSizeVideo}, 0},
      {"image: no known type", mt::kImage, {rt::kAlternatePhoto, rt::kAudio}, 0},
      {"video: video alone", mt::kVideo, {rt::kVideo}, 0},
      {"video: full-size video first", mt::kVideo, {rt::kFullSizeVideo, rt::kVideo}, 0},
      {"video: full-size video after video", mt::kVideo, {rt::kVideo, rt::kFullSizeVideo}, 1},
      {"video: video after photos", mt::kVideo, {rt::kPhoto, rt::kFullSizePhoto, rt::kVideo}, 2},
      {"video: only photo types", mt::kVideo, {rt::kFullSizePhoto, rt::kPhoto}, 0},
      {"audio counts as an image", mt::kAudio, {rt::kAudio, rt::kPhoto, rt::kFullSizePhoto}, 2},
      {"audio: photo over an audio resource", mt::kAudio, {rt::kAudio, rt::kPhoto}, 1},
      {"audio: video types are not preferred", mt::kAudio, {rt::kVideo, rt::kAudio}, 0},
      {"unknown counts as an image", mt::kUnknown, {rt::kVideo, rt::kPhoto}, 1},
      {"no resources", mt::kImage, {}, std::nullopt},
      {"video without resources", mt::kVideo, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds an asset called "subject", so a new library keeps the resources of one case
    // out of the next.
    testing::FakePhotoLibrary library;
    // Another asset's resources must not leak into the choice.
    library.addAsset(makeAsset("other", c.mediaType), {makeResource(rt::kFullSizePhoto, "other"),
                                                       makeResource(rt::kFullSizeVideo, "other")});
    std::vector<AssetResource> resources;
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      // The name carries the position: with two photos, "r0" and "r1" can be told apart although
      // their types are equal.
      resources.push_back(makeResource(c.types[i], "r" + std::to_string(i)));
    }
    const Asset asset = makeAsset("subject", c.mediaType);
    library.addAsset(asset, resources);

    auto chosen = primaryResource(library, asset);
    // No choice is expected when the asset has no resources. The fallback to position 0 needs at
    // least one.
    if (!c.chosen) {
      EXPECT_FALSE(chosen.has_value());
      continue;
    }
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->originalFilename, "r" + std::to_string(*c.chosen));
    // makeResource leaves this field unset, so the owner's identifier has to be filled in between
    // addAsset and the answer.
    EXPECT_EQ(chosen->assetLocalIdentifier, "subject");
  }
}

}  // namespace
}  // namespace dd::library
