// The words of a libvips failure, for the decoding steps of the image manager, which hand each
// other a base::Result: an image, or why there is none.
#pragma once

#include <glib.h>
#include <vips/vips.h>

#include <string>

#include "base/result.h"

namespace dd::platform::linux_desktop {

// `what`, followed by libvips' last error. libvips keeps one error buffer for the whole
// process; taking it also clears it, so that it does not grow with every file that fails.
inline std::string vipsError(const std::string& what) {
  char* text = vips_error_buffer_copy();
  std::string message = what;
  if (text != nullptr && *text != '\0') {
    message += ": ";
    message += text;
    while (!message.empty() && message.back() == '\n') message.pop_back();
  }
  g_free(text);
  return message;
}

}  // namespace dd::platform::linux_desktop
