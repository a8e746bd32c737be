/*
 * Checks how a folder's files are grouped into assets: stills with their clips, RAW files, edited
 * renders and sidecars. Each table row lists short file descriptions, which pairingFile expands
 * into the input that pairFiles takes, and describe turns the resulting assets into text to
 * compare with the row's strings. The order of assets does not matter, as both sides are sorted,
 * but the order of resources within an asset does. A separate test asks sidecarOwners directly for
 * the file a sidecar belongs to.
 */
#include "platform/linux/library/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {
namespace {

// One file of a table row, where only the name is required. A duration of 0 means the length is
// not known, and an empty identifier means the file carries none.
struct File {
  const char* name;
  double duration = 0;
  const char* contentIdentifier = "";
  std::int64_t embeddedLength = 0;
};

// The UTI and media type the registry gives these test names.
PairingFile pairingFile(const File& file) {
  PairingFile out;
  out.name = file.name;
  const std::string name = file.name;
  // Only the last extension counts: "DSC_0003.CR2.xmp" gives "xmp" and so is not taken for a RAW.
  // For a name without a dot, npos + 1 wraps to 0 and the whole name is used.
  std::string extension = name.substr(name.rfind('.') + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Kind {
    const char* extension;
    const char* uti;
    int mediaType;
  };
  static constexpr Kind kKinds[] = {
      {"jpg", "public.jpeg", media_type::kImage},
      {"heic", "public.heic", media_type::kImage},
      {"png", "public.png", media_type::kImage},
      {"dng", "com.adobe.raw-image", media_type::kImage},
      {"cr2", "com.canon.cr2-raw-image", media_type::kImage},
      {"mov", "com.apple.quicktime-movie", media_type::kVideo},
      {"mp4", "public.mpeg-4", media_type::kVideo},
      {"m4a", "com.apple.m4a-audio", media_type::kAudio},
  };
  for (const Kind& kind : kKinds) {
    if (extension == kind.extension) {
      out.uti = kind.uti;
      out.mediaType = kind.mediaType;
    }
  }
  // An extension outside the table leaves the UTI empty, and the file is then described as a
  // sidecar from its full name. That is how .aae, .xmp and .json files get theirs.
  if (out.uti.empty()) out.uti = sidecarUti(sidecarKindOf(file.name));
  out.size = 100;
  out.duration = file.duration;
  out.contentIdentifier = file.contentIdentifier;
  out.embeddedVideoLength = file.embeddedLength;
  out.embeddedVideoOffset = file.embeddedLength > 0 ? 1000 : 0;
  return out;
}

// Each asset as "NAME=TYPE ..." in library order, the primary starred, "+live" for the Live
// Photo subtype; the assets sorted.
std::vector<std::string> describe(const std::vector<File>& folder) {
  std::vector<PairingFile> files;
  for (const File& file : folder) files.push_back(pairingFile(file));
  std::vector<std::string> assets;
  for (const PairedAsset& asset : pairFiles(files)) {
    std::string text;
    for (std::size_t r = 0; r < asset.resources.size(); ++r) {
      const PairedResource& resource = asset.resources[r];
      if (!text.empty()) text += ' ';
      // A resource names its file by index into the vector given to pairFiles. A clip embedded in
      // a still has the same index as the still, so "[clip]" is what tells the two apart.
      text += std::string(files[resource.file].name) + (resource.embedded ? "[clip]" : "") + "=" +
              std::to_string(resource.type) + (r == asset.primary ? "*" : "");
    }
    if ((asset.subtypes & media_subtype::kPhotoLive) != 0) text += " +live";
    assets.push_back(text);
  }
  // Expected strings are sorted the same way, so a row may list its assets in whichever order
  // reads best.
  std::sort(assets.begin(), assets.end());
  return assets;
}

struct Case {
  const char* what;
  std::vector<File> files;
  std::vector<std::string> assets;
};

class PairingTest : public ::testing::TestWithParam<Case> {};

TEST_P(PairingTest, GroupsTheFilesOfOnePicture) {
  std::vector<std::string> expected = GetParam().assets;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(describe(GetParam().files), expected);
}

constexpr const char* kId = "2F4A1C9E-0000-4000-8000-00000000AAAA";
constexpr const char* kOtherId = "2F4A1C9E-0000-4000-8000-00000000BBBB";

// The numbers stand for the resource's role, as the rows show: 1 a photo, 2 a video of its own, 3
// audio, 4 a RAW beside its JPEG, 5 an edited render, 7 a sidecar, 9 a live clip and 10 its edited
// version. Identifiers outweigh length: a 9 second clip pairs when they match, while a 1 second
// clip stays alone when they differ. Without them, a clip of 12 seconds or of unknown length stays
// alone.
INSTANTIATE_TEST_SUITE_P(
    Rules, PairingTest,
    ::testing::Values(
        Case{"live photo",
             {{"IMG_1234.HEIC"}, {"IMG_1234.MOV", 2.5}},
             {"IMG_1234.HEIC=1* IMG_1234.MOV=9 +live"}},
        Case{"stems compared without case",
             {{"img_1234.jpg"}, {"IMG_1234.MOV", 1}},
             {"img_1234.jpg=1* IMG_1234.MOV=9 +live"}},
        Case{"a long video keeps its own asset",
             {{"IMG_1234.JPG"}, {"IMG_1234.MOV", 12}},
             {"IMG_1234.JPG=1*", "IMG_1234.MOV=2*"}},
        Case{"a clip of unknown length is no live clip",
             {{"IMG_1234.JPG"}, {"IMG_1234.MOV", 0}},
             {"IMG_1234.JPG=1*", "IMG_1234.MOV=2*"}},
        Case{"a long clip with the same identifier",
             {{"IMG_1.JPG", 0, kId}, {"IMG_1.MOV", 9, kId}},
             {"IMG_1.JPG=1* IMG_1.MOV=9 +live"}},
        Case{"different identifiers never pair however short",
             {{"IMG_1.JPG", 0, kId}, {"IMG_1.MOV", 1, kOtherId}},
             {"IMG_1.JPG=1*", "IMG_1.MOV=2*"}},
        Case{"two clips for one stem the movie pairs",
             {{"IMG_1.JPG"}, {"IMG_1.MP4", 2}, {"IMG_1.MOV", 2}},
             {"IMG_1.JPG=1* IMG_1.MOV=9 +live", "IMG_1.MP4=2*"}},
        Case{"two clips the matching identifier wins",
             {{"IMG_1.JPG", 0, kId}, {"IMG_1.MP4", 2, kId}, {"IMG_1.MOV", 2}},
             {"IMG_1.JPG=1* IMG_1.MP4=9 +live", "IMG_1.MOV=2*"}},
        Case{"a clip alone is a video", {{"IMG_1.MOV", 2}}, {"IMG_1.MOV=2*"}},
        Case{"edited render with adjustments and both clips",
             {{"IMG_1234.HEIC"},
              {"IMG_E1234.HEIC"},
              {"IMG_1234.AAE"},
              {"IMG_1234.MOV", 2},
              {"IMG_E1234.MOV", 2}},
             {"IMG_1234.HEIC=1 IMG_E1234.HEIC=5* IMG_1234.AAE=7 IMG_1234.MOV=9 IMG_E1234.MOV=10 "
              "+live"}},
        Case{"an edited render alone is a photo of its own",
             {{"IMG_E1234.JPG"}, {"IMG_1234.AAE"}},
             {"IMG_E1234.JPG=1*"}},
        Case{"JPEG beside RAW",
             {{"DSC_0001.JPG"}, {"DSC_0001.DNG"}},
             {"DSC_0001.JPG=1* DSC_0001.DNG=4"}},
        Case{"a RAW alone is the photo", {{"DSC_0002.CR2"}}, {"DSC_0002.CR2=1*"}},
        Case{"XMP by stem goes to the RAW's asset by name to its file",
             {{"DSC_0001.JPG"},
              {"DSC_0001.DNG"},
              {"DSC_0001.xmp"},
              {"DSC_0003.CR2"},
              {"DSC_0003.CR2.xmp"}},
             {"DSC_0001.JPG=1* DSC_0001.DNG=4 DSC_0001.xmp=7",
              "DSC_0003.CR2=1* DSC_0003.CR2.xmp=7"}},
        Case{
            "export JSON sidecars whole and supplemental",
            {{"PXL_1.jpg"},
             {"PXL_1.jpg.json"},
             {"clip.mp4", 30},
             {"clip.mp4.supplemental-metadata.json"}},
            {"PXL_1.jpg=1* PXL_1.jpg.json=7", "clip.mp4=2* clip.mp4.supplemental-metadata.json=7"}},
        Case{"orphan sidecars are no assets",
             {{"a.jpg"}, {"b.xmp"}, {"c.jpg.json"}, {"metadata.json"}, {"IMG_9.AAE"}},
             {"a.jpg=1*"}},
        Case{"a motion photo's clip is a range of the same file",
             {{"MVIMG_20230101_101010.jpg", 0, "", 5000}},
             {"MVIMG_20230101_101010.jpg=1* MVIMG_20230101_101010.jpg[clip]=9 +live"}},
        Case{"audio stays alone beside a still of its stem",
             {{"note.jpg"}, {"note.m4a"}},
             {"note.jpg=1*", "note.m4a=3*"}},
        Case{"two stills of one stem HEIC takes the clip",
             {{"IMG_5.JPG"}, {"IMG_5.HEIC"}, {"IMG_5.MOV", 1}},
             {"IMG_5.HEIC=1* IMG_5.MOV=9 +live", "IMG_5.JPG=1*"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "JPEG beside
      // RAW" becomes "JPEGbesideRAW". Descriptions must still differ once stripped, as duplicate
      // names are refused.
      std::string name;
      for (const char* c = info.param.what; *c != 0; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST(SidecarOwnersTest, FindsExportNamesAmongManySimilarOnes) {
  std::vector<std::string> names;
  // Many of these names begin alike: 7 gives "..._12347.jpg", 77 gives "..._123477.jpg" and 177
  // gives "..._1234177.jpg". The sidecar added next must find the one for 77 and not a near
  // neighbour.
  for (int i = 0; i < 200; ++i) names.push_back("IMG_20190101_1234" + std::to_string(i) + ".jpg");
  names.push_back("IMG_20190101_123477.jpg.json");
  std::vector<PairingFile> files;
  for (const std::string& name : names) {
    PairingFile file;
    file.name = name;
    const bool json = name.ends_with(".json");
    file.mediaType = json ? media_type::kUnknown : media_type::kImage;
    file.uti = json ? "public.json" : "public.jpeg";
    files.push_back(file);
  }
  // The result runs parallel to the input. The sidecar was added last, so its entry is at the
  // back, and the value there is an index that also fits names, which has the same order.
  const auto owners = sidecarOwners(files);
  ASSERT_TRUE(owners.back().has_value());
  EXPECT_EQ(names[*owners.back()], "IMG_20190101_123477.jpg");
  // The first file is a photo, and a photo has no owner.
  EXPECT_FALSE(owners.front().has_value());
}

}  // namespace
}  // namespace dd::platform::linux_desktop
