/*
 * Checks the process-wide stop signal through the std::stop_token objects it hands out. A raise
 * reaches tokens taken before or after it, while a reset starts a new state and leaves old tokens
 * raised.
 */
#include "dispatch/process_stop.h"

#include <gtest/gtest.h>

#include <thread>

namespace dd::dispatch {
namespace {

// The signal outlives a single test, so resetting on both sides keeps one test's raise out of the
// next.
class ProcessStopTest : public ::testing::Test {
 protected:
  ProcessStopTest() { resetProcessStopForTesting(); }
  ~ProcessStopTest() override { resetProcessStopForTesting(); }
};

TEST_F(ProcessStopTest, ARaiseReachesEveryTokenAndRunsTheCallbacksOnTheRaisingThread) {
  const std::stop_token before = processStopToken();
  EXPECT_FALSE(before.stop_requested());
  std::thread::id ranOn;
  int runs = 0;
  std::stop_callback callback(before, [&] {
    ranOn = std::this_thread::get_id();
    ++runs;
  });
  std::thread raiser([] { requestProcessStop(); });
  // Taken before join(), after which get_id() would return the empty id.
  const std::thread::id raiserId = raiser.get_id();
  // The join also makes the raiser's plain writes to ranOn and runs visible here.
  raiser.join();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, raiserId);
  // Taken after the raise, before any reset: raised already, and a callback runs at once.
  const std::stop_token after = processStopToken();
  EXPECT_TRUE(after.stop_requested());
  bool late = false;
  std::stop_callback lateCallback(after, [&] { late = true; });
  EXPECT_TRUE(late);
  requestProcessStop();
  EXPECT_EQ(runs, 1) << "a second raise runs nothing again";
}

TEST_F(ProcessStopTest, AResetGivesFreshTokensAndLeavesOldOnesRaised) {
  const std::stop_token old = processStopToken();
  requestProcessStop();
  resetProcessStopForTesting();
  const std::stop_token fresh = processStopToken();
  EXPECT_TRUE(old.stop_requested());
  EXPECT_FALSE(fresh.stop_requested());
  requestProcessStop();
  EXPECT_TRUE(fresh.stop_requested());
}

}  // namespace
}  // namespace dd::dispatch
