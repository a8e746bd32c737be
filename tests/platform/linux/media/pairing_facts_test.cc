// What a photo's or a clip's own bytes tell of the files it belongs with: the identifier a
// Live Photo's still and clip share, and the clip a motion photo carries inside its JPEG.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo_media.h"
#include "fakes/temp_folder.h"
#include "platform/linux/media/exif_reader.h"
#include "platform/linux/media/media_fixtures.h"
#include "platform/linux/media/media_probe.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using namespace media_fixtures;

// It has 36 characters in the 8-4-4-4-12 form. The JPEG, the HEIC and the MOV all have to give
// back exactly this text.
constexpr const char* kUuid = "1B2C3D4E-5F60-4A7B-8C9D-0E1F2A3B4C5D";

// Writes integers in one byte order.
struct Bytes {
  bool little = false;
  std::string out;
  // Keeps only the low 16 bits of the value and returns the object, so that calls chain in the
  // order the bytes are laid down.
  Bytes& u16(std::uint32_t value) {
    const char b[] = {static_cast<char>(value >> 8), static_cast<char>(value)};
    out += little ? std::string{b[1], b[0]} : std::string{b[0], b[1]};
    return *this;
  }
  // Both the halves and the bytes within them swap: 0x11223344 comes out as 44 33 22 11 in little
  // order and as 11 22 33 44 in big order.
  Bytes& u32(std::uint32_t value) {
    return little ? u16(value & 0xFFFF).u16(value >> 16) : u16(value >> 16).u16(value & 0xFFFF);
  }
  Bytes& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag).u16(type).u32(count);
    // A short value sits in the entry's first bytes; offsets and longs take all four.
    return type == 3 && count == 1 ? u16(value).u16(0) : u32(value);
  }
};

// How the Apple maker note of a test's EXIF block is written, and how it may be damaged.
struct NoteShape {
  std::string signature = std::string("Apple iOS\0", 10);
  bool little = false;     // the whole block in Intel order ("II")
  std::uint16_t type = 2;  // ASCII
  // The closing NUL belongs to the value, as TIFF's ASCII type requires, so the default count is
  // 37 for 36 visible characters.
  std::string text = std::string(kUuid) + '\0';
  std::int64_t textOffsetDelta = 0;       // moves the value's offset
  std::optional<std::uint32_t> count;     // the entry's component count, else the text's
  // Changes only the number written in the Exif IFD; the note's bytes are still written in full,
  // so data goes on past the stated end.
  std::optional<std::uint32_t> noteSize;  // the maker note's stated size, else its own
};

// A TIFF block: IFD0 pointing to the Exif IFD, whose only entry is the maker note: its header,
// an IFD of two entries (a long, then 0x0011) and the identifier's text after it.
std::string appleExif(const NoteShape& shape) {
  // The TIFF header takes 8 bytes, and an IFD with one entry takes 18: a 2-byte entry count, a
  // 12-byte entry and a 4-byte link to the next IFD. That puts the Exif IFD at 26 and the note at
  // 44. Adding an entry to either IFD means changing these sums.
  constexpr std::uint32_t kExifIfdAt = 8 + 18;
  constexpr std::uint32_t kNoteAt = kExifIfdAt + 18;
  // Counted from the start of the note, not of the TIFF block. The 14 is a signature of 10 bytes,
  // 2 more bytes and a 2-byte order mark; the IFD then takes 2 + 24 + 4, so the text starts at 44.
  constexpr std::uint32_t kTextInNote = 14 + 2 + 2 * 12 + 4;
  Bytes note{shape.little, shape.signature};
  note.out += std::string("\0\x01", 2) + (shape.little ? "II" : "MM");
  note.u16(2).entry(0x0001, 4, 1, 14);
  // Count and offset can each be falsified here while the text itself stays where it is, so a
  // damaged shape differs from a good one only in what it claims.
  note.entry(0x0011, shape.type,
             shape.count.value_or(static_cast<std::uint32_t>(shape.text.size())),
             static_cast<std::uint32_t>(kTextInNote + shape.textOffsetDelta));
  note.u32(0);
  note.out += shape.text;
  // Has to come after the text is appended, since the note's own size includes it: 44 + 37 = 81
  // bytes for the default shape.
  const auto noteSize = shape.noteSize.value_or(static_cast<std::uint32_t>(note.out.size()));

  Bytes tiff{shape.little, shape.little ? "II" : "MM"};
  tiff.u16(42).u32(8);
  tiff.u16(1).entry(0x8769, 4, 1, kExifIfdAt).u32(0);
  tiff.u16(1).entry(0x927C, 7, noteSize, kNoteAt).u32(0);
  return tiff.out + note.out;
}

// A JPEG segment's length is big-endian whatever the payload's own order, and counts its own two
// bytes but not the marker. A payload of 131 bytes gives 133, written 00 85. The field has 16
// bits, so a payload may have at most 65533 bytes.
std::string segment(char marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return std::string{'\xFF', marker, static_cast<char>(length >> 8), static_cast<char>(length)} +
         payload;
}

// `jpeg` with `segments` right after its start marker.
std::string withSegments(const std::string& jpeg, const std::string& segments) {
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

TEST(ContentIdentifierTest, ReadsTheAppleMakerNoteOnly) {
  struct Case {
    const char* why;
    NoteShape shape;
    std::optional<std::string> identifier;
  };
  // Starts from the intact note and applies one change, so each case differs from the readable one
  // in a single field.
  const auto shaped = [](auto change) {
    NoteShape shape;
    change(shape);
    return shape;
  };
  // The numbers aim at separate bounds. A delta of 4 puts the 37-byte text at 48 to 85 in a note
  // of 81. The delta 0x7FFFFFF0 gives the offset 0x8000001C, beyond a signed 32-bit integer. With
  // the count 0xFFFFFFFF, offset plus count wraps to 43 in 32 bits, which would look in range. The
  // empty text has 8 NULs because TIFF keeps values of up to 4 bytes in the entry itself. A stated
  // size of 20 ends 4 bytes into the first entry.
  const Case cases[] = {
      {"as an iPhone writes it", {}, kUuid},
      {"in Intel byte order", shaped([](NoteShape& s) { s.little = true; }), kUuid},
      {"another maker's note", shaped([](NoteShape& s) { s.signature = "Nikon\0\x02\x10\0\0"; }),
       std::nullopt},
      {"the text past the note's end", shaped([](NoteShape& s) { s.textOffsetDelta = 4; }),
       std::nullopt},
      {"an offset far outside the block",
       shaped([](NoteShape& s) { s.textOffsetDelta = 0x7FFFFFF0; }), std::nullopt},
      {"a count no block holds", shaped([](NoteShape& s) { s.count = 0xFFFFFFFF; }), std::nullopt},
      {"not text", shaped([](NoteShape& s) { s.type = 7; }), std::nullopt},
      {"text that is no identifier",
       shaped([](NoteShape& s) { s.text = std::string("<not an id>\n") + '\0'; }), std::nullopt},
      {"empty text", shaped([](NoteShape& s) { s.text = std::string(8, '\0'); }), std::nullopt},
      {"the note cut before its entries", shaped([](NoteShape& s) { s.noteSize = 20; }),
       std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.why);
    const std::string block = appleExif(item.shape);
    EXPECT_EQ(readExif(block).contentIdentifier, item.identifier);
    // The same block must read alike with and without the six-byte prefix it carries inside a JPEG
    // segment; the offsets count from the TIFF header, not from the prefix.
    EXPECT_EQ(readExif(std::string("Exif\0\0", 6) + block).contentIdentifier, item.identifier);
    // Every cut of the block reads without reading past it (AddressSanitizer watches).
    for (std::size_t size = 0; size < block.size(); ++size) {
      // A copy of its own, so the bytes that were cut off do not lie behind its end, where a stray
      // read would find them and go unnoticed.
      const std::string cut = block.substr(0, size);
      (void)readExif(cut);
    }
  }
}

class PairingFactsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, because both making the pictures and probing them
  // need libvips started.
  static void SetUpTestSuite() { ensureVipsStarted(); }

  // Leaves plain.jpg in the test's folder as well as returning its bytes. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string plainJpeg() {
    const fs::path file = temp_.file("plain.jpg");
    EXPECT_TRUE(saveVips(file, [](VipsImage** out) { return redOverBlue(out, 48, 32); }));
    return readBytes(file);
  }

  MediaFacts probe(const fs::path& file, int mediaType) const {
    return probe_->probe(file, mediaType);
  }

  // gtest builds a new fixture for each test, so file names may repeat between tests. Members are
  // destroyed in reverse order, so the probe goes before the folder.
  dd::testing::TempFolder temp_{"pairing_facts"};
  std::unique_ptr<MediaProbe> probe_ = makeMediaProbe();
};

TEST_F(PairingFactsTest, TheStillAndTheClipOfALivePhotoShareAnIdentifier) {
  const std::string jpeg = plainJpeg();
  const fs::path still = temp_.file("IMG_1234.JPG");
  writeBytes(still, withSegments(jpeg, segment('\xE1', std::string("Exif\0\0", 6) +
                                                           appleExif(NoteShape{}))));
  const MediaFacts stillFacts = probe(still, media_type::kImage);
  EXPECT_EQ(stillFacts.contentIdentifier, kUuid);
  EXPECT_EQ(stillFacts.pixelWidth, 48);

  // The same still as a HEIC. libvips' encoder drops maker notes it cannot parse; exiftool
  // then copies the note over as a block, as it stands in an iPhone's HEIC.
  const fs::path heic = temp_.file("IMG_1234.HEIC");
  ASSERT_TRUE(demo::runProgram(
      {"vips", "heifsave", still.string(), heic.string(), "--compression", "hevc"}));
  ASSERT_TRUE(demo::runProgram({"exiftool", "-q", "-overwrite_original", "-tagsFromFile",
                                still.string(), "-MakerNotes", heic.string()}));
  EXPECT_EQ(probe(heic, media_type::kImage).contentIdentifier, kUuid);

  // The file plainJpeg() left behind, with no maker note. The probe reports a missing identifier
  // as an empty string, where readExif gives an empty optional.
  const fs::path plain = temp_.file("plain.jpg");
  EXPECT_EQ(probe(plain, media_type::kImage).contentIdentifier, "");

  struct Clip {
    const char* name;
    std::vector<std::string> metadata;
    std::string identifier;
  };
  const Clip clips[] = {
      {"IMG_1234.MOV",
       {"-metadata", std::string("com.apple.quicktime.content.identifier=") + kUuid},
       kUuid},
      {"other.MOV", {}, ""},
      {"junk.MOV", {"-metadata", "com.apple.quicktime.content.identifier=<not an id>"}, ""},
  };
  for (const Clip& item : clips) {
    SCOPED_TRACE(item.name);
    const fs::path file = temp_.file(item.name);
    // ffmpeg's MOV writer keeps a metadata key it does not know only with use_metadata_tags;
    // without that flag the identifier would not reach the file.
    ASSERT_TRUE(clip(
        32, 32, 0.2,
        with(with(kH264, {"-movflags", "use_metadata_tags", "-f", "mov"}), item.metadata))(file));
    EXPECT_EQ(probe(file, media_type::kVideo).contentIdentifier, item.identifier);
  }
}

TEST_F(PairingFactsTest, TheProbeSaysWhenItsDateCameFromTheName) {
  writeBytes(temp_.file("IMG_20230519_085805.jpg"), plainJpeg());
  // A file name states no time zone, so the test asks only that there is a date and does not fix
  // its value.
  const MediaFacts named = probe(temp_.file("IMG_20230519_085805.jpg"), media_type::kImage);
  EXPECT_TRUE(named.creationDate.has_value());
  EXPECT_TRUE(named.creationDateFromName);

  // The name says 2020 and the container says 2023, so the value shows which of the two won:
  // 1684486685 is 2023-05-19 08:58:05 UTC.
  const fs::path dated = temp_.file("IMG_20200101_000000.mov");
  ASSERT_TRUE(
      clip(32, 32, 0.2, with(kH264, {"-metadata", "creation_time=2023-05-19T08:58:05Z"}))(dated));
  const MediaFacts fromContainer = probe(dated, media_type::kVideo);
  EXPECT_EQ(fromContainer.creationDate, 1684486685);
  EXPECT_FALSE(fromContainer.creationDateFromName);
}

// The 29 counts the NUL that ends the header; without an explicit length the string would stop
// before it.
std::string xmpPacket(const std::string& description) {
  return std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         description + "</rdf:RDF></x:xmpmeta>";
}

// The offset counts back from the end of the file, so for a clip lying last it equals the clip's
// length. It is signed so that a case can write a negative one.
std::string microVideo(const std::string& flag, long long offset) {
  return "<rdf:Description rdf:about=\"\" "
         "xmlns:GCamera=\"http://ns.google.com/photos/1.0/camera/\" GCamera:MicroVideo=\"" +
         flag + "\" GCamera:MicroVideoVersion=\"1\" GCamera:MicroVideoOffset=\"" +
         std::to_string(offset) + "\" GCamera:MicroVideoPresentationTimestampUs=\"0\"/>";
}

// A directory of items written as attributes (as Pixel cameras do).
std::string motionPhoto(const std::string& prefix, const std::string& videoLength) {
  return "<rdf:Description rdf:about=\"\" xmlns:" + prefix +
         "=\"http://ns.google.com/photos/1.0/camera/\" "
         "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
         "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" " +
         prefix + ":MotionPhoto=\"1\" " + prefix +
         ":MotionPhotoVersion=\"1\"><Container:Directory><rdf:Seq>"
         "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"image/jpeg\" "
         "Item:Semantic=\"Primary\" Item:Length=\"0\" Item:Padding=\"0\"/></rdf:li>"
         "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" "
         "Item:Semantic=\"MotionPhoto\"" +
         (videoLength.empty() ? "" : " Item:Length=\"" + videoLength + "\"") +
         "/></rdf:li></rdf:Seq></Container:Directory></rdf:Description>";
}

// Items as child elements, the video followed by padding and one more item.
std::string motionPhotoWithTrailer(std::size_t videoLength, std::size_t padding,
                                   std::size_t trailer) {
  // Lengths and paddings of the items after the video decide where it starts. With 16 bytes of
  // padding and a trailer of 100, the clip begins at the file size - 100 - 16 - its length. The
  // prefixes are not declared here, yet the case using this must be found.
  const auto item = [](const std::string& semantic, std::size_t length, std::size_t pad) {
    return "<rdf:li><Container:Item rdf:parseType=\"Resource\"><Item:Mime>x/y</Item:Mime>"
           "<Item:Semantic>" +
           semantic + "</Item:Semantic><Item:Length>" + std::to_string(length) +
           "</Item:Length><Item:Padding>" + std::to_string(pad) +
           "</Item:Padding></Container:Item></rdf:li>";
  };
  return "<rdf:Description rdf:about=\"\"><GCamera:MotionPhoto>1</GCamera:MotionPhoto>"
         "<Container:Directory><rdf:Seq>" +
         item("Primary", 0, 0) + item("MotionPhoto", videoLength, padding) +
         item("GainMap", trailer, 0) + "</rdf:Seq></Container:Directory></rdf:Description>";
}

TEST_F(PairingFactsTest, AMotionPhotoSaysWhereItsClipLies) {
  const std::string jpeg = plainJpeg();
  const fs::path mp4File = temp_.file("clip.mp4");
  ASSERT_TRUE(clip(32, 32, 0.2, with(kH264, {"-f", "mp4"}))(mp4File));
  const std::string mp4 = readBytes(mp4File);
  // An MP4 starts with a 4-byte box size and then the type "ftyp". The cases that expect a refusal
  // for lack of it rest on this clip having it.
  ASSERT_EQ(mp4.substr(4, 4), "ftyp");
  const auto n = static_cast<long long>(mp4.size());

  struct Case {
    const char* name;
    std::string description;  // the XMP's; none when empty
    std::string tail;         // the bytes after the JPEG
    bool found;
  };
  const std::string trailer(100, 'g');
  // Each refused case breaks one thing. In early.jpg the length n + 4 puts the start 4 bytes
  // before the clip, so "ftyp" is not at its place. In noftyp.jpg the sizes fit but the bytes are
  // zeros. In huge.jpg the length has 21 digits, more than 64 bits hold, and "12ab" must not pass
  // as 12. xcamera.jpg binds the same namespace as the accepted ones, so the prefix itself counts.
  const Case cases[] = {
      {"MVIMG_1.jpg", microVideo("1", n), mp4, true},
      {"PXL_1.MP.jpg", motionPhoto("Camera", std::to_string(n)), mp4, true},
      {"old.jpg", motionPhoto("GCamera", std::to_string(n)), mp4, true},
      {"gain.jpg", motionPhotoWithTrailer(mp4.size(), 16, trailer.size()),
       mp4 + std::string(16, '\0') + trailer, true},
      // The XMP decides, not the name; what it says is checked against the bytes.
      {"MVIMG_2.jpg", "", mp4, false},
      {"off.jpg", microVideo("0", n), mp4, false},
      {"beyond.jpg", microVideo("1", 1000000000), mp4, false},
      {"negative.jpg", microVideo("1", -n), mp4, false},
      {"zero.jpg", microVideo("1", 0), mp4, false},
      {"noftyp.jpg", microVideo("1", n), std::string(mp4.size(), '\0'), false},
      {"stripped.jpg", microVideo("1", n), "", false},
      {"early.jpg", motionPhoto("Camera", std::to_string(n + 4)), mp4, false},
      {"nolength.jpg", motionPhoto("Camera", ""), mp4, false},
      {"badlength.jpg", motionPhoto("Camera", "12ab"), mp4, false},
      {"huge.jpg", motionPhoto("Camera", "999999999999999999999"), mp4, false},
      {"offsetonly.jpg",
       "<rdf:Description GCamera:MicroVideoOffset=\"" + std::to_string(n) + "\"/>", mp4, false},
      {"xcamera.jpg", motionPhoto("XCamera", std::to_string(n)), mp4, false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string picture =
        item.description.empty() ? jpeg
                                 : withSegments(jpeg, segment('\xE1', xmpPacket(item.description)));
    const fs::path file = temp_.file(item.name);
    writeBytes(file, picture + item.tail);
    const MediaFacts facts = probe(file, media_type::kImage);
    EXPECT_EQ(facts.pixelWidth, 48);
    if (item.found) {
      // The clip starts where the picture ends, and the picture includes the inserted XMP segment.
      // Padding and trailer come after the clip and must not enter its length.
      EXPECT_EQ(facts.embeddedVideoOffset, static_cast<std::int64_t>(picture.size()));
      EXPECT_EQ(facts.embeddedVideoLength, n);
    } else {
      // Offset and length are both zero when no clip is accepted, even where the XMP claims one;
      // the picture itself must still be read, as the width check shows.
      EXPECT_EQ(facts.embeddedVideoOffset, 0);
      EXPECT_EQ(facts.embeddedVideoLength, 0);
    }
  }
}

}  // namespace
}  // namespace dd::platform::linux_desktop
