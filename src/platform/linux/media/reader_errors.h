// The words of the media reader's refusals, shared by the files that make up the reader (and
// the frame decoder it hands out), so that a person reads the same line whichever decode hit it.
#pragma once

#include <cstdint>
#include <string>

namespace dd::platform::linux_desktop {

inline std::string tooLong(const std::string& what) { return what + ": took too long"; }

inline std::string pastBudget(const std::string& what, std::int64_t width, std::int64_t height) {
  return what + ": " + std::to_string(width) + "x" + std::to_string(height) +
         " is past the pixel budget";
}

}  // namespace dd::platform::linux_desktop
