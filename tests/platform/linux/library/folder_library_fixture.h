// A temporary folder library for the tests: a root to fill with generated media, a catalog
// and a home trash under a temporary XDG_DATA_HOME, and a terminal whose answers the test
// scripts.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "platform/linux/library/folder_photo_library.h"

namespace dd::platform::linux_desktop::testing {

// Keeps the process's time zone at `zone` for a scope: dates without an offset (EXIF times,
// dates in file names) are local times.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : tz_("TZ", zone) {}

 private:
  dd::testing::ScopedEnv tz_;
};

// A file-size limit of 0 fails every write that would give a file a byte more, as a full disk
// does, also for root.
class FullDisk {
 public:
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

class ScriptedTerminal final : public TerminalPrompt {
 public:
  // Out of answers, ask() reads as the end of input; with `waits`, it waits for more
  // answers or for its question to be withdrawn, as a person who has not typed yet.
  explicit ScriptedTerminal(bool interactive, std::vector<std::string> answers = {},
                            bool waits = false)
      : interactive_(interactive), waits_(waits), answers_(answers.begin(), answers.end()) {}

  bool interactive() const override { return interactive_; }
  std::optional<std::string> ask(const std::string& question, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    questions_.push_back(question);
    asked_.notify_all();
    if (waits_) changed_.wait(lock, stop, [this] { return !answers_.empty(); });
    if (answers_.empty() || stop.stop_requested()) {
      if (stop.stop_requested()) ++withdrawn_;
      return std::nullopt;
    }
    std::string answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void addAnswers(const std::vector<std::string>& answers) {
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
    changed_.notify_all();
  }
  std::vector<std::string> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  // Blocks until `count` questions have been asked.
  void waitForQuestions(std::size_t count) {
    std::unique_lock lock(mutex_);
    asked_.wait(lock, [&] { return questions_.size() >= count; });
  }
  int withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }

 private:
  const bool interactive_;
  const bool waits_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::condition_variable_any asked_;
  std::deque<std::string> answers_;
  std::vector<std::string> questions_;
  int withdrawn_ = 0;
};

// What a callback of the library was called with, and on which thread.
template <typename T>
struct Captured {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  std::optional<T> value;
  std::thread::id thread;

  void operator()(T answer) {
    std::lock_guard lock(mutex);
    ++calls;
    value = std::move(answer);
    thread = std::this_thread::get_id();
    called.notify_all();
  }
  // Blocks until the callback has run at least once.
  void waitForCall() {
    std::unique_lock lock(mutex);
    called.wait(lock, [this] { return calls > 0; });
  }
};

class FolderLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens (or reopens) the library on root(); `access` defaults to granted. Returns once its
  // first indexing has ended.
  FolderPhotoLibrary& open(FolderPhotoLibraryOptions options = {});
  // The same, returning while the first indexing may still run.
  FolderPhotoLibrary& openIndexing(FolderPhotoLibraryOptions options = {});
  FolderPhotoLibraryOptions defaults() const;
  void close() { library_.reset(); }

  std::filesystem::path root() const { return base_ / "Photos"; }
  std::filesystem::path dataHome() const { return base_ / "data"; }
  std::filesystem::path catalogFile() const { return base_ / "catalog" / "catalog.sqlite3"; }

  // All assets, creation-date order, by their file names (the test fixtures' names are unique).
  std::map<std::string, Asset> assetsByName();
  std::vector<std::string> namesOf(const AssetFetchResult& result);
  std::string nameOf(const Asset& asset);
  Asset assetNamed(const std::string& name);

  // Runs a change to its end; its (success, error).
  std::pair<bool, std::string> change(const PhotoLibrary::ChangeBody& body);

  std::optional<dd::testing::TempFolder> temp_;
  std::filesystem::path base_;
  std::unique_ptr<FolderPhotoLibrary> library_;
  std::optional<dd::testing::ScopedEnv> dataHomeEnv_;
};

bool writeBytes(const std::filesystem::path& file, const std::string& bytes);
std::string readBytes(const std::filesystem::path& file);

}  // namespace dd::platform::linux_desktop::testing
