// Which of the program's stores hold changes only in memory because their files refused them
// (a full disk, a read-only folder). A store keeps such changes for the run and writes them
// once it can; meanwhile the page says "Not saved yet", so that nobody closes the program
// believing their work is on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace dd::platform {

class SaveStatus {
 public:
  // True while the store holds unsaved changes. Called on any thread, so it must be cheap and
  // thread-safe, and must not keep the store alive (capture a weak or shared flag).
  using Probe = std::function<bool()>;

  SaveStatus() = default;
  SaveStatus(const SaveStatus&) = delete;
  SaveStatus& operator=(const SaveStatus&) = delete;

  // Adds a store under `name`. Any thread.
  void watch(std::string name, Probe unsaved) EXCLUDES(mutex_);
  // The names of the stores holding unsaved changes now, in the order they were watched. Any
  // thread.
  std::vector<std::string> unsaved() const EXCLUDES(mutex_);

 private:
  mutable base::Mutex mutex_;
  std::vector<std::pair<std::string, Probe>> stores_ GUARDED_BY(mutex_);
};

}  // namespace dd::platform
