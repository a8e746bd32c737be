/*
 * Records the answers to one plugin call under a mutex, keeping the first and only counting later
 * ones, so a test can wait on another thread's answer and then inspect it.
 */
#include "fakes/call_capture.h"

#include <gtest/gtest.h>

namespace dd::testing {

CallCapture::CallCapture(bridge::Json options, std::string method) {
  // The callback holds a bare `this`, so the capture must outlive any answer still to come.
  call_ = bridge::makeCall(std::move(method), std::move(options),
                           [this](std::optional<bridge::Json> result) {
                             base::MutexLock lock(mutex_);
                             if (answers_++ == 0) first_ = std::move(result);
                             answeredSignal_.notify_all();
                           });
}

int CallCapture::answerCount() const {
  base::MutexLock lock(mutex_);
  return answers_;
}

bridge::Json CallCapture::result() const {
  base::MutexLock lock(mutex_);
  EXPECT_EQ(answers_, 1) << "the call should have been answered exactly once";
  EXPECT_TRUE(first_.has_value()) << "the call was resolved without data";
  // EXPECT_EQ does not return, so a failed check still yields null JSON here.
  return first_.value_or(bridge::Json());
}

bool CallCapture::resolvedWithoutData() const {
  base::MutexLock lock(mutex_);
  return answers_ > 0 && !first_.has_value();
}

void CallCapture::waitForAnswer() const {
  base::MutexLock lock(mutex_);
  answeredSignal_.wait(lock, [this]() REQUIRES(mutex_) { return answers_ > 0; });
}

}  // namespace dd::testing
