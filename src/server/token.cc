#include "server/token.h"

#include <openssl/crypto.h>

#include <array>
#include <system_error>

#include "base/digest.h"
#include "base/random.h"

namespace dd::server {

std::string makeToken() {
  std::array<unsigned char, 32> bytes{};
  if (const base::Status filled = base::fillRandom(bytes); !filled.ok()) {
    throw std::system_error(filled.error().code(), std::generic_category(), "getrandom");
  }
  return base::hexEncode(bytes);
}

bool tokensEqual(std::string_view given, std::string_view expected) {
  // The length is no secret (it is always 64); only the content must not leak.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace dd::server
