/*
 * Stateless checks on header values the caller has already extracted, plus the fixed headers for
 * its answers; only bearerMatches() builds on another check.
 */
#include "server/http_guard.h"

#include <algorithm>

#include "server/token.h"

namespace dd::server {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // For blank text, substr(npos) below would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

// The result points into the string held by `header` and must not outlive it.
std::optional<std::string_view> bearerToken(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  const std::string_view value = trim(*header);
  constexpr std::string_view kScheme = "bearer ";
  // "Bearer " trims to 6 characters against 7 and stops here; the check also keeps std::equal
  // within `value`.
  if (value.size() <= kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), value.begin(),
                  [](char scheme, char given) { return scheme == asciiLower(given); }))
    return std::nullopt;
  // Extra blanks go too: "Bearer   abc" gives "abc".
  return trim(value.substr(kScheme.size()));
}

bool bearerMatches(const std::optional<std::string>& header, std::string_view token) {
  const auto given = bearerToken(header);
  return given && tokensEqual(*given, token);
}

bool hostAllowed(const std::vector<std::string>& hosts, std::string_view authority) {
  // A missing or repeated Host fails whatever it says.
  return hosts.size() == 1 && hosts.front() == authority;
}

bool originAllowed(const std::optional<std::string>& header, std::string_view origin) {
  // The literal "null" of an opaque origin counts as present, so it is compared.
  return !header || *header == origin;
}

std::vector<std::pair<std::string, std::string>> listenerHeaders(bool page) {
  // frame-ancestors, base-uri and form-action don't fall back to default-src, so they are spelled
  // out.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       page ? "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"
            : "default-src 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

}  // namespace dd::server
