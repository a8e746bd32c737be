#include "dispatch/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dd::dispatch {
namespace {

int currentThreadNiceness() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// Blocks every waiter until open() is called; stands in for std::latch so that a test can
// also wait for "n jobs have arrived".
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(SerialQueueTest, RunsTasksOneAtATimeInPostingOrder) {
  SerialQueue queue("test.serial", Priority::kUserInitiated);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};

  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    queue.post([&, i] {
      if (++inFlight > 1) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --inFlight;
    });
  }
  queue.waitUntilIdleForTesting();

  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped.load());
}

TEST(SerialQueueTest, PostFromOutsideRunsTheTaskOnTheQueueThread) {
  SerialQueue queue("test.serial", Priority::kUserInitiated);
  std::thread::id ranOn;
  queue.post([&] { ranOn = std::this_thread::get_id(); });
  queue.waitUntilIdleForTesting();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(SerialQueueTest, PostFromInsideTheQueueRunsTheTaskAfterTheCurrentOne) {
  SerialQueue queue("test.serial", Priority::kUserInitiated);
  std::vector<std::string> events;  // touched only by the queue's thread until idle
  queue.post([&] {
    events.push_back("outer begins");
    queue.post([&] { events.push_back("inner"); });
    events.push_back("outer ends");
  });
  queue.waitUntilIdleForTesting();
  EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST(SerialQueueTest, IsCurrentOnlyInsideItsOwnTasks) {
  SerialQueue queue("test.serial", Priority::kUserInitiated);
  SerialQueue other("test.other", Priority::kUserInitiated);
  bool insideOwn = false;
  bool insideOther = true;
  queue.post([&] { insideOwn = queue.isCurrent(); });
  other.post([&] { insideOther = queue.isCurrent(); });
  queue.waitUntilIdleForTesting();
  other.waitUntilIdleForTesting();

  EXPECT_TRUE(insideOwn);
  EXPECT_FALSE(insideOther);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, WaitUntilIdleCoversTasksPostedByTasks) {
  SerialQueue queue("test.serial", Priority::kUserInitiated);
  queue.waitUntilIdleForTesting();  // nothing posted yet: must not wait for a first task

  int depth = 0;
  std::function<void()> step = [&] {
    if (++depth < 5) queue.post(step);
  };
  queue.post(step);
  queue.waitUntilIdleForTesting();
  EXPECT_EQ(depth, 5);
}

TEST(WorkerPoolTest, DestructorRunsTasksStillQueued) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    SerialQueue queue("test.serial", Priority::kUserInitiated);
    // The blocker keeps the rest queued until the moment the queue goes away.
    queue.post([released] { released.wait(); });
    for (int i = 0; i < 500; ++i) queue.post([&] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 500);
}

TEST(OperationQueueTest, RunsAtMostFourAtOnceAndStartsTheFifthWhenOneFinishes) {
  constexpr int kLimit = 4;
  OperationQueue queue("test.operations", kLimit, Priority::kUserInitiated);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  int running = 0;
  int mostRunning = 0;
  int started = 0;
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i <= kLimit; ++i) gates.push_back(std::make_unique<Gate>());

  for (int i = 0; i <= kLimit; ++i) {
    queue.addOperation([&, i] {
      {
        std::lock_guard lock(mutex);
        events.push_back("start " + std::to_string(i));
        ++started;
        mostRunning = std::max(mostRunning, ++running);
      }
      changed.notify_all();
      gates[i]->wait();
      {
        std::lock_guard lock(mutex);
        events.push_back("finish " + std::to_string(i));
        --running;
      }
      changed.notify_all();
    });
  }

  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started >= kLimit; });
  }
  // The first four are held at their gates; letting one go must make room for the fifth.
  gates[1]->open();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started == kLimit + 1; });
  }
  for (auto& gate : gates) gate->open();
  queue.waitUntilIdleForTesting();

  EXPECT_EQ(mostRunning, kLimit);
  ASSERT_EQ(events.size(), 2u * (kLimit + 1));
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_LT(at("finish 1"), at("start 4"));
  for (int i = 0; i < kLimit; ++i) {
    EXPECT_LT(at("start " + std::to_string(i)), at("finish 1")) << "job " << i;
  }
}

class WorkerPriorityTest : public ::testing::TestWithParam<Priority> {};

TEST_P(WorkerPriorityTest, WorkerThreadRunsAtTheNicenessOfItsPriority) {
  // Workers start from the niceness of the thread that creates them; the absolute figures
  // below only hold for a test run at normal priority.
  if (currentThreadNiceness() != 0) GTEST_SKIP() << "the test itself runs under nice";

  SerialQueue queue("test.priority", GetParam());
  int niceness = -100;
  int error = 0;
  queue.post([&] {
    niceness = currentThreadNiceness();
    error = errno;
  });
  queue.waitUntilIdleForTesting();

  EXPECT_EQ(error, 0);
  EXPECT_EQ(niceness, nicenessFor(GetParam()));
  EXPECT_EQ(currentThreadNiceness(), 0) << "the poster's priority must stay as it was";
}

INSTANTIATE_TEST_SUITE_P(Priorities, WorkerPriorityTest,
                         ::testing::Values(Priority::kUserInitiated, Priority::kUtility),
                         [](const ::testing::TestParamInfo<Priority>& info) {
                           return info.param == Priority::kUtility ? "Utility" : "UserInitiated";
                         });

TEST(PriorityTest, UtilityWorkRunsBelowUserInitiatedWork) {
  EXPECT_EQ(nicenessFor(Priority::kUserInitiated), 0);
  EXPECT_GT(nicenessFor(Priority::kUtility), nicenessFor(Priority::kUserInitiated));
}

}  // namespace
}  // namespace dd::dispatch
