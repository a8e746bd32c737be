// The program's one "stop now" signal: raised when it is asked to end (SIGTERM, SIGINT), so
// that long work anywhere (a decode, a transcode, a grouping, an analysis pass) ends at its
// next check instead of holding the exit up.
#pragma once

#include <stop_token>

namespace dd::dispatch {

// The current signal; a token taken before a reset keeps the old one. Any thread.
std::stop_token processStopToken();
// Raises the signal: every token taken so far reports stop_requested(), and their
// std::stop_callbacks run on the calling thread. Any thread; once is enough.
void requestProcessStop();
// Tests only: the next tokens come from a fresh, unraised signal.
void resetProcessStopForTesting();

}  // namespace dd::dispatch
