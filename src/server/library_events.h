// The library's changes as the page hears of them: one event stream (text/event-stream) per
// open page, each told "library" with a generation that grows by one per change the library
// reported, so that a page that missed some (it reconnected) still knows to read again. The
// first event of every stream is the current generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/http_server.h"

namespace dd::server {

// Streams open at once, across pages and tabs: each holds a connection for as long as its page
// is open, and the calls need the rest.
inline constexpr std::size_t kMaxEventStreams = 8;

class LibraryEvents {
 public:
  explicit LibraryEvents(std::size_t maxStreams = kMaxEventStreams);
  LibraryEvents(const LibraryEvents&) = delete;
  LibraryEvents& operator=(const LibraryEvents&) = delete;

  // The answer that opens one more stream, or nothing when maxStreams are open (or opening).
  // The stream counts from now until its connection ends. Any thread.
  std::optional<StreamAnswer> open();
  // Counts one change and tells every open stream. Any thread.
  void publish();

  std::uint64_t generation() const;
  std::size_t openStreams() const;

 private:
  struct State;
  class Lease;
  const std::shared_ptr<State> state_;
};

}  // namespace dd::server
