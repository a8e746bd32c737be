// Outbound links, and the two methods that only answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/plugin_call.h"
#include "platform/application.h"

namespace dd::region {

// The messenger's public web-link host (a build setting).
std::string_view messengerWebHost();

inline constexpr std::string_view kMessengerLinkPrefix = "tg://resolve?domain=";

// The messenger's own link for a web link to the messenger host ("tg://resolve?domain=" and
// the link's path without its leading and trailing slashes), or nothing when the link is not
// one (another host, a subdomain, an empty path) or the result does not parse.
std::optional<std::string> messengerLinkFor(std::string_view webLink);

// True when `text` parses as an absolute URL whose scheme is "https" in any letter case.
bool isOpenableWebLink(std::string_view text);

class Links {
 public:
  explicit Links(std::shared_ptr<platform::Application> application)
      : application_(std::move(application)) {}
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // Opens the "url" option when it is an https link: in the messenger when it is a messenger
  // link and the messenger can take it, else as the web link. Resolves without data once the
  // open attempt is over; at once, opening nothing, for anything else.
  void openLink(const bridge::CallPtr& call) const;

  // {"ok": false}.
  static void pinWidget(const bridge::CallPtr& call);
  // Resolves without data.
  static void openCacheAccess(const bridge::CallPtr& call);

 private:
  const std::shared_ptr<platform::Application> application_;
};

}  // namespace dd::region
