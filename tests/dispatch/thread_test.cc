/*
 * Checks the Thread wrapper and the two helpers that spread work over threads. Bodies record where
 * and how they ran in the test's locals, which are compared once the threads have been joined or
 * the helper has returned.
 */
#include "dispatch/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dd::dispatch {
namespace {

std::string currentThreadName() {
  // Linux allows 15 characters and a terminating null.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

int currentThreadNiceness() {
  // getpriority() may return -1 as a real niceness or as an error; clearing errno first lets a
  // caller tell them apart.
  errno = 0;
  // Linux keeps niceness per thread, so the thread id is passed, not the process id.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(ThreadTest, NamesTheThreadByTheEndOfItsLabelAndSetsItsNiceness) {
  if (currentThreadNiceness() != 0) GTEST_SKIP() << "the test itself runs under nice";
  struct Case {
    const char* label;
    Priority priority;
    const char* name;
  };
  const Case cases[] = {
      {"short", Priority::kUserInitiated, "short"},
      {"exactly15-chars", Priority::kUtility, "exactly15-chars"},
      {"org.dedodurur.app.analysis", Priority::kBackground, "ur.app.analysis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name;
    // Outside the Linux range of -20 to 19, so a body that never ran cannot match.
    int niceness = -100;
    std::thread::id id;
    Thread thread(c.label, c.priority, [&] {
      name = currentThreadName();
      niceness = currentThreadNiceness();
      id = std::this_thread::get_id();
    });
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(niceness, nicenessFor(c.priority));
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(ThreadTest, DestroyingAndReassigningJoinFirst) {
  bool first = false;
  bool second = false;
  {
    Thread thread("test.thread", Priority::kUserInitiated, [&] { first = true; });
    // The new Thread is built before the assignment joins the old one, so the bodies may overlap
    // and each has its own flag.
    thread = Thread("test.thread", Priority::kUserInitiated, [&] { second = true; });
    // The body of the first has returned once the assignment has.
    EXPECT_TRUE(first);
  }
  EXPECT_TRUE(second);
  Thread none;
  EXPECT_FALSE(none.joinable());
}

TEST(RunOnThreadsTest, RunsTheBodyOnThatManyThreadsAtOnceAndReturnsOnceAllHave) {
  struct Case {
    std::size_t threads;
    std::size_t runs;
    bool onCaller;
  };
  // Counts 0 and 1 both mean one run on the caller; from 2 up the caller runs none itself.
  const Case cases[] = {{0, 1, true}, {1, 1, true}, {2, 2, false}, {8, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> where;
    std::size_t runs = 0;
    runOnThreads("test.burst", c.threads, Priority::kUserInitiated, [&] {
      std::unique_lock lock(mutex);
      ++runs;
      where.insert(std::this_thread::get_id());
      arrived.notify_all();
      // Every body waits for all the others: they can only finish if they run side by side.
      arrived.wait(lock, [&] { return runs == c.runs; });
    });
    EXPECT_EQ(runs, c.runs);
    // All bodies are alive together, so ids cannot be reused and the set's size counts distinct
    // threads.
    EXPECT_EQ(where.size(), c.runs);
    EXPECT_EQ(where.count(std::this_thread::get_id()) == 1, c.onCaller);
  }
}

TEST(ForEachOnThreadsTest, CallsEachIndexOnceWhateverTheChunks) {
  struct Case {
    std::size_t count;
    std::size_t chunk;
  };
  // None, fewer than a chunk (on the caller), a chunk that does not divide the count, and ones.
  const Case cases[] = {{0, 4}, {3, 256}, {1000, 7}, {64, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " by " << c.chunk);
    // Atomic, so that an index handed to two threads would show as 2 and not as a data race.
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mutex;
    std::set<std::thread::id> where;
    forEachOnThreads("test.each", c.count, c.chunk, Priority::kUserInitiated, [&](std::size_t i) {
      calls[i].fetch_add(1);
      std::lock_guard lock(mutex);
      where.insert(std::this_thread::get_id());
    });
    // For 1000 by 7 this covers 142 full chunks and a last one of 6.
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    // Only 3 by 256 gets here; with a count of 0 no call records a thread.
    if (c.count > 0 && c.count <= c.chunk) {
      EXPECT_EQ(where, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

}  // namespace
}  // namespace dd::dispatch
