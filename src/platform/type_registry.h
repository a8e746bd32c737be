// Uniform type identifiers: their MIME types and file-name extensions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dd::platform {

class TypeRegistry {
 public:
  TypeRegistry() = default;
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;
  virtual ~TypeRegistry() = default;

  // Nothing when the identifier is unknown or has no such property. Any thread.
  virtual std::optional<std::string> preferredMimeType(std::string_view uti) const = 0;
  virtual std::optional<std::string> preferredFilenameExtension(std::string_view uti) const = 0;
  // The identifier of a file-name extension, compared without regard to ASCII case.
  virtual std::optional<std::string> typeForFilenameExtension(std::string_view extension) const = 0;
};

// True for the camera RAW formats of the table below (DNG among them): images that a camera
// often writes beside a JPEG of the same picture, and that need a RAW decoder.
bool isRawImageType(std::string_view uti);

// The common image, movie and audio types, from a table in code.
std::unique_ptr<TypeRegistry> makeBuiltInTypeRegistry();

}  // namespace dd::platform
