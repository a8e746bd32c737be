// The refusals every loopback listener of ours makes before it looks at what is asked: a
// request must name our own address, come from our own page (or from no page at all), carry
// the listener's token as a Bearer credential, and every answer forbids framing, sniffing,
// caching and referrers. Pure functions, so that each listener's router applies the same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dd::server {

// The token of an "Authorization: Bearer TOKEN" header; nothing for another scheme or none.
std::optional<std::string_view> bearerToken(const std::optional<std::string>& header);

// Whether the header carries exactly `token` (compared in constant time).
bool bearerMatches(const std::optional<std::string>& header, std::string_view token);

// Exactly one Host header, equal to `authority` ("127.0.0.1:8741"): a page from another name
// that resolves here (DNS rebinding) sends its own name.
bool hostAllowed(const std::vector<std::string>& hosts, std::string_view authority);

// No Origin (a script, or a same-origin navigation), or exactly `origin`.
bool originAllowed(const std::optional<std::string>& header, std::string_view origin);

// Headers every answer carries. `page` adds the content policy of our own HTML, scripts and
// styles: only our origin, nothing inline, never inside a frame.
std::vector<std::pair<std::string, std::string>> listenerHeaders(bool page);

}  // namespace dd::server
