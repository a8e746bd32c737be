// The process-wide libvips set-up that every user of libvips in this program shares.
#pragma once

namespace dd::platform::linux_desktop {

// Starts libvips once per process; later calls return at once. Any thread. Aborts when
// libvips cannot start, since no image could be read at all.
//
// It also settles the global knobs: one worker thread per pipeline, because the callers
// already run several renders side by side and would otherwise start cores x renders
// threads; and no operation cache, because the files of a photo folder get replaced and
// deleted under the same names, and a cached result would show the old picture.
void ensureVipsStarted();

}  // namespace dd::platform::linux_desktop
