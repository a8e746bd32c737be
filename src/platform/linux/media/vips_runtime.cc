#include "platform/linux/media/vips_runtime.h"

#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace dd::platform::linux_desktop {

void ensureVipsStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("dedodurur") != 0) {
      std::fprintf(stderr, "libvips failed to start: %s\n", vips_error_buffer());
      std::abort();
    }
    vips_concurrency_set(1);
    // Off: renders name files by descriptor (/proc/self/fd/N), and those names repeat.
    vips_cache_set_max(0);
  });
}

}  // namespace dd::platform::linux_desktop
