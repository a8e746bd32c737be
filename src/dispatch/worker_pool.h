// A FIFO of tasks served by up to a fixed number of threads: the engine under SerialQueue
// (one thread) and OperationQueue (up to N threads).
//
// Threads start when work arrives and no thread is free, and leave after kWorkerIdleTimeout
// without work, so that a queue that sits idle (most of them, most of the time) holds no
// thread at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "base/mutex.h"
#include "dispatch/task_runner.h"
#include "dispatch/thread.h"

namespace dd::dispatch {

// How long a worker thread waits for a task before it exits. Long enough that a burst of
// calls (a page scrolling through thumbnails) keeps its threads, short enough that a queue
// used once at start-up gives its thread back soon after.
inline constexpr std::chrono::milliseconds kWorkerIdleTimeout = std::chrono::seconds(10);

class WorkerPool : public TaskRunner {
 public:
  // Runs tasks on up to `maxThreads` threads at the niceness of `priority`; none is started
  // before the first post(). A thread exits after `idleTimeout` without a task (at once, when
  // it is zero, which tests use to see threads come and go).
  WorkerPool(std::string label, std::size_t maxThreads, Priority priority,
             std::chrono::milliseconds idleTimeout = kWorkerIdleTimeout);
  // Runs the tasks still queued, then joins the threads. Must not run on the pool.
  ~WorkerPool() override;

  // Appends `task`, starting a thread for it when none is free and fewer than the most are
  // running. Any thread; a thread whose niceness is above this pool's cannot start a thread
  // at the pool's niceness, so it has the shared timer thread start it.
  void post(Task task) override;
  bool isCurrent() const override;
  const std::string& label() const override { return label_; }

  // Blocks until no task is queued or running. Tests only: production code never waits
  // for a queue. Must not be called from the pool itself.
  void waitUntilIdleForTesting();
  // How many threads the pool runs now. Tests only.
  std::size_t threadCountForTesting();

 private:
  using Threads = std::list<Thread>;

  // Starts one worker thread.
  void startThreadLocked() REQUIRES(mutex_);
  // Starts the threads that posts from too nice a thread asked for. On the timer thread, or
  // in the destructor once the timer task is called off.
  void startRequestedThreads() EXCLUDES(mutex_);
  void workerLoop(Threads::iterator self) EXCLUDES(mutex_);

  const std::string label_;
  const std::size_t maxThreads_;
  const Priority priority_;
  const std::chrono::milliseconds idleTimeout_;
  base::Mutex mutex_;
  base::CondVar wake_;
  base::CondVar idle_;
  std::deque<Task> pending_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  // Threads waiting for a task: each takes one of pending_ when it wakes.
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  // Threads the timer thread is to start, and its task that will (0: none scheduled).
  std::size_t requestedStarts_ GUARDED_BY(mutex_) = 0;
  std::uint64_t startTimer_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Live threads, and those that have exited but are not joined yet. A list, so that a
  // retiring thread can move its own entry across without moving the thread.
  Threads threads_ GUARDED_BY(mutex_);
  Threads retired_ GUARDED_BY(mutex_);
};

// Runs its tasks one at a time, in the order they were posted.
class SerialQueue final : public WorkerPool {
 public:
  SerialQueue(std::string label, Priority priority,
              std::chrono::milliseconds idleTimeout = kWorkerIdleTimeout)
      : WorkerPool(std::move(label), 1, priority, idleTimeout) {}
};

// Runs up to `maxConcurrent` tasks at once; further tasks wait, in order, for a free worker.
class OperationQueue final : public WorkerPool {
 public:
  OperationQueue(std::string name, std::size_t maxConcurrent, Priority priority,
                 std::chrono::milliseconds idleTimeout = kWorkerIdleTimeout)
      : WorkerPool(std::move(name), maxConcurrent, priority, idleTimeout),
        maxConcurrent_(maxConcurrent) {}

  void addOperation(Task task) { post(std::move(task)); }
  std::size_t maxConcurrentOperationCount() const { return maxConcurrent_; }

 private:
  const std::size_t maxConcurrent_;
};

}  // namespace dd::dispatch
