#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

#include "base/digest.h"

namespace dd::base {

Status fillRandom(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemError("getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return okStatus();
}

std::string randomUuid() {
  std::array<unsigned char, 16> bytes{};
  if (!fillRandom(bytes).ok()) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    appendHexByte(text, bytes[i], HexCase::kUpper);
  }
  return text;
}

}  // namespace dd::base
