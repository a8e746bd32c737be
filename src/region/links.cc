#include "region/links.h"

#include <glib.h>

#include <memory>

#ifndef DEDODURUR_MESSENGER_WEB_HOST
#define DEDODURUR_MESSENGER_WEB_HOST "t.me"
#endif

namespace dd::region {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Strict RFC 3986 parsing of an absolute URL. The path stays percent-encoded: decoded, a
// "%26" or "%23" in a messenger link's path would become a new query parameter or a fragment
// of the messenger link built from it.
UriPtr parseUrl(std::string_view text) {
  // Embedded NULs would cut the text short under the C API; such text is no URL.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  const std::string owned(text);
  return UriPtr(g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr));
}

std::string asciiLower(const char* text) {
  std::string lower = text ? text : "";
  for (char& c : lower) c = g_ascii_tolower(c);
  return lower;
}

}  // namespace

std::string_view messengerWebHost() { return DEDODURUR_MESSENGER_WEB_HOST; }

bool isOpenableWebLink(std::string_view text) {
  UriPtr uri = parseUrl(text);
  return uri && asciiLower(g_uri_get_scheme(uri.get())) == "https";
}

std::optional<std::string> messengerLinkFor(std::string_view webLink) {
  UriPtr uri = parseUrl(webLink);
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || asciiLower(host) != messengerWebHost()) return std::nullopt;
  std::string_view path = g_uri_get_path(uri.get());
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return std::nullopt;
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  std::string link(kMessengerLinkPrefix);
  link.append(path);
  if (!parseUrl(link)) return std::nullopt;
  return link;
}

void Links::openLink(const bridge::CallPtr& call) const {
  std::optional<std::string> url = call->optionText("url");
  if (!url || !isOpenableWebLink(*url)) {
    call->resolve();
    return;
  }
  application_->runOnMainThread([application = application_, webLink = std::move(*url), call] {
    std::optional<std::string> messengerLink = messengerLinkFor(webLink);
    const std::string& target =
        messengerLink && application->canOpenURL(*messengerLink) ? *messengerLink : webLink;
    application->openURL(target, [call](bool) { call->resolve(); });
  });
}

void Links::pinWidget(const bridge::CallPtr& call) { call->resolve(bridge::Json{{"ok", false}}); }

void Links::openCacheAccess(const bridge::CallPtr& call) { call->resolve(); }

}  // namespace dd::region
