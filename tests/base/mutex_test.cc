/*
 * Checks that MutexLock holds and releases its mutex at the right moments and that CondVar's waits
 * with a predicate return when they should. The lock is probed from a second thread at each stage.
 * In the wait tests the main thread takes the mutex before it starts the thread that raises the
 * flag, so the flag cannot change until the wait lets go of the mutex.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace dd::base {
namespace {

// Whether another thread can take `mutex` right now: a thread cannot probe a std::mutex it might
// hold itself.
bool freeForOthers(Mutex& mutex) {
  // Written by the other thread and read after its join, so it needs no guard of its own.
  bool taken = false;
  std::thread([&] {
    if (mutex.try_lock()) {
      taken = true;
      // Leaves the mutex as it was found, so probing doesn't disturb the test.
      mutex.unlock();
    }
  }).join();
  return taken;
}

TEST(MutexLockTest, HoldsTheMutexOnlyWhereItShould) {
  struct Case {
    std::string name;
    bool unlockEarly;
    bool relock;
    bool heldAtEnd;  // just before the lock goes out of scope
  };
  const Case cases[] = {
      {"held until scope exit", false, false, true},
      {"unlocked early, not unlocked twice", true, false, false},
      {"unlocked and taken again", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mutex;
    {
      MutexLock lock(mutex);
      EXPECT_FALSE(freeForOthers(mutex));
      if (c.unlockEarly) {
        lock.unlock();
        EXPECT_TRUE(freeForOthers(mutex));
      }
      if (c.relock) lock.lock();
      EXPECT_EQ(freeForOthers(mutex), !c.heldAtEnd);
    }
    // For the lock released early this also follows its destructor, which must not unlock a second
    // time.
    EXPECT_TRUE(freeForOthers(mutex));
  }
}

// A flag with the mutex and condition that go with it. The raising thread keeps a pointer to it,
// so it must outlive that thread.
struct Flag {
  Mutex mutex;
  CondVar changed;
  bool set GUARDED_BY(mutex) = false;

  // The caller joins the thread once its wait is over.
  std::thread raiseFromAnotherThread() {
    return std::thread([this] {
      MutexLock lock(mutex);
      set = true;
      changed.notify_all();
    });
  }
};

TEST(CondVarTest, WaitWithPredicateReturnsOnlyOnceItHolds) {
  for (const bool setBefore : {false, true}) {
    SCOPED_TRACE(setBefore ? "already true: no notify needed" : "woken by notify");
    Flag flag;
    std::thread raiser;
    MutexLock lock(flag.mutex);
    if (setBefore) {
      flag.set = true;
    } else {
      // Cannot set the flag before the wait releases the mutex.
      raiser = flag.raiseFromAnotherThread();
    }
    flag.changed.wait(lock, [&flag]() REQUIRES(flag.mutex) { return flag.set; });
    EXPECT_TRUE(flag.set);
    lock.unlock();
    if (raiser.joinable()) raiser.join();
  }
}

TEST(CondVarTest, WaitUntilWithPredicateSaysWhetherItCameTrue) {
  // An hour either way keeps a slow machine from changing the outcome.
  const auto past = std::chrono::steady_clock::now() - std::chrono::hours(1);
  const auto farAway = std::chrono::steady_clock::now() + std::chrono::hours(1);
  struct Case {
    std::string name;
    bool setBefore;
    bool raise;
    std::chrono::steady_clock::time_point deadline;
    bool expected;
  };
  const Case cases[] = {
      {"deadline passed, never true", false, false, past, false},
      {"deadline passed, already true", true, false, past, true},
      {"woken by notify before the deadline", false, true, farAway, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flag flag;
    std::thread raiser;
    MutexLock lock(flag.mutex);
    flag.set = c.setBefore;
    if (c.raise) raiser = flag.raiseFromAnotherThread();
    const bool cameTrue = flag.changed.wait_until(
        lock, c.deadline, [&flag]() REQUIRES(flag.mutex) { return flag.set; });
    EXPECT_EQ(cameTrue, c.expected);
    EXPECT_EQ(flag.set, c.expected);
    // Released before the join: had the wait timed out, the raiser could still be waiting for this
    // mutex and the join would never return.
    lock.unlock();
    if (raiser.joinable()) raiser.join();
  }
}

}  // namespace
}  // namespace dd::base
