/*
 * Turns bytes into hexadecimal text and back, and computes SHA-256 digests of memory or of an open
 * file with OpenSSL. The encoders and the digest texts all end in appendHexByte(), which alone
 * picks the digits. A file is hashed in pieces through a context that has to be started, fed and
 * finished in that order.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/io.h"

namespace dd::base {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? kUpperDigits : kLowerDigits;
  // For 0x2f the indexes are 2 and 15, giving '2' and 'f'. The pair has no terminating zero, hence
  // the explicit size below.
  const char pair[] = {digits[byte >> 4], digits[byte & 0x0f]};
  out.append(pair, sizeof pair);
}

std::string hexEncode(std::span<const unsigned char> bytes, HexCase letters) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) appendHexByte(text, byte, letters);
  return text;
}

std::string hexEncode(std::string_view bytes, HexCase letters) {
  return hexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                   letters);
}

int hexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::optional<std::string> hexDecode(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, which is not the same as no
  // value.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Both values are 0 to 15 here, so the sum fits a byte: "2F" gives 2 * 16 + 15 = 47.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

// Reading moves the descriptor's offset to the end, so a caller that wants the content afterwards
// must seek back.
Result<std::string> sha256HexOfFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Error("cannot start a SHA-256 digest");
  }
  // Large reads: the files are photos and videos, read once from start to end.
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    Result<std::size_t> got = readSome(fd, buffer);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    // Only the `*got` bytes just read are added: after a short read the rest of the buffer still
    // holds older data.
    if (EVP_DigestUpdate(context.get(), buffer.data(), *got) != 1) {
      return Error("cannot add to a SHA-256 digest");
    }
  }
  Sha256Digest digest{};
  if (EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) != 1) {
    return Error("cannot finish a SHA-256 digest");
  }
  return hexEncode(digest);
}

}  // namespace dd::base
