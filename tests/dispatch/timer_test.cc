#include "dispatch/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace dd::dispatch {
namespace {

using namespace std::chrono_literals;

// A time far enough ahead that no test run reaches it.
TimerClock::time_point never() { return TimerClock::now() + 24h; }

// Runs what the queue hands out at `now`, in order, and says what ran.
std::string runDue(TimerQueue& queue, TimerClock::time_point now) {
  std::string ran;
  while (auto due = queue.takeDue(now)) {
    due->second();
    ran += "|";
  }
  return ran;
}

TEST(TimerQueueTest, HandsOutTasksOnlyOnceTheirDeadlineIsReachedEarliestFirst) {
  const TimerClock::time_point t0{};
  TimerQueue queue;
  std::string order;
  queue.add(t0 + 30ms, [&] { order += "c"; });
  queue.add(t0 + 10ms, [&] { order += "a"; });
  queue.add(t0 + 20ms, [&] { order += "b1"; });
  queue.add(t0 + 20ms, [&] { order += "b2"; });

  struct Step {
    std::chrono::milliseconds at;
    const char* ranSoFar;
  };
  const Step steps[] = {{0ms, ""}, {9ms, ""}, {10ms, "a"}, {25ms, "ab1b2"}, {30ms, "ab1b2c"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    runDue(queue, t0 + step.at);
    EXPECT_EQ(order, step.ranSoFar);
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.nextDeadline());
}

TEST(TimerQueueTest, RemovedTasksNeverRunAndTheNextDeadlineMovesOn) {
  const TimerClock::time_point t0{};
  TimerQueue queue;
  std::string order;
  const TimerId first = queue.add(t0 + 10ms, [&] { order += "a"; });
  const TimerId second = queue.add(t0 + 20ms, [&] { order += "b"; });
  EXPECT_NE(first, second);
  EXPECT_EQ(queue.nextDeadline(), t0 + 10ms);

  EXPECT_TRUE(queue.remove(first));
  EXPECT_FALSE(queue.remove(first));  // already gone
  EXPECT_EQ(queue.nextDeadline(), t0 + 20ms);
  EXPECT_EQ(runDue(queue, t0 + 1h), "|");
  EXPECT_EQ(order, "b");
  EXPECT_FALSE(queue.remove(second));  // taken: too late to remove
  EXPECT_FALSE(queue.remove(0));
}

TEST(TimerServiceTest, RunsATaskWhoseDeadlineHasPassedOnItsOwnThread) {
  TimerService service("test.timer");
  std::promise<std::thread::id> ran;
  const TimerId id =
      service.schedule(TimerClock::now() - 1s, [&] { ran.set_value(std::this_thread::get_id()); });
  const std::thread::id where = ran.get_future().get();
  EXPECT_NE(where, std::this_thread::get_id());
  // It has run: too late to call it off, and cancel says so.
  EXPECT_FALSE(service.cancel(id));
}

TEST(TimerServiceTest, ACancelledTaskNeverRunsWhileOthersStillDo) {
  bool cancelledRan = false;
  {
    TimerService service("test.timer");
    const TimerId later = service.schedule(never(), [&] { cancelledRan = true; });
    EXPECT_TRUE(service.cancel(later));
    EXPECT_FALSE(service.cancel(later));
    // A task due now, scheduled after the cancel, still runs: the thread was not stopped.
    std::promise<void> ran;
    service.schedule(TimerClock::now(), [&] { ran.set_value(); });
    ran.get_future().get();
  }
  EXPECT_FALSE(cancelledRan);
}

TEST(TimerServiceTest, ATaskCancellingItselfReturnsAtOnce) {
  TimerService service("test.timer");
  std::promise<bool> answer;
  TimerId id = 0;
  std::promise<void> scheduled;
  std::shared_future<void> ready = scheduled.get_future().share();
  id = service.schedule(TimerClock::now(), [&] {
    ready.wait();
    answer.set_value(service.cancel(id));  // would wait for itself if it did not know
  });
  scheduled.set_value();
  EXPECT_FALSE(answer.get_future().get());
}

TEST(TimerServiceTest, DestructionDropsWaitingTasksWithoutRunningThem) {
  bool ran = false;
  {
    TimerService service("test.timer");
    service.schedule(never(), [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(TimerServiceTest, AnEarlierTaskScheduledWhileTheThreadWaitsRunsFirst) {
  TimerService service("test.timer");
  bool farRan = false;
  service.schedule(never(), [&] { farRan = true; });
  std::promise<void> ran;
  service.schedule(TimerClock::now(), [&] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_FALSE(farRan);
}

}  // namespace
}  // namespace dd::dispatch
