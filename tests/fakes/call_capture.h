// Captures the answers of plugin calls made by a test.
#pragma once

#include <optional>
#include <string>

#include "base/mutex.h"
#include "bridge/plugin_call.h"

namespace dd::testing {

// One call and what it was answered with. Thread-safe: answers may come from any thread.
class CallCapture {
 public:
  explicit CallCapture(bridge::Json options = bridge::Json::object(), std::string method = "test");

  const bridge::CallPtr& call() const { return call_; }

  int answerCount() const;
  bool answered() const { return answerCount() > 0; }
  // The result map of the first answer; fails the test when it had no data or there was none.
  bridge::Json result() const;
  // True when the first answer was a resolution without data.
  bool resolvedWithoutData() const;
  // Blocks until the call is answered (not a sleep: woken by the answer).
  void waitForAnswer() const;

 private:
  mutable base::Mutex mutex_;
  mutable base::CondVar answeredSignal_;
  int answers_ GUARDED_BY(mutex_) = 0;
  std::optional<bridge::Json> first_ GUARDED_BY(mutex_);
  // Made by the constructor, before any answer can come; never replaced.
  bridge::CallPtr call_;
};

}  // namespace dd::testing
