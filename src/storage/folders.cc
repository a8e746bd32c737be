#include "storage/folders.h"

#include <openssl/evp.h>

#include <array>
#include <system_error>

#include "base/files.h"

namespace dd::storage {
namespace {

// Without any standard location the system gives, the folders go where the container layout
// would put them under the home folder, never into the working directory.
std::filesystem::path baseFor(const platform::Environment& environment,
                              platform::StandardDirectory directory) {
  auto locations = environment.standardDirectories(directory);
  if (!locations.empty()) return locations.front();
  const auto library = environment.homeDirectory() / "Library";
  return directory == platform::StandardDirectory::kCaches ? library / "Caches"
                                                           : library / "Application Support";
}

std::filesystem::path ensureFolder(const platform::Environment& environment,
                                   platform::StandardDirectory directory, std::string_view name) {
  std::filesystem::path folder = baseFor(environment, directory) / name;
  base::createPrivateFolders(folder);
  return folder;
}

}  // namespace

std::filesystem::path appSupportDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kApplicationSupport,
                      kAppSupportFolderName);
}

std::filesystem::path thumbsCacheDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kCaches, kThumbsFolderName);
}

std::filesystem::path videoCacheDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kCaches, kVideoPreviewFolderName);
}

std::filesystem::path playableCacheDir(const platform::Environment& environment) {
  return ensureFolder(environment, platform::StandardDirectory::kCaches, kPlayableFolderName);
}

std::string sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails on allocation failure; the digest then stays zero, still 64 digits.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < 32; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace dd::storage
