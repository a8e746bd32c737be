#include "dispatch/worker_pool.h"

#include "base/check.h"

namespace dd::dispatch {
namespace {

thread_local const TaskRunner* currentRunner = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::string label, std::size_t threads, Priority priority)
    : label_(std::move(label)) {
  DD_DCHECK(threads > 0);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back(label_, priority, [this] { workerLoop(); });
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
