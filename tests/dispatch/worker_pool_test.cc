#include "dispatch/worker_pool.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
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

// Counts arrivals; a test waits until a number of tasks have reached a point.
class Arrivals {
 public:
  void arrive() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void waitFor(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Capabilities belong to a thread, and a thread inherits its creator's: a privileged test run
// (root in a container) could lower any thread's niceness and hide a worker started at its
// poster's. Drops that privilege for the calling thread only.
void dropNicenessPrivilegeOfThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  const unsigned bit = 1u << (CAP_SYS_NICE % 32);
  data[CAP_SYS_NICE / 32].effective &= ~bit;
  data[CAP_SYS_NICE / 32].permitted &= ~bit;
  syscall(SYS_capset, &header, data);
}

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Long enough that no thread retires within a test.
constexpr std::chrono::milliseconds kNeverIdle = std::chrono::hours(24);

// The guarantees of a queue must hold whether its threads stay or leave as soon as the
// queue is empty, so that a task also meets a thread that is starting or retiring.
struct IdleCase {
  const char* name;
  std::chrono::milliseconds timeout;
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
const IdleCase kIdleCases[] = {{"ThreadsStay", kNeverIdle},
                               {"ThreadsRetireAtOnce", std::chrono::milliseconds(0)}};

class QueueGuaranteeTest : public ::testing::TestWithParam<IdleCase> {
 protected:
  std::chrono::milliseconds idle() const { return GetParam().timeout; }
};

TEST_P(QueueGuaranteeTest, SerialRunsTasksOneAtATimeInPostingOrder) {
  SerialQueue queue("test.serial", Priority::kUserInitiated, idle());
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

TEST_P(QueueGuaranteeTest, SerialPostFromOutsideRunsTheTaskOnTheQueueThread) {
  SerialQueue queue("test.serial", Priority::kUserInitiated, idle());
  std::thread::id ranOn;
  queue.post([&] { ranOn = std::this_thread::get_id(); });
  queue.waitUntilIdleForTesting();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_P(QueueGuaranteeTest, SerialPostFromInsideTheQueueRunsTheTaskAfterTheCurrentOne) {
  SerialQueue queue("test.serial", Priority::kUserInitiated, idle());
  std::vector<std::string> events;  // touched only by the queue's thread until idle
  queue.post([&] {
    events.push_back("outer begins");
    queue.post([&] { events.push_back("inner"); });
    events.push_back("outer ends");
  });
  queue.waitUntilIdleForTesting();
  EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST_P(QueueGuaranteeTest, SerialIsCurrentOnlyInsideItsOwnTasks) {
  SerialQueue queue("test.serial", Priority::kUserInitiated, idle());
  SerialQueue other("test.other", Priority::kUserInitiated, idle());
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

TEST_P(QueueGuaranteeTest, SerialWaitUntilIdleCoversTasksPostedByTasks) {
  SerialQueue queue("test.serial", Priority::kUserInitiated, idle());
  queue.waitUntilIdleForTesting();  // nothing posted yet: must not wait for a first task

  int depth = 0;
  std::function<void()> step = [&] {
    if (++depth < 5) queue.post(step);
  };
  queue.post(step);
  queue.waitUntilIdleForTesting();
  EXPECT_EQ(depth, 5);
}

TEST_P(QueueGuaranteeTest, DestructorRunsTasksStillQueued) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    SerialQueue queue("test.serial", Priority::kUserInitiated, idle());
    // The blocker keeps the rest queued until the moment the queue goes away.
    queue.post([released] { released.wait(); });
    for (int i = 0; i < 500; ++i) queue.post([&] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 500);
}

TEST_P(QueueGuaranteeTest, OperationQueueRunsAtMostFourAtOnceAndStartsTheFifthWhenOneFinishes) {
  constexpr int kLimit = 4;
  OperationQueue queue("test.operations", kLimit, Priority::kUserInitiated, idle());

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

INSTANTIATE_TEST_SUITE_P(IdleTimeouts, QueueGuaranteeTest, ::testing::ValuesIn(kIdleCases),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(WorkerPoolThreadsTest, StartsAThreadOnlyForATaskThatFindsNoneFreeAndNoMoreThanTheMost) {
  constexpr int kLimit = 4;
  OperationQueue queue("test.operations", kLimit, Priority::kUserInitiated, kNeverIdle);
  EXPECT_EQ(queue.threadCountForTesting(), 0u) << "no thread before the first task";

  // One after another, each task finds the thread the last one left waiting.
  for (int i = 0; i < 10; ++i) {
    queue.post([] {});
    queue.waitUntilIdleForTesting();
  }
  EXPECT_EQ(queue.threadCountForTesting(), 1u);

  Gate gate;
  Arrivals started;
  for (int i = 0; i < kLimit + 2; ++i) {
    queue.post([&] {
      started.arrive();
      gate.wait();
    });
  }
  started.waitFor(kLimit);
  EXPECT_EQ(queue.threadCountForTesting(), static_cast<std::size_t>(kLimit));
  gate.open();
  queue.waitUntilIdleForTesting();
  EXPECT_EQ(queue.threadCountForTesting(), static_cast<std::size_t>(kLimit))
      << "threads with work in the last idle time stay";
}

TEST(WorkerPoolThreadsTest, ATaskPostedAfterEveryThreadRetiredStartsOneLikeTheFirst) {
  if (currentThreadNiceness() != 0) GTEST_SKIP() << "the test itself runs under nice";
  OperationQueue queue("org.dedodurur.test.retiring", 2, Priority::kUtility,
                       std::chrono::milliseconds(0));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::thread::id ranOn;
    std::string name;
    int niceness = -100;
    bool current = false;
    queue.post([&] {
      ranOn = std::this_thread::get_id();
      name = currentThreadName();
      niceness = currentThreadNiceness();
      current = queue.isCurrent();
    });
    queue.waitUntilIdleForTesting();
    EXPECT_EQ(queue.threadCountForTesting(), 0u) << "an empty queue keeps no thread";
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(name, "r.test.retiring");
    EXPECT_EQ(niceness, nicenessFor(Priority::kUtility));
    EXPECT_TRUE(current);
  }
}

TEST(WorkerPoolThreadsTest, PostersRacingARetiringThreadStrandNoTaskAndKeepTheQueueSerial) {
  // With no idle time the thread leaves whenever the queue runs dry for a moment, so the
  // posters keep meeting it on its way out.
  SerialQueue queue("test.serial", Priority::kUserInitiated, std::chrono::milliseconds(0));
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 500;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<std::size_t> mostThreads{0};
  {
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kTasksEach; ++i) {
          queue.post([&, p, i] {
            if (++inFlight > 1) overlapped = true;
            const std::size_t threads = queue.threadCountForTesting();
            if (threads > mostThreads) mostThreads = threads;
            {
              std::lock_guard lock(mutex);
              seen[p].push_back(i);
            }
            --inFlight;
          });
        }
      });
    }
    for (auto& poster : posters) poster.join();
  }
  queue.waitUntilIdleForTesting();

  std::vector<int> expected(kTasksEach);
  for (int i = 0; i < kTasksEach; ++i) expected[i] = i;
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(seen[p], expected) << "poster " << p;
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(mostThreads.load(), 1u);
}

// A queue's threads run at its priority whichever thread's post started them.
struct NicenessCase {
  const char* name;
  Priority queue;
  Priority poster;
};

void PrintTo(const NicenessCase& c, std::ostream* os) { *os << c.name; }

class WorkerPriorityTest : public ::testing::TestWithParam<NicenessCase> {};

TEST_P(WorkerPriorityTest, WorkerThreadRunsAtTheNicenessOfItsPriority) {
  // Workers start from the niceness of the thread that creates them; the absolute figures
  // below only hold for a test run at normal priority.
  if (currentThreadNiceness() != 0) GTEST_SKIP() << "the test itself runs under nice";

  SerialQueue queue("test.priority", GetParam().queue);
  int niceness = -100;
  int error = 0;
  int posterNiceness = -100;
  Thread poster("test.poster", GetParam().poster, [&] {
    posterNiceness = currentThreadNiceness();
    dropNicenessPrivilegeOfThisThread();
    queue.post([&] {
      niceness = currentThreadNiceness();
      error = errno;
    });
  });
  poster.join();
  queue.waitUntilIdleForTesting();

  EXPECT_EQ(posterNiceness, nicenessFor(GetParam().poster));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(niceness, nicenessFor(GetParam().queue));
  EXPECT_EQ(currentThreadNiceness(), 0) << "the test's priority must stay as it was";
}

const NicenessCase kNicenessCases[] = {
    {"UserInitiatedFromUserInitiated", Priority::kUserInitiated, Priority::kUserInitiated},
    {"UtilityFromUserInitiated", Priority::kUtility, Priority::kUserInitiated},
    {"UserInitiatedFromBackground", Priority::kUserInitiated, Priority::kBackground},
    {"UtilityFromBackground", Priority::kUtility, Priority::kBackground},
    {"BackgroundFromUtility", Priority::kBackground, Priority::kUtility},
};

INSTANTIATE_TEST_SUITE_P(Priorities, WorkerPriorityTest, ::testing::ValuesIn(kNicenessCases),
                         [](const ::testing::TestParamInfo<NicenessCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(WorkerPoolThreadsTest, DestroyingTheQueueRunsATaskWhoseThreadANicerPosterAskedFor) {
  // The post leaves the start to the timer thread; the destructor may come before or after
  // it, and either way the task runs first.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    bool ran = false;
    {
      SerialQueue queue("test.priority", Priority::kUserInitiated, kNeverIdle);
      Thread poster("test.poster", Priority::kBackground,
                    [&] { queue.post([&] { ran = queue.isCurrent(); }); });
      poster.join();
    }
    EXPECT_TRUE(ran);
  }
}

TEST(PriorityTest, UtilityWorkRunsBelowUserInitiatedWork) {
  EXPECT_EQ(nicenessFor(Priority::kUserInitiated), 0);
  EXPECT_GT(nicenessFor(Priority::kUtility), nicenessFor(Priority::kUserInitiated));
}

}  // namespace
}  // namespace dd::dispatch
