// Which JSON files a photo-service export wrote for which photo, and the capture time they
// keep.
#include "platform/linux/media/export_sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// 22 bytes long. After a 40-byte media name a cut at 51 leaves 11 of them, ".supplement".
constexpr std::string_view kSupplemental = ".supplemental-metadata";

// `full` as the export cuts it to `limit` bytes, then ".json".
std::string cut(const std::string& full, std::size_t limit) {
  // The limit leaves ".json" out, so a cut at 51 gives a name of 56 bytes. A `full` shorter than
  // the limit stays whole. The count is in bytes, so the accented rows below make their own cuts.
  return full.substr(0, limit) + ".json";
}

struct NameCase {
  std::string sidecar;
  std::string media;
  bool belongs;
  const char* why;
};

// Long names are built from counted letters because their exact length decides the answer: one
// byte more or less at the cut turns a match into a mismatch.
std::vector<NameCase> nameCases() {
  // Cut at 51 the sidecar ends in ".supplement" and belongs. The rows cut at 50 and 52 end in
  // ".supplemen" and ".supplementa" and must not, which pins the limit from both sides.
  const std::string media40 = std::string(36, 'a') + ".jpg";  // 40 + 22 > 51
  const std::string media45 = std::string(41, 'b') + ".jpg";  // cut after ".suppl"
  // A cut at 51 falls among the 56 letters, so nothing of the extension is left to compare. That
  // is why the same sidecar also has to fit the ".png" name.
  const std::string media60 = std::string(56, 'c') + ".jpg";  // its own name past the limit
  // 39 characters in 41 bytes, since each of the two accented letters takes two. With the suffix
  // that makes 61 characters in 63 bytes, so 51 characters end at byte 53. Cuts at byte 53 and at
  // byte 51 must both be accepted.
  const std::string accented = "\xC3\xA9t\xC3\xA9_" + std::string(31, 'd') + ".jpg";
  const std::string accentedFull = accented + std::string(kSupplemental);
  // Its sidecar is cut as if for the name without "(1)", and the number is then inserted at byte
  // 51, just before ".json". The number therefore does not count towards the limit.
  const std::string copy40 = std::string(36, 'a') + "(1).jpg";
  return {
      {"IMG_1234.jpg.json", "IMG_1234.jpg", true, "the older form"},
      {"IMG_1234.jpg.supplemental-metadata.json", "IMG_1234.jpg", true, "the newer form"},
      {"IMG_1234.jpg.json", "IMG_1234.jpeg", false, "another file's name"},
      {"IMG_1234.JPG.json", "IMG_1234.jpg", false, "another letter case"},
      {"IMG_1234.json", "IMG_1234.jpg", false, "the extension left out"},
      {"IMG_1234.jpg.xmp", "IMG_1234.jpg", false, "no JSON"},
      {"IMG_1234.jpg.supplemental.json", "IMG_1234.jpg", false, "a short name is never cut"},
      {"IMG_1234.jpg.json", "IMG_1234.jp", false, "a longer name than the media's"},
      {"IMG_1234.jpg.json", "", false, "no media"},
      {".json", "", false, "nothing named"},
      {cut(media40 + std::string(kSupplemental), 51), media40, true, "cut in the suffix"},
      {cut(media40 + std::string(kSupplemental), 50), media40, false, "cut short of the limit"},
      {cut(media40 + std::string(kSupplemental), 52), media40, false, "cut past the limit"},
      {media45 + ".suppl.json", media45, true, "cut right after .suppl"},
      {media40 + ".supplemental-metadat.json", media40, false, "not at the limit"},
      {cut(media60, 51), media60, true, "the media's own name cut"},
      {cut(media60, 50), media60, false, "its own name cut too short"},
      {media60 + ".json", media60, true, "a whole name, at any length"},
      {cut(media60, 51), std::string(56, 'c') + ".png", true,
       "a cut before the extension fits every extension"},
      // Characters, not bytes: "é" is two bytes of UTF-8.
      {accentedFull.substr(0, 53) + ".json", accented, true, "51 characters"},
      {accentedFull.substr(0, 51) + ".json", accented, true, "51 bytes"},
      {accentedFull.substr(0, 1) + ".json", accented, false, "cut inside a character"},
      // Duplicates: the number moves behind the extension, after any cut.
      {"IMG_1234.jpg(1).json", "IMG_1234(1).jpg", true, "a copy's number"},
      {"IMG_1234.jpg.supplemental-metadata(1).json", "IMG_1234(1).jpg", true,
       "a copy's number, newer form"},
      {"IMG_1234(1).jpg.json", "IMG_1234(1).jpg", true, "a copy named whole"},
      {"IMG_1234.jpg(2).json", "IMG_1234(1).jpg", false, "another copy's number"},
      {"IMG_1234.jpg.json", "IMG_1234(1).jpg", false, "the original's sidecar"},
      {"IMG_1234.jpg(1).json", "IMG_1234.jpg", false, "a copy's sidecar"},
      {"IMG_1234.jpg(x).json", "IMG_1234(x).jpg", false, "no number"},
      {cut(media40 + std::string(kSupplemental), 51).insert(51, "(1)"), copy40, true,
       "a copy's number after the cut"},
  };
}

TEST(ExportSidecarTest, NamesTheFilesTheExportWroteForAPhoto) {
  for (const NameCase& item : nameCases()) {
    SCOPED_TRACE(item.why);
    // Many names in the table are computed, so a failure prints the finished pair as well as the
    // reason.
    SCOPED_TRACE(item.sidecar + " for " + item.media);
    EXPECT_EQ(isExportSidecarOf(item.sidecar, item.media), item.belongs);
  }
}

class ExportSidecarTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array, and
    // `dir_` can take its value only after the call.
    char pattern[] = "/tmp/dd-sidecar-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Hands back the path so that a call can sit inside an expectation. A second write under the
  // same name replaces the old text.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path file = dir_ / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone reads the file.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  fs::path dir_;
};

TEST_F(ExportSidecarTimeTest, ReadsThePhotosTakenTime) {
  struct Case {
    const char* json;
    std::optional<double> taken;
  };
  // The time may be a JSON number or a string of digits, but such a string must be digits to its
  // very end: a trailing space or an "x" in the middle gives no time at all, not the part that
  // could be read.
  const Case cases[] = {
      {R"({"title":"a.jpg","photoTakenTime":{"timestamp":"1681234567","formatted":"x"}})",
       1681234567},
      {R"({"photoTakenTime":{"timestamp":1681234567}})", 1681234567},
      {R"({"photoTakenTime":{"timestamp":1681234567.5}})", 1681234567.5},
      // The time a file was uploaded is not when it was taken.
      {R"({"creationTime":{"timestamp":"1681234567"}})", std::nullopt},
      // Wrong types and placeholders.
      {R"({"photoTakenTime":{"timestamp":"0"}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":"-1681234567"}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":"4102444800"}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":"1681234567 "}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":"16812345x7"}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":"99999999999999999999999"}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":true}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":null}})", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":["1681234567"]}})", std::nullopt},
      {R"({"photoTakenTime":"1681234567"})", std::nullopt},
      {R"({"photoTakenTime":1681234567})", std::nullopt},
      {R"(["photoTakenTime"])", std::nullopt},
      {R"({"photoTakenTime":{"timestamp":"1681234567")", std::nullopt},
      {"", std::nullopt},
      {"\xFF\xFE{}", std::nullopt},
  };
  // All rows go through the same file name, each replacing the text before it. Comparing doubles
  // exactly works here because 1681234567.5 has an exact binary form.
  for (const Case& item : cases) {
    SCOPED_TRACE(item.json);
    EXPECT_EQ(exportSidecarTakenTime(write("a.jpg.json", item.json)), item.taken);
  }
}

TEST_F(ExportSidecarTimeTest, RefusesWhatIsNoSmallFileOfItsOwn) {
  const std::string good = R"({"photoTakenTime":{"timestamp":"1681234567"}})";
  const fs::path target = write("real.json", good);
  // Shows first that this text is readable as a plain file. The link and the oversized file below
  // carry the same JSON, and trailing spaces are valid in JSON, so their refusal can only come
  // from the kind or size of the file.
  ASSERT_EQ(exportSidecarTakenTime(target), 1681234567);

  // A link, even to a good sidecar.
  fs::create_symlink(target, dir_ / "link.json");
  EXPECT_EQ(exportSidecarTakenTime(dir_ / "link.json"), std::nullopt);
  // Past a mebibyte, however good the JSON.
  EXPECT_EQ(exportSidecarTakenTime(write("huge.json", good + std::string(1 << 20, ' '))),
            std::nullopt);
  // Deeply nested arrays a parser might recurse into.
  EXPECT_EQ(exportSidecarTakenTime(write("deep.json", std::string(500000, '['))), std::nullopt);
  // No file, a folder, a FIFO without a writer (never waited on).
  EXPECT_EQ(exportSidecarTakenTime(dir_ / "missing.json"), std::nullopt);
  fs::create_directory(dir_ / "folder.json");
  EXPECT_EQ(exportSidecarTakenTime(dir_ / "folder.json"), std::nullopt);
  // An ordinary blocking open of a FIFO for reading waits until someone opens it for writing.
  // Nobody does here, so a reader that opened it that way would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(exportSidecarTakenTime(dir_ / "fifo.json"), std::nullopt);
}

}  // namespace
}  // namespace dd::platform::linux_desktop
