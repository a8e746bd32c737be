#include "dispatch/timer.h"

#include "base/check.h"

namespace dd::dispatch {
namespace {

thread_local const TimerService* currentService = nullptr;

}  // namespace

TimerId TimerQueue::add(TimerClock::time_point deadline, Task task) {
  const TimerId id = ++lastId_;
  byDeadline_.emplace(Key{deadline, id}, std::move(task));
  byId_.emplace(id, deadline);
  return id;
}

bool TimerQueue::remove(TimerId id) {
  const auto found = byId_.find(id);
  if (found == byId_.end()) return false;
  byDeadline_.erase(Key{found->second, id});
  byId_.erase(found);
  return true;
}

std::optional<std::pair<TimerId, Task>> TimerQueue::takeDue(TimerClock::time_point now) {
  if (byDeadline_.empty() || byDeadline_.begin()->first.first > now) return std::nullopt;
  auto first = byDeadline_.begin();
  const TimerId id = first->first.second;
  std::pair<TimerId, Task> due{id, std::move(first->second)};
  byDeadline_.erase(first);
  byId_.erase(id);
  return due;
}

std::optional<TimerClock::time_point> TimerQueue::nextDeadline() const {
  if (byDeadline_.empty()) return std::nullopt;
  return byDeadline_.begin()->first.first;
}

TimerService::TimerService(std::string label)
    : thread_(std::move(label), Priority::kUserInitiated, [this] { loop(); }) {}

TimerService::~TimerService() {
  DD_DCHECK(currentService != this);
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

TimerService& TimerService::shared() {
  // Never destroyed: a render on another thread may still cancel its deadline while the
  // statics go away at exit.
  static TimerService* const service = new TimerService("dd-timer");
  return *service;
}

TimerId TimerService::schedule(TimerClock::time_point deadline, Task task) {
  TimerId id = 0;
  {
    base::MutexLock lock(mutex_);
    id = queue_.add(deadline, std::move(task));
  }
  // The new task may be the earliest: the thread's wait must be shortened.
  changed_.notify_all();
  return id;
}

bool TimerService::cancel(TimerId id) {
  base::MutexLock lock(mutex_);
  if (queue_.remove(id)) return true;
  if (currentService != this) {
    finished_.wait(lock, [this, id]() REQUIRES(mutex_) { return running_ != id; });
  }
  return false;
}

void TimerService::loop() {
  currentService = this;
  base::MutexLock lock(mutex_);
  while (!stopping_) {
    const std::optional<TimerClock::time_point> next = queue_.nextDeadline();
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    if (*next > TimerClock::now()) {
      // Woken early (a new task, a stop, or spuriously): look again.
      changed_.wait_until(lock, *next);
      continue;
    }
    // One at a time, under the lock, so that a cancel finds each task either waiting or
    // running, never taken but not yet started.
    std::optional<std::pair<TimerId, Task>> due = queue_.takeDue(TimerClock::now());
    if (!due) continue;
    running_ = due->first;
    lock.unlock();
    due->second();
    due.reset();  // what the task captured goes before a cancel is told it finished
    lock.lock();
    running_ = 0;
    finished_.notify_all();
  }
}

}  // namespace dd::dispatch
