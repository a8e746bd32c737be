/*
 * Answers questions about file types from one constant table: identifier to MIME type or preferred
 * extension, and extension back to identifier. Lookups by identifier share one exact search, which
 * the RAW test uses too, while the extension lookup walks the table itself and ignores case. The
 * table is scanned from the top and the first match wins, so the order of its rows matters.
 * Results are copied into strings, and the registry keeps no state of its own.
 */
#include "platform/type_registry.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace dd::platform {
namespace {

// One row of the table. Extensions are written without a dot, and unused places in otherExtensions
// are empty strings, which the extension lookup skips.
struct TypeEntry {
  std::string_view uti;
  std::string_view mimeType;  // empty: none
  std::string_view preferredExtension;
  std::array<std::string_view, 3> otherExtensions;
};

// The preferred entry for an extension comes first.
constexpr TypeEntry kTypes[] = {
    {"public.jpeg", "image/jpeg", "jpeg", {"jpg", "jpe", ""}},
    {"public.heic", "image/heic", "heic", {"", "", ""}},
    {"public.heif", "image/heif", "heif", {"hif", "", ""}},
    {"public.png", "image/png", "png", {"", "", ""}},
    {"com.compuserve.gif", "image/gif", "gif", {"", "", ""}},
    {"public.tiff", "image/tiff", "tiff", {"tif", "", ""}},
    {"com.microsoft.bmp", "image/bmp", "bmp", {"", "", ""}},
    {"org.webmproject.webp", "image/webp", "webp", {"", "", ""}},
    {"public.avif", "image/avif", "avif", {"", "", ""}},
    {"com.adobe.raw-image", "image/x-adobe-dng", "dng", {"", "", ""}},
    {"com.nikon.raw-image", "image/x-nikon-nef", "nef", {"nrw", "", ""}},
    {"com.canon.cr2-raw-image", "image/x-canon-cr2", "cr2", {"", "", ""}},
    {"com.canon.cr3-raw-image", "image/x-canon-cr3", "cr3", {"", "", ""}},
    {"com.canon.crw-raw-image", "image/x-canon-crw", "crw", {"", "", ""}},
    {"com.sony.arw-raw-image", "image/x-sony-arw", "arw", {"srf", "sr2", ""}},
    {"com.fuji.raw-image", "image/x-fuji-raf", "raf", {"", "", ""}},
    {"com.olympus.raw-image", "image/x-olympus-orf", "orf", {"", "", ""}},
    {"com.panasonic.rw2-raw-image", "image/x-panasonic-rw2", "rw2", {"", "", ""}},
    {"com.pentax.raw-image", "image/x-pentax-pef", "pef", {"", "", ""}},
    {"com.samsung.raw-image", "image/x-samsung-srw", "srw", {"", "", ""}},
    {"com.leica.raw-image", "image/x-leica-rwl", "rwl", {"", "", ""}},
    {"com.hasselblad.3fr-raw-image", "image/x-hasselblad-3fr", "3fr", {"", "", ""}},
    {"com.phaseone.raw-image", "image/x-phaseone-iiq", "iiq", {"", "", ""}},
    {"com.sigma.raw-image", "image/x-sigma-x3f", "x3f", {"", "", ""}},
    {"com.epson.raw-image", "image/x-epson-erf", "erf", {"", "", ""}},
    {"com.minolta.raw-image", "image/x-minolta-mrw", "mrw", {"", "", ""}},
    {"com.apple.quicktime-movie", "video/quicktime", "mov", {"qt", "", ""}},
    {"public.mpeg-4", "video/mp4", "mp4", {"", "", ""}},
    {"com.apple.m4v-video", "video/x-m4v", "m4v", {"", "", ""}},
    {"public.3gpp", "video/3gpp", "3gp", {"3gpp", "", ""}},
    {"public.avi", "video/avi", "avi", {"", "", ""}},
    {"org.webmproject.webm", "video/webm", "webm", {"", "", ""}},
    {"org.matroska.mkv", "video/x-matroska", "mkv", {"", "", ""}},
    {"public.mpeg", "video/mpeg", "mpg", {"mpeg", "", ""}},
    {"public.mp3", "audio/mpeg", "mp3", {"", "", ""}},
    {"com.apple.m4a-audio", "audio/mp4", "m4a", {"", "", ""}},
    {"public.aac-audio", "audio/aac", "aac", {"", "", ""}},
    {"com.microsoft.waveform-audio", "audio/wav", "wav", {"wave", "", ""}},
    {"public.aiff-audio", "audio/aiff", "aiff", {"aif", "", ""}},
    {"org.xiph.flac", "audio/flac", "flac", {"", "", ""}},
    {"org.xiph.ogg-audio", "audio/ogg", "ogg", {"oga", "", ""}},
    {"org.xiph.opus", "audio/opus", "opus", {"", "", ""}},
    {"com.apple.coreaudio-format", "audio/x-caf", "caf", {"", "", ""}},
};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from a alone and would read
  // past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters for bytes of 0x80 and above: where char is signed they are negative,
           // which std::tolower does not accept.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Case counts here, so "PUBLIC.JPEG" finds nothing. The pointer is into the constant table and
// stays valid for the whole run; null means unknown.
const TypeEntry* findByIdentifier(std::string_view uti) {
  for (const auto& entry : kTypes) {
    if (entry.uti == uti) return &entry;
  }
  return nullptr;
}

// Turns an empty table field into no value, so that a missing property is not mistaken for an
// empty one.
std::optional<std::string> nonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

class BuiltInTypeRegistry final : public TypeRegistry {
 public:
  std::optional<std::string> preferredMimeType(std::string_view uti) const override {
    const TypeEntry* entry = findByIdentifier(uti);
    return entry ? nonEmpty(entry->mimeType) : std::nullopt;
  }

  std::optional<std::string> preferredFilenameExtension(std::string_view uti) const override {
    const TypeEntry* entry = findByIdentifier(uti);
    return entry ? nonEmpty(entry->preferredExtension) : std::nullopt;
  }

  // Expects the extension without a dot. "JPG" differs in length from the first row's "jpeg", then
  // matches its other extension "jpg", which gives "public.jpeg"; ".jpg" matches nothing.
  std::optional<std::string> typeForFilenameExtension(std::string_view extension) const override {
    if (extension.empty()) return std::nullopt;
    for (const auto& entry : kTypes) {
      if (equalsIgnoringAsciiCase(entry.preferredExtension, extension)) {
        return std::string(entry.uti);
      }
      for (std::string_view other : entry.otherExtensions) {
        if (!other.empty() && equalsIgnoringAsciiCase(other, extension)) {
          return std::string(entry.uti);
        }
      }
    }
    return std::nullopt;
  }
};

}  // namespace

bool isRawImageType(std::string_view uti) {
  const TypeEntry* entry = findByIdentifier(uti);
  // RAW rows are told by how their identifiers end, as in "com.adobe.raw-image" and
  // "com.canon.cr2-raw-image", so a new RAW row must end the same way. An identifier outside the
  // table is not RAW, whatever its ending.
  return entry != nullptr && entry->uti.ends_with("raw-image");
}

std::unique_ptr<TypeRegistry> makeBuiltInTypeRegistry() {
  return std::make_unique<BuiltInTypeRegistry>();
}

}  // namespace dd::platform
