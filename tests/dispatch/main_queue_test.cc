/*
 * Checks that tasks posted to a MainQueue wait until its loop turns, then run in posting order on
 * the thread turning it. The loop is driven in three ways: drained until idle, iterated by hand
 * through its GLib context, or entered with run() and left through quit(). Tasks capture locals by
 * reference, so they have to finish before the test returns.
 */
#include "dispatch/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dd::dispatch {
namespace {

TEST(MainQueueTest, TasksPostedFromTheMainThreadRunLaterInOrder) {
  MainQueue queue;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) queue.post([&, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty()) << "post() ran a task inside the call";

  queue.runUntilIdleForTesting();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainQueueTest, PostFromATaskRunsAfterItAndWithinTheSameDrain) {
  MainQueue queue;
  std::vector<std::string> events;
  queue.post([&] {
    events.push_back("outer begins");
    queue.post([&] { events.push_back("inner"); });
    events.push_back("outer ends");
  });
  queue.runUntilIdleForTesting();
  EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST(MainQueueTest, PostFromAnotherThreadWakesTheLoopAndRunsOnTheMainThread) {
  MainQueue queue;
  const std::thread::id mainThread = std::this_thread::get_id();
  // Needs no atomic: the task that sets it runs on the thread that reads it in the loop below.
  bool ran = false;
  std::thread::id ranOn;
  bool currentInside = false;
  // Starts true so that the check fails if the poster never stores its answer.
  std::atomic<bool> currentOnPoster{true};

  std::thread poster([&] {
    currentOnPoster = queue.isCurrent();
    queue.post([&] {
      ran = true;
      ranOn = std::this_thread::get_id();
      currentInside = queue.isCurrent();
    });
  });
  // Blocks in the loop until the cross-thread post wakes it.
  while (!ran) g_main_context_iteration(queue.context(), TRUE);
  poster.join();

  EXPECT_FALSE(currentOnPoster.load());
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_TRUE(currentInside);
  EXPECT_TRUE(queue.isCurrent());
}

TEST(MainQueueTest, RunReturnsAfterQuitFromATask) {
  MainQueue queue;
  std::vector<std::string> events;
  queue.post([&] { events.push_back("first"); });
  queue.post([&] {
    events.push_back("quitting");
    queue.quit();
  });
  queue.run();
  events.push_back("run returned");
  EXPECT_EQ(events, (std::vector<std::string>{"first", "quitting", "run returned"}));
}

TEST(MainQueueTest, RunReturnsAfterQuitFromAnotherThread) {
  MainQueue queue;
  std::thread quitter;
  // Started from inside the loop, so quit() cannot come before run() is running.
  queue.post([&] { quitter = std::thread([&] { queue.quit(); }); });
  queue.run();
  // The task assigned quitter on this thread before going back to the loop, so there is a thread
  // to join.
  quitter.join();
}

}  // namespace
}  // namespace dd::dispatch
