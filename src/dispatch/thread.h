// The one way the program starts a thread: named, so that `top -H` and a debugger tell the
// threads apart, and at the niceness of its work, so that background threads give way.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "dispatch/task_runner.h"

namespace dd::dispatch {

class Thread {
 public:
  // No thread; joinable() is false.
  Thread() = default;
  // Starts `body` on a new thread named after `label` (its last 15 bytes, the most Linux
  // keeps, since the end of a reverse-DNS label is the telling part) at the niceness of
  // `priority`. Failing to name the thread or to set its niceness only costs diagnosis and
  // fairness, so the body runs either way.
  Thread(std::string label, Priority priority, std::function<void()> body);
  // Joins the thread if it is still joinable. Never on the thread itself.
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  // Joins the thread this one held, then takes `other`'s.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return thread_.joinable(); }
  // Waits for the body to return. Any thread but this one.
  void join();

 private:
  std::thread thread_;
};

// Runs `body` on `threads` threads at once (named and at the niceness as above) and returns
// once every one of them has returned: for a burst of work that wants every core, such as
// reading the headers of a new folder, and that the caller waits for anyway. With one thread
// (or none) `body` runs on the calling thread instead.
void runOnThreads(const std::string& label, std::size_t threads, Priority priority,
                  const std::function<void()>& body);

// Calls `each` once with every index below `count`, on as many threads as there are cores (at
// most one per `chunk` indices, and on the calling thread when that is one), each thread taking
// `chunk` indices at a time in turn; returns once every call has. For work on many independent
// items, such as a look at each file of a folder.
void forEachOnThreads(const std::string& label, std::size_t count, std::size_t chunk,
                      Priority priority, const std::function<void(std::size_t)>& each);

}  // namespace dd::dispatch
