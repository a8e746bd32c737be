// A mutex, its scoped lock and a condition variable that clang's -Wthread-safety can follow.
//
// libstdc++'s std::mutex carries no capability attribute, so the analysis sees nothing taken
// through std::lock_guard; these wrap the standard types with the attributes of
// base/thread_annotations.h and add no cost of their own. Members a Mutex protects are marked
// GUARDED_BY(mutex_); they are read and written under a MutexLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace dd::base {

class CondVar;
class MutexLock;

// Not recursive: locking it twice on one thread deadlocks, as std::mutex does.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until this thread holds the mutex. Prefer a MutexLock.
  void lock() ACQUIRE() { mutex_.lock(); }
  // Releases a mutex this thread holds.
  void unlock() RELEASE() { mutex_.unlock(); }
  // Takes the mutex if it is free and returns true; returns false at once if anyone holds it.
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds the mutex where it cannot see the lock being taken
  // (a callback run under it). Checks nothing at run time: std::mutex cannot say who holds it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let go of it and take it
// again in between (around a callback that must not run under it), and the destructor releases
// it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex early; lock() takes it back.
  void unlock() RELEASE() { lock_.unlock(); }
  // Takes the mutex again after unlock(); blocks until it is free.
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable whose waits release and retake a MutexLock. A predicate that reads
// guarded members is written `[this]() REQUIRES(mutex_) { ... }`: it runs with the mutex held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Wakes one waiter, or every one. Needs no lock, though the change it announces does.
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Releases the lock, sleeps until notified (or woken spuriously), and returns holding it.
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }

  // Returns, holding the lock, once `done()` is true; checks it before the first sleep.
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate done) {
    cv_.wait(lock.lock_, std::move(done));
  }

  // As wait(), but returns std::cv_status::timeout once `deadline` has passed.
  template <typename Clock, typename Duration>
  std::cv_status wait_until(MutexLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline);
  }

  // As wait(lock, done), but gives up at `deadline`; returns what `done()` says last, so true
  // means it came true (perhaps right at the deadline) and false that time ran out first.
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate done) {
    return cv_.wait_until(lock.lock_, deadline, std::move(done));
  }

  // As wait_until(lock, now + timeout, done), measured on the steady clock.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate done) {
    return cv_.wait_for(lock.lock_, timeout, std::move(done));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace dd::base
