/*
 * Starts named threads at a chosen niceness and spreads a burst of work over several of them. A
 * new thread names itself and sets its own niceness before it enters its body, so both are in
 * place when the work begins. forEachOnThreads gives runOnThreads one body that draws index ranges
 * from a shared counter, and runOnThreads waits by letting its Thread objects go out of scope.
 */
#include "dispatch/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/check.h"

namespace dd::dispatch {
namespace {

void nameThisThread(const std::string& label) {
  const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

void applyPriority(Priority priority) {
  // Per-thread on Linux, and inherited from the creating thread, so it is set also when it
  // is the normal 0. Going back to 0 from a higher niceness needs privilege; a failure only
  // costs fairness.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nicenessFor(priority));
}

}  // namespace

int nicenessFor(Priority priority) {
  switch (priority) {
    case Priority::kUserInitiated:
      return 0;
    case Priority::kUtility:
      return 5;
    case Priority::kBackground:
      return 19;
  }
  return 0;
}

Thread::Thread(std::string label, Priority priority, std::function<void()> body)
    : thread_([label = std::move(label), priority, body = std::move(body)] {
        nameThisThread(label);
        applyPriority(priority);
        body();
      }) {}

Thread::~Thread() {
  if (thread_.joinable()) join();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread terminates the program, so the old thread is joined
    // first; the assignment blocks until its body returns.
    if (thread_.joinable()) join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::join() {
  DD_DCHECK(thread_.get_id() != std::this_thread::get_id());
  thread_.join();
}

void runOnThreads(const std::string& label, std::size_t threads, Priority priority,
                  const std::function<void()>& body) {
  if (threads <= 1) {
    body();
    return;
  }
  std::vector<Thread> started;
  started.reserve(threads);
  // Each thread gets its own copy of `body`, but what it captured by reference stays shared. If a
  // later start throws, unwinding joins the threads already running.
  for (std::size_t i = 0; i < threads; ++i) started.emplace_back(label, priority, body);
  // The destructors join.
}

void forEachOnThreads(const std::string& label, std::size_t count, std::size_t chunk,
                      Priority priority, const std::function<void(std::size_t)>& each) {
  DD_DCHECK(chunk > 0);
  std::atomic<std::size_t> next{0};
  // hardware_concurrency() may report 0, hence the floor of 1. The division rounds up: 10 indices
  // in chunks of 4 allow at most 3 threads. A count of 0 gives 0 threads, so the body runs once on
  // the caller and finds nothing.
  const std::size_t threads = std::min<std::size_t>(
      std::max(1u, std::thread::hardware_concurrency()), (count + chunk - 1) / chunk);
  runOnThreads(label, threads, priority, [&] {
    // fetch_add hands every taker a different start: with 10 indices in chunks of 4 these are 0, 4
    // and 8, the last range is cut to 8 and 9, and a taker that gets 12 stops.
    for (std::size_t from; (from = next.fetch_add(chunk)) < count;) {
      for (std::size_t i = from; i < std::min(from + chunk, count); ++i) each(i);
    }
  });
}

}  // namespace dd::dispatch
