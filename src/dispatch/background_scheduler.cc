#include "dispatch/background_scheduler.h"

#include <algorithm>
#include <thread>

#include "base/check.h"

namespace dd::dispatch {
namespace {

thread_local const BackgroundScheduler* currentScheduler = nullptr;

std::size_t coreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

BackgroundScheduler::BackgroundScheduler(std::string label, Options options)
    : label_(std::move(label)),
      workers_(options.workers > 0 ? options.workers : coreCount()),
      reservePerCall_(options.reservePerCall),
      busyWorkers_(options.busyWorkers),
      foreground_(options.foreground != nullptr ? *options.foreground : ForegroundWork::shared()) {
  // Parked workers wait on changed_; a change of the foreground is what may let them go.
  listener_ = foreground_.addListener([this] {
    base::MutexLock lock(mutex_);
    changed_.notify_all();
  });
}

BackgroundScheduler::~BackgroundScheduler() {
  DD_DCHECK(!isCurrent());
  stop();
  foreground_.removeListener(listener_);
  Threads finishing;
  {
    base::MutexLock lock(mutex_);
    // Every thread leaves its loop once the last `done` has run and no job is left.
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return threads_.empty(); });
    finishing.swap(retired_);
  }
  for (Thread& thread : finishing) thread.join();
}

void BackgroundScheduler::submit(std::size_t width, Step step, Task done) {
  Threads finished;  // joined once the lock is released
  {
    base::MutexLock lock(mutex_);
    Job& job = jobs_.emplace_back();
    job.width = std::max<std::size_t>(width, 1);
    job.step = std::move(step);
    job.done = std::move(done);
    job.ended = stopped_;
    finished.swap(retired_);
    std::size_t wanted = 0;
    for (const Job& queued : jobs_) wanted += queued.ended ? 1 : queued.width;
    wanted = std::min(wanted, workers_);
    while (threads_.size() < wanted) {
      // The new thread takes mutex_ first, so it finds its own entry filled in.
      const Threads::iterator slot = threads_.emplace(threads_.end());
      *slot = Thread(label_, Priority::kBackground, [this, slot] { workerLoop(slot); });
    }
  }
  changed_.notify_all();
  for (Thread& thread : finished) thread.join();
}

void BackgroundScheduler::stop() {
  {
    base::MutexLock lock(mutex_);
    stopped_ = true;
    for (Job& job : jobs_) job.ended = true;
  }
  changed_.notify_all();
}

bool BackgroundScheduler::isCurrent() const { return currentScheduler == this; }

std::size_t BackgroundScheduler::workersAllowed(std::size_t workers, const Options& options,
                                                std::size_t inFlight) {
  if (inFlight == 0) return workers;
  const std::size_t reserved = inFlight * options.reservePerCall;
  std::size_t allowed = reserved >= workers ? 0 : workers - reserved;
  if (options.busyWorkers > 0) allowed = std::min(allowed, options.busyWorkers);
  return allowed;
}

std::size_t BackgroundScheduler::allowedLocked() const {
  if (stopped_) return 0;
  return workersAllowed(workers_,
                        Options{.reservePerCall = reservePerCall_, .busyWorkers = busyWorkers_},
                        foreground_.inFlight());
}

std::list<BackgroundScheduler::Job>::iterator BackgroundScheduler::runnableLocked() {
  return std::find_if(jobs_.begin(), jobs_.end(),
                      [](const Job& job) { return !job.ended && job.running < job.width; });
}

bool BackgroundScheduler::parkedLocked() {
  if (stepsRunning_ > 0 || donesRunning_ > 0) return false;
  if (std::any_of(jobs_.begin(), jobs_.end(), [](const Job& job) { return job.ended; })) {
    return false;  // a `done` is about to run
  }
  return runnableLocked() == jobs_.end() || allowedLocked() == 0;
}

void BackgroundScheduler::waitUntilParkedForTesting() {
  DD_DCHECK(!isCurrent());
  base::MutexLock lock(mutex_);
  changed_.wait(lock, [this]() REQUIRES(mutex_) { return parkedLocked(); });
}

void BackgroundScheduler::waitUntilIdleForTesting() {
  DD_DCHECK(!isCurrent());
  base::MutexLock lock(mutex_);
  changed_.wait(lock, [this]() REQUIRES(mutex_) {
    return jobs_.empty() && donesRunning_ == 0 && threads_.empty();
  });
}

std::size_t BackgroundScheduler::threadCountForTesting() {
  base::MutexLock lock(mutex_);
  return threads_.size();
}

void BackgroundScheduler::workerLoop(Threads::iterator self) {
  currentScheduler = this;
  base::MutexLock lock(mutex_);
  for (;;) {
    const auto finished = std::find_if(
        jobs_.begin(), jobs_.end(), [](const Job& job) { return job.ended && job.running == 0; });
    if (finished != jobs_.end()) {
      Step step = std::move(finished->step);
      Task done = std::move(finished->done);
      jobs_.erase(finished);
      ++donesRunning_;
      lock.unlock();
      step = nullptr;  // what the steps captured goes before the job is reported done
      if (done) done();
      done = nullptr;
      lock.lock();
      --donesRunning_;
      changed_.notify_all();
      continue;
    }
    if (jobs_.empty() && donesRunning_ == 0) {
      // Decided under the lock submit() takes: a job submitted from now on starts a thread.
      retired_.splice(retired_.end(), threads_, self);
      changed_.notify_all();
      return;
    }
    const auto job = runnableLocked();
    if (job != jobs_.end() && stepsRunning_ < allowedLocked()) {
      // The job stays in the list while any of its steps runs, so the reference holds.
      ++job->running;
      ++stepsRunning_;
      const Step& step = job->step;
      lock.unlock();
      const bool more = step();
      lock.lock();
      --job->running;
      --stepsRunning_;
      if (!more) job->ended = true;
      changed_.notify_all();
      continue;
    }
    changed_.wait(lock);
  }
}

}  // namespace dd::dispatch
