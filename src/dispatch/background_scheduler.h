// Long work nobody waits for (the similarity analysis, and whatever comes after it), run so
// that the person using the app comes first.
//
// A job is done in steps, one file's worth each, by up to `width` workers at once. What the
// scheduler guarantees:
//   - its threads run at the lowest priority (Priority::kBackground), and only while a job
//     has steps left: a scheduler with nothing to do holds no thread;
//   - before every step a worker reads the foreground signal, so a call of the page pre-empts
//     background work at the next step, never inside one;
//   - while foreground work is in flight, each piece of it takes `reservePerCall` workers
//     away and the others go on: background work keeps the cores the foreground leaves idle
//     instead of stopping whenever a thumbnail renders. Once the foreground is quiet again,
//     every worker resumes;
//   - a step that returns false ends its job: no step of it starts after that, and its `done`
//     runs exactly once, on a scheduler thread, after the job's last step has returned;
//   - after stop() the foreground no longer holds workers back, no new step starts, and each
//     job's `done` still runs, so whoever waits for it is released;
//   - isCurrent() is true inside a step and inside `done`, for debug checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "base/mutex.h"
#include "dispatch/foreground_work.h"
#include "dispatch/task_runner.h"
#include "dispatch/thread.h"

namespace dd::dispatch {

class BackgroundScheduler {
 public:
  // Does one step; false once the job has nothing left. Runs on a scheduler thread, possibly
  // beside other steps of the same job.
  using Step = std::function<bool()>;

  struct Options {
    // Most workers at once (0: one per core).
    std::size_t workers = 0;
    // Workers each piece of foreground work in flight takes away from background work.
    std::size_t reservePerCall = 1;
    // Most workers while any foreground work is in flight (0: no limit beyond the reserve).
    // Idle cores are not all the foreground needs: the last-level cache and the memory bus are
    // shared, and a scan beside fourteen decoding workers ran a third slower than alone.
    std::size_t busyWorkers = 0;
    // The signal read before each step; the process's shared one unless a test brings its own.
    ForegroundWork* foreground = nullptr;
  };

  BackgroundScheduler(std::string label, Options options);

  // How many of `workers` may run steps while `inFlight` pieces of foreground work are in
  // flight, under the reserve and busy limit of `options` (its `workers` is not read).
  static std::size_t workersAllowed(std::size_t workers, const Options& options,
                                    std::size_t inFlight);
  // Stops, waits for every job's `done`, and joins the threads. Never on a scheduler thread.
  ~BackgroundScheduler();
  BackgroundScheduler(const BackgroundScheduler&) = delete;
  BackgroundScheduler& operator=(const BackgroundScheduler&) = delete;

  // Queues a job of steps, run by at most `width` workers at once (at least one), after the
  // jobs queued before it have started all the steps they may. Any thread.
  void submit(std::size_t width, Step step, Task done);

  // Ends background work early (see above). Any thread; further jobs only run their `done`.
  void stop();

  bool isCurrent() const;
  std::size_t workerCount() const { return workers_; }
  const std::string& label() const { return label_; }

  // Blocks until no step is running and none may start until the foreground lets it (or no
  // job is left). Tests only; never on a scheduler thread.
  void waitUntilParkedForTesting();
  // Blocks until every job submitted so far has run its `done` and the threads have left.
  // Tests only.
  void waitUntilIdleForTesting();
  // How many threads the scheduler runs now. Tests only.
  std::size_t threadCountForTesting();

 private:
  struct Job {
    std::size_t width = 1;
    Step step;
    Task done;
    std::size_t running = 0;
    bool ended = false;
  };
  using Threads = std::list<Thread>;

  // Workers that may run steps now, given what the foreground holds.
  std::size_t allowedLocked() const REQUIRES(mutex_);
  // The job whose next step a free worker takes, or end().
  std::list<Job>::iterator runnableLocked() REQUIRES(mutex_);
  bool parkedLocked() REQUIRES(mutex_);
  void workerLoop(Threads::iterator self) EXCLUDES(mutex_);

  const std::string label_;
  const std::size_t workers_;
  const std::size_t reservePerCall_;
  const std::size_t busyWorkers_;
  ForegroundWork& foreground_;
  std::uint64_t listener_ = 0;

  base::Mutex mutex_;
  base::CondVar changed_;
  std::list<Job> jobs_ GUARDED_BY(mutex_);
  std::size_t stepsRunning_ GUARDED_BY(mutex_) = 0;
  std::size_t donesRunning_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
  Threads threads_ GUARDED_BY(mutex_);
  // Threads that have left their loop but are not joined yet.
  Threads retired_ GUARDED_BY(mutex_);
};

}  // namespace dd::dispatch
