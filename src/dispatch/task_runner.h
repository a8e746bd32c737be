// The queues that work runs on.
//
// Every queue here guarantees:
//   - post() never runs the task inside the call: the task runs later, on the queue's own
//     thread(s), even when post() is called from that queue;
//   - tasks start in the order they were posted (a serial queue also finishes them in
//     that order);
//   - post() may be called from any thread.
// A task that throws terminates the program: work items report failure through their
// own answers, never by exception.
#pragma once

#include <functional>
#include <string>

namespace dd::dispatch {

using Task = std::function<void()>;

// Scheduling class of a queue's threads, mapped onto thread niceness.
enum class Priority {
  kUserInitiated,  // the user waits for the result: normal niceness
  kUtility,        // housekeeping the user does not watch: lower priority
  kBackground,     // long work nobody waits for: the lowest priority
};

// Niceness applied to a worker thread of the given priority.
int nicenessFor(Priority priority);

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  virtual ~TaskRunner() = default;

  // Appends `task` to the queue. Any thread.
  virtual void post(Task task) = 0;

  // True when the calling code runs inside a task of this queue (or, for the main
  // queue, on the main thread). For debug checks.
  virtual bool isCurrent() const = 0;

  virtual const std::string& label() const = 0;
};

}  // namespace dd::dispatch
