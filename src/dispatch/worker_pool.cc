#include "dispatch/worker_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/check.h"

namespace dd::dispatch {
namespace {

thread_local const TaskRunner* currentRunner = nullptr;

// Thread names are limited to 15 bytes; the end of a reverse-DNS label is the telling part.
void nameThisThread(const std::string& label) {
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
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

WorkerPool::WorkerPool(std::string label, std::size_t threads, Priority priority)
    : label_(std::move(label)), priority_(priority) {
  DD_DCHECK(threads > 0);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { workerLoop(); });
  }
}

WorkerPool::~WorkerPool() {
  DD_DCHECK(!isCurrent());
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(Task task) {
  {
    base::MutexLock lock(mutex_);
    // While the destructor drains the queue, its tasks may still post follow-up work; the
    // workers run it before they stop.
    pending_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool WorkerPool::isCurrent() const { return currentRunner == this; }

void WorkerPool::waitUntilIdleForTesting() {
  DD_DCHECK(!isCurrent());
  base::MutexLock lock(mutex_);
  idle_.wait(lock, [this]() REQUIRES(mutex_) { return pending_.empty() && running_ == 0; });
}

void WorkerPool::workerLoop() {
  nameThisThread(label_);
  applyPriority(priority_);
  currentRunner = this;
  base::MutexLock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !pending_.empty(); });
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
