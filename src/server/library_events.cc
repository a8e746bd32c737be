#include "server/library_events.h"

#include <map>
#include <string>

#include "base/mutex.h"
#include "server/route.h"

namespace dd::server {
namespace {

std::string eventText(std::uint64_t generation) {
  return "event: library\ndata: {\"generation\":" + std::to_string(generation) + "}\n\n";
}

}  // namespace

// Reached from the I/O thread (streams opening and ending) and from the library's (changes):
// the lock is held only to copy or post, never while anything is sent.
struct LibraryEvents::State {
  explicit State(std::size_t max) : maxStreams(max) {}

  const std::size_t maxStreams;
  mutable base::Mutex mutex;
  std::uint64_t generation GUARDED_BY(mutex) = 0;
  // Streams counted, whether or not their head has gone out yet.
  std::size_t reserved GUARDED_BY(mutex) = 0;
  std::uint64_t lastId GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, std::shared_ptr<StreamWriter>> writers GUARDED_BY(mutex);
};

// One stream's hold on its slot: let go of when the connection ends, after which its writer
// is written to no more.
class LibraryEvents::Lease {
 public:
  Lease(std::shared_ptr<LibraryEvents::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    base::MutexLock lock(state_->mutex);
    state_->writers.erase(id_);
    --state_->reserved;
  }

  void attach(std::shared_ptr<StreamWriter> writer) {
    base::MutexLock lock(state_->mutex);
    // Under the lock, so that no change falls between this first event and the next.
    writer->write(eventText(state_->generation));
    state_->writers.emplace(id_, std::move(writer));
  }

 private:
  const std::shared_ptr<LibraryEvents::State> state_;
  const std::uint64_t id_;
};

LibraryEvents::LibraryEvents(std::size_t maxStreams)
    : state_(std::make_shared<State>(maxStreams)) {}

std::optional<StreamAnswer> LibraryEvents::open() {
  std::uint64_t id = 0;
  {
    base::MutexLock lock(state_->mutex);
    if (state_->reserved >= state_->maxStreams) return std::nullopt;
    ++state_->reserved;
    id = ++state_->lastId;
  }
  auto lease = std::make_shared<Lease>(state_, id);
  StreamAnswer answer;
  answer.contentType = "text/event-stream";
  answer.headers = securityHeaders(false);
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.heartbeat = ": keep-alive\n\n";
  answer.opened = [weak = std::weak_ptr(lease)](std::shared_ptr<StreamWriter> writer) {
    if (auto held = weak.lock()) held->attach(std::move(writer));
  };
  answer.lease = std::move(lease);
  return answer;
}

void LibraryEvents::publish() {
  base::MutexLock lock(state_->mutex);
  const std::string text = eventText(++state_->generation);
  for (const auto& [id, writer] : state_->writers) writer->write(text);
}

std::uint64_t LibraryEvents::generation() const {
  base::MutexLock lock(state_->mutex);
  return state_->generation;
}

std::size_t LibraryEvents::openStreams() const {
  base::MutexLock lock(state_->mutex);
  return state_->reserved;
}

}  // namespace dd::server
