/*
 * Checks the registry that makeBuiltInTypeRegistry() returns, in both directions: from a type
 * identifier to its MIME type and preferred extension, and from a file name extension back to the
 * identifier. Two tables of cases feed two parameterized suites, so each row runs and is reported
 * as a test of its own. Expected values are optionals, with std::nullopt standing for a type or
 * extension the registry does not know.
 */
#include "platform/type_registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace dd::platform {
namespace {

struct TypeCase {
  const char* uti;
  std::optional<std::string> mimeType;
  std::optional<std::string> extension;

  // GoogleTest finds this by argument-dependent lookup and prints the identifier when a case
  // fails, instead of the raw bytes of the struct.
  friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << '"' << c.uti << '"'; }
};

// Besides known types the table holds an unknown identifier, a bare prefix ("public") and the
// empty string; these must give nothing rather than a near match.
const TypeCase kTypeCases[] = {
    {"public.jpeg", "image/jpeg", "jpeg"},
    {"public.heic", "image/heic", "heic"},
    {"public.png", "image/png", "png"},
    {"com.apple.quicktime-movie", "video/quicktime", "mov"},
    {"public.mpeg-4", "video/mp4", "mp4"},
    {"public.mp3", "audio/mpeg", "mp3"},
    {"com.apple.m4a-audio", "audio/mp4", "m4a"},
    {"com.example.unknown", std::nullopt, std::nullopt},
    {"public", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
};

class TypeRegistryTypeTest : public ::testing::TestWithParam<TypeCase> {
 protected:
  std::unique_ptr<TypeRegistry> registry_ = makeBuiltInTypeRegistry();
};

TEST_P(TypeRegistryTypeTest, GivesMimeTypeAndPreferredExtension) {
  const TypeCase& c = GetParam();
  EXPECT_EQ(registry_->preferredMimeType(c.uti), c.mimeType);
  EXPECT_EQ(registry_->preferredFilenameExtension(c.uti), c.extension);
  // The preferred extension must lead back to the same type, or a file written under it
  // would be read as something else.
  if (c.extension) {
    EXPECT_EQ(registry_->typeForFilenameExtension(*c.extension), c.uti);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, TypeRegistryTypeTest, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and it must not be empty. So "com.apple.m4a-audio"
                           // becomes "com_apple_m4a_audio", and the empty identifier becomes
                           // "Empty".
                           std::string name;
                           for (char ch : std::string(info.param.uti)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name.empty() ? std::string("Empty") : name;
                         });

struct ExtensionCase {
  const char* extension;
  std::optional<std::string> uti;

  friend void PrintTo(const ExtensionCase& c, std::ostream* os) {
    *os << '"' << c.extension << '"';
  }
};

// Several extensions may lead to one type, as "jpg" and "jpeg" do. "jp" and "jpgx" show that the
// whole extension has to match, not a part of it.
const ExtensionCase kExtensionCases[] = {
    {"jpeg", "public.jpeg"},
    {"jpg", "public.jpeg"},
    {"JPG", "public.jpeg"},
    {"JpEg", "public.jpeg"},
    {"HEIC", "public.heic"},
    {"png", "public.png"},
    {"mov", "com.apple.quicktime-movie"},
    {"MOV", "com.apple.quicktime-movie"},
    {"qt", "com.apple.quicktime-movie"},
    {"mp4", "public.mpeg-4"},
    {"m4a", "com.apple.m4a-audio"},
    {"MP3", "public.mp3"},
    {"", std::nullopt},
    {"jp", std::nullopt},
    {"jpgx", std::nullopt},
    {"xyz", std::nullopt},
};

class TypeRegistryExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(TypeRegistryExtensionTest, FindsTheTypeIgnoringCase) {
  auto registry = makeBuiltInTypeRegistry();
  EXPECT_EQ(registry->typeForFilenameExtension(GetParam().extension), GetParam().uti);
}

INSTANTIATE_TEST_SUITE_P(Extensions, TypeRegistryExtensionTest,
                         ::testing::ValuesIn(kExtensionCases),
                         [](const ::testing::TestParamInfo<ExtensionCase>& info) {
                           // The extension is used as the test name unchanged, so a new row needs
                           // a purely alphanumeric one that differs from the others at least in
                           // case.
                           const std::string extension = info.param.extension;
                           return extension.empty() ? std::string("Empty") : extension;
                         });

}  // namespace
}  // namespace dd::platform
