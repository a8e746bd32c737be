/*
 * Runs jobs on a BackgroundScheduler and checks how it yields its workers while foreground calls
 * are in flight. A job is a step function, called until it returns false, and a done function that
 * runs once afterwards. Tests build the scheduler with make() before they submit, then wait until
 * it is idle or parked before reading the counters, which the workers update. Foreground load
 * comes from begin() and end() or from ForegroundScope objects on the fixture's own signal. The
 * last test covers the signal's listeners on their own.
 */
#include "dispatch/background_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <vector>

namespace dd::dispatch {
namespace {

// A job of `items` steps that records what ran where; its own foreground signal, so that
// tests never see each other's (or the process's) calls.
class SchedulerTest : public ::testing::Test {
 protected:
  BackgroundScheduler& make(std::size_t workers, std::size_t reservePerCall = 1) {
    scheduler_ = std::make_unique<BackgroundScheduler>(
        "org.dedodurur.test.background",
        BackgroundScheduler::Options{
            .workers = workers, .reservePerCall = reservePerCall, .foreground = &foreground_});
    return *scheduler_;
  }

  // Steps take items 0..items-1; `onItem` runs inside the step that takes it.
  void submit(std::size_t width, std::size_t items,
              std::function<void(std::size_t)> onItem = nullptr) {
    scheduler_->submit(
        width,
        [this, items, onItem] {
          // The atomic increment gives each index to one step only, even with several workers.
          // Indexes from items upwards end the job; next_ may pass items, as more than one worker
          // can find the end.
          const std::size_t k = next_++;
          if (k >= items) return false;
          // Only ever set to true, so a single step or done on a foreign thread is remembered
          // until the test looks.
          if (!scheduler_->isCurrent()) offQueue_ = true;
          if (onItem) onItem(k);
          // Counted after onItem, so a step still blocked in it does not show up yet.
          ++stepsDone_;
          return true;
        },
        [this] {
          if (!scheduler_->isCurrent()) offQueue_ = true;
          ++dones_;
        });
  }

  // Declared before scheduler_, so it is destroyed after the scheduler that holds a pointer to it.
  ForegroundWork foreground_;
  std::unique_ptr<BackgroundScheduler> scheduler_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> stepsDone_{0};
  std::atomic<int> dones_{0};
  std::atomic<bool> offQueue_{false};
};

TEST_F(SchedulerTest, RunsEveryStepThenDoneOnceOnItsThreadsAndThenHoldsNone) {
  BackgroundScheduler& scheduler = make(4);
  // No thread exists until there is work, and none is left once the work is done.
  EXPECT_EQ(scheduler.threadCountForTesting(), 0u);
  submit(3, 200);
  scheduler.waitUntilIdleForTesting();
  EXPECT_EQ(stepsDone_, 200u);
  EXPECT_EQ(dones_, 1);
  EXPECT_FALSE(offQueue_);
  EXPECT_FALSE(scheduler.isCurrent());
  EXPECT_EQ(scheduler.threadCountForTesting(), 0u);
  // A second job after the threads left starts them again.
  next_ = 0;
  submit(2, 5);
  scheduler.waitUntilIdleForTesting();
  EXPECT_EQ(stepsDone_, 205u);
  EXPECT_EQ(dones_, 2);
}

TEST_F(SchedulerTest, AJobRunsOnAtMostItsWidth) {
  make(8);
  std::mutex mutex;
  std::size_t running = 0;
  std::size_t most = 0;
  submit(3, 300, [&](std::size_t) {
    {
      std::lock_guard lock(mutex);
      // Records the highest number of steps seen inside onItem at once. Only the upper bound of 3
      // is checked, since how many really overlap depends on timing.
      most = std::max(most, ++running);
    }
    std::lock_guard lock(mutex);
    --running;
  });
  scheduler_->waitUntilIdleForTesting();
  EXPECT_LE(most, 3u);
  EXPECT_EQ(stepsDone_, 300u);
}

// Foreground work raised by a step is seen before the next step: the scheduler stops between
// files, never inside one, and goes on once the foreground is quiet.
TEST_F(SchedulerTest, ForegroundWorkPreemptsAtTheNextStep) {
  BackgroundScheduler& scheduler = make(1);
  submit(1, 10, [&](std::size_t k) {
    // Index 3 is the fourth step. It still finishes after raising the signal, so 4 steps are
    // counted before the only worker parks, and the other 6 wait for end().
    if (k == 3) foreground_.begin();
  });
  scheduler.waitUntilParkedForTesting();
  EXPECT_EQ(stepsDone_, 4u);
  EXPECT_EQ(dones_, 0);
  foreground_.end();
  scheduler.waitUntilIdleForTesting();
  EXPECT_EQ(stepsDone_, 10u);
  EXPECT_EQ(dones_, 1);
}

struct ShareCase {
  std::size_t workers;
  std::size_t reservePerCall;
  std::size_t callsInFlight;
  bool goesOn;  // background work keeps the cores the calls leave
};

std::ostream& operator<<(std::ostream& out, const ShareCase& c) {
  return out << c.workers << " workers, " << c.reservePerCall << " per call, " << c.callsInFlight
             << " calls";
}

class ForegroundShareTest : public SchedulerTest,
                            public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ForegroundShareTest, CallsInFlightTakeTheirWorkersAndLeaveTheRest) {
  const ShareCase c = GetParam();
  BackgroundScheduler& scheduler = make(c.workers, c.reservePerCall);
  std::vector<std::unique_ptr<ForegroundScope>> calls;
  for (std::size_t i = 0; i < c.callsInFlight; ++i) {
    calls.push_back(std::make_unique<ForegroundScope>(foreground_));
  }
  submit(c.workers, 50);
  // Also returns when the job has run to its end, which is what happens in the cases that go on
  // beside the calls.
  scheduler.waitUntilParkedForTesting();
  EXPECT_EQ(stepsDone_, c.goesOn ? 50u : 0u);
  // Destroying the scopes ends the calls, which lets the parked cases finish their 50 steps.
  calls.clear();
  scheduler.waitUntilIdleForTesting();
  EXPECT_EQ(stepsDone_, 50u);
  EXPECT_EQ(dones_, 1);
}

// Each call takes its reserve from the workers: 4 workers with 3 calls at 1 each leave 1, so the
// job goes on, while 2 calls at 2 each leave none. With a reserve of 0 even 9 calls take nothing.
INSTANTIATE_TEST_SUITE_P(Shares, ForegroundShareTest,
                         ::testing::Values(ShareCase{1, 1, 1, false}, ShareCase{4, 1, 1, true},
                                           ShareCase{4, 1, 3, true}, ShareCase{4, 1, 4, false},
                                           ShareCase{4, 2, 2, false}, ShareCase{4, 0, 9, true}));

TEST(WorkersAllowedTest, ReserveAndBusyLimitTakeWorkersOnlyWhileCallsAreInFlight) {
  struct Case {
    std::size_t workers, reservePerCall, busyWorkers, inFlight, allowed;
  };
  // Without calls all 15 workers are allowed. With calls the reserve is taken off first and the
  // busy limit caps the rest: one call leaves 14, capped to 3, while 13 calls leave 2, already
  // under the cap. A busy limit of 0 means no cap, hence 14. Three calls at 2 each exceed 4
  // workers and give 0 instead of wrapping below zero.
  for (const Case& c : std::vector<Case>{{15, 1, 3, 0, 15},
                                         {15, 1, 3, 1, 3},
                                         {15, 1, 0, 1, 14},
                                         {15, 1, 3, 13, 2},
                                         {15, 1, 3, 15, 0},
                                         {4, 2, 0, 3, 0},
                                         {4, 0, 2, 9, 2}}) {
    EXPECT_EQ(BackgroundScheduler::workersAllowed(
                  c.workers,
                  BackgroundScheduler::Options{.reservePerCall = c.reservePerCall,
                                               .busyWorkers = c.busyWorkers},
                  c.inFlight),
              c.allowed)
        << c.workers << " workers, " << c.reservePerCall << " per call, busy limit "
        << c.busyWorkers << ", " << c.inFlight << " calls";
  }
}

TEST_F(SchedulerTest, StepsRunningWhenTheForegroundArrivesFinishAndNoMoreStart) {
  make(2);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t atGate = 0;
  bool open = false;
  // Both workers are inside a step when two calls come and take both: each worker ends the
  // step it is in, and neither starts another.
  submit(2, 40, [&](std::size_t k) {
    // Only the first two items wait at the gate; a later one would run straight through and be
    // counted.
    if (k >= 2) return;
    std::unique_lock lock(mutex);
    ++atGate;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  });
  {
    std::unique_lock lock(mutex);
    // Holds the test until both workers are inside a step, so that the calls below arrive in the
    // middle of one.
    changed.wait(lock, [&] { return atGate == 2; });
  }
  ForegroundScope call(foreground_);
  ForegroundScope another(foreground_);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that a step cannot miss the change between testing the flag and going
    // to sleep.
    open = true;
  }
  changed.notify_all();
  scheduler_->waitUntilParkedForTesting();
  EXPECT_EQ(stepsDone_, 2u);
}

TEST_F(SchedulerTest, StopLetsParkedWorkersGoAndStillRunsEveryDone) {
  BackgroundScheduler& scheduler = make(2);
  // Both calls begin before the job is submitted, so the two workers are taken from the start and
  // no step ever runs.
  ForegroundScope call(foreground_);
  ForegroundScope another(foreground_);
  submit(2, 10);
  scheduler.waitUntilParkedForTesting();
  scheduler.stop();
  scheduler.waitUntilIdleForTesting();
  EXPECT_EQ(stepsDone_, 0u);
  // The done runs although none of the 10 steps did, so whoever waits for it is not left hanging.
  EXPECT_EQ(dones_, 1);
  // After stop a job only runs its done.
  submit(2, 10);
  scheduler.waitUntilIdleForTesting();
  EXPECT_EQ(stepsDone_, 0u);
  EXPECT_EQ(dones_, 2);
}

TEST_F(SchedulerTest, JobsRunInTheOrderSubmitted) {
  make(1);
  std::vector<int> order;
  auto job = [&](int id, int steps) {
    // Shared ownership keeps the counter alive after job() has returned, when the steps run.
    auto left = std::make_shared<int>(steps);
    scheduler_->submit(
        1,
        [&order, id, left] {
          // The old value is tested before the decrement: starting at 2, the calls see 2 and 1 and
          // do work, then see 0 and end the job.
          if ((*left)-- == 0) return false;
          order.push_back(id);
          return true;
        },
        [&order, id] { order.push_back(-id); });
  };
  job(1, 2);
  job(2, 1);
  scheduler_->waitUntilIdleForTesting();
  // A negative id marks a job's done, so job 1 finishes completely before job 2 takes its first
  // step. With one worker, order needs no lock.
  EXPECT_EQ(order, (std::vector<int>{1, 1, -1, 2, -2}));
}

TEST(ForegroundWorkTest, ListenersHearEveryChangeUntilRemoved) {
  ForegroundWork signal;
  std::vector<std::size_t> heard;
  // The listener reads the count after each change, so the list holds the new values: 1 and 2 as
  // the scopes begin, then 1 and 0 as they end.
  const std::uint64_t id = signal.addListener([&] { heard.push_back(signal.inFlight()); });
  {
    ForegroundScope one(signal);
    ForegroundScope two(signal);
    EXPECT_TRUE(signal.busy());
  }
  signal.removeListener(id);
  // This change comes after the removal; if it were still heard, the list would end with a further
  // 1 and 0.
  signal.begin();
  signal.end();
  EXPECT_FALSE(signal.busy());
  EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 1, 0}));
}

}  // namespace
}  // namespace dd::dispatch
