#include "dispatch/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "base/check.h"
#include "dispatch/timer.h"

namespace dd::dispatch {
namespace {

thread_local const TaskRunner* currentRunner = nullptr;

// A new thread starts at its creator's niceness, and only a privileged thread may lower its
// own: a worker started straight from a nicer thread would stay below its pool's priority.
bool callerMayStartThreadsAt(Priority priority) {
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (niceness == -1 && errno != 0) return true;
  return niceness <= nicenessFor(priority);
}

}  // namespace

WorkerPool::WorkerPool(std::string label, std::size_t maxThreads, Priority priority,
                       std::chrono::milliseconds idleTimeout)
    : label_(std::move(label)),
      maxThreads_(maxThreads),
      priority_(priority),
      idleTimeout_(idleTimeout) {
  DD_DCHECK(maxThreads > 0);
  // The timer thread starts threads for posts from nicer threads, so it must itself run at
  // normal niceness: started here, with the queues at start-up, rather than at its first
  // deadline, which may come from background work.
  TimerService::shared();
}

WorkerPool::~WorkerPool() {
  DD_DCHECK(!isCurrent());
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Tasks still queued and the tasks they post keep threads running, and may start more:
  // join until none is left.
  for (;;) {
    std::uint64_t startTimer = 0;
    Threads finishing;
    {
      base::MutexLock lock(mutex_);
      startTimer = startTimer_;
      finishing.splice(finishing.end(), threads_);
      finishing.splice(finishing.end(), retired_);
    }
    if (startTimer != 0) {
      // The timer's task either has started its threads (they are joined next time round)
      // or never will: then they start here, to run what is queued.
      if (TimerService::shared().cancel(startTimer)) startRequestedThreads();
    } else if (finishing.empty()) {
      break;
    }
    for (Thread& thread : finishing) thread.join();
  }
}

void WorkerPool::post(Task task) {
  Threads finished;  // joined once the lock is released
  {
    base::MutexLock lock(mutex_);
    // While the destructor drains the queue, its tasks may still post follow-up work; the
    // workers run it before they stop.
    pending_.push_back(std::move(task));
    finished.swap(retired_);
    const bool noneFree = pending_.size() > waiting_;
    if (noneFree && threads_.size() + requestedStarts_ < maxThreads_) {
      if (callerMayStartThreadsAt(priority_)) {
        startThreadLocked();
      } else {
        ++requestedStarts_;
        if (startTimer_ == 0) {
          startTimer_ = TimerService::shared().schedule(TimerClock::now(),
                                                        [this] { startRequestedThreads(); });
        }
      }
    }
  }
  wake_.notify_one();
}

bool WorkerPool::isCurrent() const { return currentRunner == this; }

void WorkerPool::waitUntilIdleForTesting() {
  DD_DCHECK(!isCurrent());
  base::MutexLock lock(mutex_);
  idle_.wait(lock, [this]() REQUIRES(mutex_) { return pending_.empty() && running_ == 0; });
}

std::size_t WorkerPool::threadCountForTesting() {
  base::MutexLock lock(mutex_);
  return threads_.size();
}

void WorkerPool::startThreadLocked() {
  // The new thread first takes mutex_, so it finds its own entry filled in.
  const Threads::iterator slot = threads_.emplace(threads_.end());
  try {
    *slot = Thread(label_, priority_, [this, slot] { workerLoop(slot); });
  } catch (...) {
    threads_.erase(slot);
    throw;
  }
}

void WorkerPool::startRequestedThreads() {
  base::MutexLock lock(mutex_);
  startTimer_ = 0;
  for (; requestedStarts_ > 0; --requestedStarts_) startThreadLocked();
}

void WorkerPool::workerLoop(Threads::iterator self) {
  currentRunner = this;
  base::MutexLock lock(mutex_);
  for (;;) {
    if (pending_.empty() && !stopping_) {
      ++waiting_;
      const bool woken =
          idleTimeout_.count() > 0 && wake_.wait_for(lock, idleTimeout_, [this]() REQUIRES(mutex_) {
            return stopping_ || !pending_.empty();
          });
      --waiting_;
      if (!woken) {
        // Decided under the same lock a post takes, so a task posted from now on finds this
        // thread gone and starts another.
        retired_.splice(retired_.end(), threads_, self);
        return;
      }
    }
    if (pending_.empty()) break;  // stopping, and nothing left to run
    Task task = std::move(pending_.front());
    pending_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before reporting idle
    lock.lock();
    --running_;
    if (pending_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace dd::dispatch
