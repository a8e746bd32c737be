/*
 * Checks hex encoding and decoding, and SHA-256 digests of strings and of files. The known vectors
 * fix the results for strings, both as ready hex and as raw bytes passed through hexEncode. The
 * file tests then take the string digest as their measure: they write to an in-memory file, place
 * its offset and expect the digest of the same bytes.
 */
#include "base/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/unique_fd.h"

namespace dd::base {
namespace {

TEST(Hex, EncodesEachByteAsTwoDigitsInTheCaseAsked) {
  struct Case {
    std::string bytes;
    std::string lower;
    std::string upper;
  };
  // The lengths are given where a zero byte occurs, since a plain literal would end there. "\x0f"
  // shows that a leading zero digit is kept.
  const Case cases[] = {
      {"", "", ""},         {std::string(1, '\0'), "00", "00"},
      {"\x0f", "0f", "0F"}, {"\xf0", "f0", "F0"},
      {"\xff", "ff", "FF"}, {std::string("\x01\xab\x00\x7f", 4), "01ab007f", "01AB007F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexEncode(c.bytes), c.lower);
    EXPECT_EQ(hexEncode(c.bytes, HexCase::kUpper), c.upper);
    // Starts with a character of its own to show that the digits are appended: "\x0f" gives "%0F".
    std::string appended = "%";
    if (!c.bytes.empty()) {
      // The cast keeps "\xff" at 255 where char is signed.
      appendHexByte(appended, static_cast<unsigned char>(c.bytes[0]), HexCase::kUpper);
      EXPECT_EQ(appended, "%" + c.upper.substr(0, 2));
    }
  }
}

TEST(Hex, EveryByteValueRoundTripsInBothCases) {
  std::string all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  for (const HexCase letters : {HexCase::kLower, HexCase::kUpper}) {
    const std::string text = hexEncode(all, letters);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(hexDecode(text), all);
  }
}

TEST(Hex, DecodingRefusesWhatNoEncoderWrites) {
  // Odd lengths, a wrong character in either place of a pair, and the blanks, signs and "0x" that
  // number parsers often accept.
  for (const std::string_view text : {"0", "abc", "0g", "g0", " 0", "0x", "-1", "\xff\xff"}) {
    EXPECT_EQ(hexDecode(text), std::nullopt) << text;
  }
  EXPECT_EQ(hexDecode(""), std::string());
  // Mixed case is accepted, though hexEncode writes one case at a time.
  EXPECT_EQ(hexDecode("aBcD"), std::string("\xab\xcd"));
}

TEST(Sha256, MatchesTheKnownVectors) {
  struct Case {
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.data), c.hex) << c.data;
    EXPECT_EQ(hexEncode(sha256(c.data)), c.hex) << c.data;
  }
}

// A file larger than one read, so that the chunks must add up to the digest of the whole.
TEST(Sha256, OfAFileIsTheDigestOfAllItsBytesFromTheOffset) {
  unique_fd file(::memfd_create("digest", MFD_CLOEXEC));
  ASSERT_TRUE(file);
  std::string contents;
  for (int i = 0; contents.size() < (3u << 20) + 17; ++i) contents += std::to_string(i);
  ASSERT_TRUE(writeAll(file.get(), contents).ok());

  // Writing left the offset at the end, where the digest would cover no bytes.
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  Result<std::string> whole = sha256HexOfFile(file.get());
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, sha256Hex(contents));

  ASSERT_EQ(::lseek(file.get(), 5, SEEK_SET), 5);
  // A failed read gives the empty string here, which equals no digest.
  EXPECT_EQ(sha256HexOfFile(file.get()).value_or(""), sha256Hex(contents.substr(5)));
}

TEST(Sha256, OfAnUnreadableDescriptorIsTheReadsError) {
  unique_fd writeOnly(::memfd_create("digest", MFD_CLOEXEC));
  ASSERT_TRUE(writeOnly);
  // The in-memory file itself is open for reading and writing. Opening it again through /proc
  // yields a second descriptor that can only write, so reading from it fails with EBADF.
  unique_fd reopened(
      ::open(("/proc/self/fd/" + std::to_string(writeOnly.get())).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(reopened);
  Result<std::string> digest = sha256HexOfFile(reopened.get());
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().code(), EBADF);
}

}  // namespace
}  // namespace dd::base
