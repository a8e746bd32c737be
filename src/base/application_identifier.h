// The application's reverse-DNS identifier, the prefix of every queue label: a debugger or a
// thread list then shows whose work a thread does.
#pragma once

#include <string>
#include <string_view>

namespace dd::base {

inline constexpr std::string_view kApplicationIdentifier = "org.dedodurur.app";

// The label of one of the application's queues: the identifier and `suffix` (".scan", say).
inline std::string queueLabel(std::string_view suffix) {
  std::string label(kApplicationIdentifier);
  label += suffix;
  return label;
}

}  // namespace dd::base
