// A FIFO of tasks served by a fixed number of threads: the engine under SerialQueue
// (one thread) and OperationQueue (up to N threads).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "dispatch/task_runner.h"
#include "dispatch/thread.h"

namespace dd::dispatch {

class WorkerPool : public TaskRunner {
 public:
  // Starts `threads` worker threads at the niceness of `priority`.
  WorkerPool(std::string label, std::size_t threads, Priority priority);
  // Runs the tasks still queued, then joins the threads. Must not run on the pool.
  ~WorkerPool() override;

  void post(Task task) override;
  bool isCurrent() const override;
  const std::string& label() const override { return label_; }

  // Blocks until no task is queued or running. Tests only: production code never waits
  // for a queue. Must not be called from the pool itself.
  void waitUntilIdleForTesting();

 private:
  void workerLoop();

  const std::string label_;
  base::Mutex mutex_;
  base::CondVar wake_;
  base::CondVar idle_;
  std::deque<Task> pending_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Filled by the constructor and joined by the destructor, both on the owner's thread.
  std::vector<Thread> threads_;
};

// Runs its tasks one at a time, in the order they were posted.
class SerialQueue final : public WorkerPool {
 public:
  SerialQueue(std::string label, Priority priority) : WorkerPool(std::move(label), 1, priority) {}
};

// Runs up to `maxConcurrent` tasks at once; further tasks wait, in order, for a free worker.
class OperationQueue final : public WorkerPool {
 public:
  OperationQueue(std::string name, std::size_t maxConcurrent, Priority priority)
      : WorkerPool(std::move(name), maxConcurrent, priority), maxConcurrent_(maxConcurrent) {}

  void addOperation(Task task) { post(std::move(task)); }
  std::size_t maxConcurrentOperationCount() const { return maxConcurrent_; }

 private:
  const std::size_t maxConcurrent_;
};

}  // namespace dd::dispatch
