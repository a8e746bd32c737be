// An application whose main thread is a task list the test runs, and whose link opening
// waits for the test to say the attempt is over.
#pragma once

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/application.h"

namespace dd::testing {

class FakeApplication final : public platform::Application {
 public:
  // --- scripting -------------------------------------------------------------------------
  void setSettingsURL(std::string url);
  // Schemes (lower case) that canOpenURL answers true for.
  void setOpenableSchemes(std::set<std::string> schemes);

  // --- the main thread ----------------------------------------------------------------------
  // Runs main-thread tasks, the ones they post included, until none is left. Returns how
  // many ran. Call from the test's thread, which then counts as the main thread.
  std::size_t runMainThreadTasks();
  std::size_t pendingMainThreadTasks() const;
  bool onMainThread() const;

  // --- opening ------------------------------------------------------------------------------
  std::vector<std::string> openedURLs() const;
  std::size_t pendingOpens() const;
  // Reports the end of the oldest open attempt.
  void finishNextOpen(bool success);
  std::vector<std::string> canOpenQueries() const;
  // Calls made off the main thread to methods that require it.
  std::size_t mainThreadViolations() const;

  // --- platform::Application -------------------------------------------------------------
  void runOnMainThread(std::function<void()> task) override;
  void openURL(const std::string& url, OpenCompletion completion) override;
  bool canOpenURL(const std::string& url) override;
  std::string openSettingsURLString() const override;

 private:
  void checkMainThread() REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::deque<std::function<void()>> mainTasks_ GUARDED_BY(mutex_);
  bool runningMainTasks_ GUARDED_BY(mutex_) = false;
  std::string settingsURL_ GUARDED_BY(mutex_);
  std::set<std::string> openableSchemes_ GUARDED_BY(mutex_);
  std::vector<std::string> opened_ GUARDED_BY(mutex_);
  std::deque<OpenCompletion> pendingOpens_ GUARDED_BY(mutex_);
  std::vector<std::string> canOpenQueries_ GUARDED_BY(mutex_);
  std::size_t violations_ GUARDED_BY(mutex_) = 0;
};

}  // namespace dd::testing
