// Delayed tasks: work that must happen at a point in time unless it is called off first, such
// as stopping a render that has run past its deadline. One thread serves every deadline of the
// process, instead of one sleeping thread per deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "dispatch/task_runner.h"
#include "dispatch/thread.h"

namespace dd::dispatch {

using TimerClock = std::chrono::steady_clock;
// Names one scheduled task; never 0, never reused within a process.
using TimerId = std::uint64_t;

// The deadlines and their tasks, without a thread or a clock of its own: whoever holds it
// says what time it is. The bookkeeping under TimerService, and what its tests step through.
// Not thread-safe.
class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Keeps `task` until `deadline`.
  TimerId add(TimerClock::time_point deadline, Task task);
  // Drops the task; true when it was still waiting, false when it was taken or never was.
  bool remove(TimerId id);
  // Removes and returns the task with the earliest deadline if that is at or before `now`
  // (of tasks with one deadline, the first added); nothing when no task is due.
  std::optional<std::pair<TimerId, Task>> takeDue(TimerClock::time_point now);
  // The earliest deadline still waiting; nothing when none is.
  std::optional<TimerClock::time_point> nextDeadline() const;
  bool empty() const { return byId_.empty(); }

 private:
  using Key = std::pair<TimerClock::time_point, TimerId>;
  std::map<Key, Task> byDeadline_;
  std::map<TimerId, TimerClock::time_point> byId_;
  TimerId lastId_ = 0;
};

// Runs each scheduled task once on its own thread, as soon as it can after the task's
// deadline, unless it is cancelled first. Tasks run one at a time, so each must be short (set
// a flag, post to a queue): a slow one delays every later deadline.
class TimerService {
 public:
  // Starts the timer thread, named `label`, at user-initiated priority: a late deadline
  // holds the work it should stop.
  explicit TimerService(std::string label);
  // Drops the tasks still waiting, without running them, and joins the thread. Never from a
  // task of this service.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The service the process's deadlines share; started on first use and never stopped.
  static TimerService& shared();

  // Runs `task` on the timer thread once `deadline` has passed (soon, when it already has).
  // Any thread.
  TimerId schedule(TimerClock::time_point deadline, Task task);
  // Calls the task off. True when it had not started: it never will. False when it has run
  // or is running; then this returns only once it has finished, so that what the task uses
  // may go as soon as this returns (called from the task itself it returns at once). Any
  // thread.
  bool cancel(TimerId id);

 private:
  void loop();

  base::Mutex mutex_;
  base::CondVar changed_;
  base::CondVar finished_;
  TimerQueue queue_ GUARDED_BY(mutex_);
  // The task the timer thread is running, 0 between tasks.
  TimerId running_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Last: started once the rest is there.
  Thread thread_;
};

}  // namespace dd::dispatch
