/*
 * Stands in for an application by queueing what callers hand it and acting only when the test
 * asks. Tasks posted with runOnMainThread wait until runMainThreadTasks drains them, and a flag
 * raised during that drain is what counts as being on the main thread. Links passed to openURL are
 * logged and their completions held until finishNextOpen. All state sits behind one mutex, which
 * is released before a task or completion is called.
 */
#include "fakes/fake_application.h"

#include <algorithm>
#include <cctype>

namespace dd::testing {

void FakeApplication::setSettingsURL(std::string url) {
  base::MutexLock lock(mutex_);
  settingsURL_ = std::move(url);
}

void FakeApplication::setOpenableSchemes(std::set<std::string> schemes) {
  base::MutexLock lock(mutex_);
  openableSchemes_ = std::move(schemes);
}

std::size_t FakeApplication::runMainThreadTasks() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mutex_);
      if (mainTasks_.empty()) {
        runningMainTasks_ = false;
        return ran;
      }
      // Raised under the same lock as the pop, so the task finds onMainThread() true from its
      // first statement.
      runningMainTasks_ = true;
      task = std::move(mainTasks_.front());
      mainTasks_.pop_front();
    }
    // Runs unlocked because a task may post more tasks or open links, and those methods lock
    // mutex_ themselves.
    task();
    ++ran;
  }
}

std::size_t FakeApplication::pendingMainThreadTasks() const {
  base::MutexLock lock(mutex_);
  return mainTasks_.size();
}

bool FakeApplication::onMainThread() const {
  base::MutexLock lock(mutex_);
  return runningMainTasks_;
}

std::vector<std::string> FakeApplication::openedURLs() const {
  base::MutexLock lock(mutex_);
  return opened_;
}

std::size_t FakeApplication::pendingOpens() const {
  base::MutexLock lock(mutex_);
  return pendingOpens_.size();
}

void FakeApplication::finishNextOpen(bool success) {
  OpenCompletion completion;
  {
    base::MutexLock lock(mutex_);
    if (pendingOpens_.empty()) return;
    completion = std::move(pendingOpens_.front());
    pendingOpens_.pop_front();
  }
  completion(success);
}

std::vector<std::string> FakeApplication::canOpenQueries() const {
  base::MutexLock lock(mutex_);
  return canOpenQueries_;
}

std::size_t FakeApplication::mainThreadViolations() const {
  base::MutexLock lock(mutex_);
  return violations_;
}

void FakeApplication::runOnMainThread(std::function<void()> task) {
  base::MutexLock lock(mutex_);
  mainTasks_.push_back(std::move(task));
}

void FakeApplication::checkMainThread() {
  if (!runningMainTasks_) ++violations_;
}

void FakeApplication::openURL(const std::string& url, OpenCompletion completion) {
  base::MutexLock lock(mutex_);
  checkMainThread();
  opened_.push_back(url);
  pendingOpens_.push_back(std::move(completion));
}

bool FakeApplication::canOpenURL(const std::string& url) {
  base::MutexLock lock(mutex_);
  checkMainThread();
  canOpenQueries_.push_back(url);
  const auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return openableSchemes_.count(scheme) > 0;
}

std::string FakeApplication::openSettingsURLString() const {
  base::MutexLock lock(mutex_);
  return settingsURL_;
}

}  // namespace dd::testing
