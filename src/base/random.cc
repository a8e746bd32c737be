/*
 * Fills buffers with random bytes from the kernel and turns blocks of 16 into UUID text. Both UUID
 * makers start from a full random block, overwrite the bits their version fixes and share one
 * formatter. The functions keep no state between calls, so they need no order.
 */
#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

#include "base/digest.h"

namespace dd::base {

Status fillRandom(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may give fewer bytes than asked, so each pass asks for the rest; an empty span
    // succeeds without a call.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemError("getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return okStatus();
}

namespace {

std::array<unsigned char, 16> randomBytes() {
  std::array<unsigned char, 16> bytes{};
  if (!fillRandom(bytes).ok()) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  return bytes;
}

std::string uuidText(const std::array<unsigned char, 16>& bytes) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    appendHexByte(text, bytes[i], HexCase::kUpper);
  }
  return text;
}

}  // namespace

std::string randomUuid() {
  std::array<unsigned char, 16> bytes = randomBytes();
  // Keeps the low four bits and replaces the high ones: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuidText(bytes);
}

std::string timeOrderedUuid() {
  std::array<unsigned char, 16> bytes = randomBytes();
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Most significant byte first, so that text order follows time: 0x0123456789AB gives 01 23 45 67
  // 89 AB.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x70);  // version 7
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuidText(bytes);
}

}  // namespace dd::base
