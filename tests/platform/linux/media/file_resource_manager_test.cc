/*
 * Runs real copies through FileResourceManager and checks the bytes, the answer and what is left
 * on disk. The fixture keeps a map from asset ids to files and gives the manager a lookup into it.
 * Its `write` queues one copy, waits until the manager is idle and returns what the completion
 * saw. Tests register their files before they queue a copy. The last test queues copies without
 * waiting and relies on the manager's destructor to finish them.
 */
#include "platform/linux/media/file_resource_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "fakes/temp_folder.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes on every run, so a failure repeats.
std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(20);
  std::string bytes(size, '\0');
  // Only whole words are written, so memcpy stays inside the string. Up to seven bytes at the end
  // remain zero: for a size of 20 MiB + 3 the last three.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so tests that care about the difference check for
// existence too.
std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Completed {
  int calls = 0;
  std::optional<std::string> error;
  // Where the completion ran: on another thread than the caller, it cannot have run inside
  // writeData.
  std::thread::id thread;
};

class FileResourceManagerTest : public ::testing::Test {
 protected:
  // The file need not exist: the "deleted" case registers a path that was never written.
  void addAsset(const std::string& id, const fs::path& file) {
    base::MutexLock lock(mutex_);
    assets_[id] = file;
  }

  // The lookup captures the fixture, so a manager must not outlive it. It takes the mutex because
  // the manager may call it from a thread of its own.
  std::unique_ptr<FileResourceManager> makeManager() {
    return std::make_unique<FileResourceManager>(
        [this](const std::string& id) -> std::optional<LocatedAsset> {
          base::MutexLock lock(mutex_);
          const auto found = assets_.find(id);
          if (found == assets_.end()) return std::nullopt;
          return LocatedAsset{found->second, media_type::kVideo};
        });
  }

  // Writes and waits for the copy to finish; the answer as the completion saw it.
  Completed write(FileResourceManager& manager, const std::string& id, const fs::path& target) {
    AssetResource resource;
    resource.assetLocalIdentifier = id;
    resource.type = resource_type::kVideo;
    auto completed = std::make_shared<Completed>();
    std::mutex mutex;
    manager.writeData(resource, target, {}, [&, completed](std::optional<std::string> e) {
      std::lock_guard lock(mutex);
      ++completed->calls;
      completed->error = std::move(e);
      completed->thread = std::this_thread::get_id();
    });
    // The completion refers to the local mutex, so it has to be finished before this function
    // returns.
    manager.waitUntilIdleForTesting();
    std::lock_guard lock(mutex);
    return *completed;
  }

  const dd::testing::TempFolder temp_{"resources"};
  // Initialised from `temp_`, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
  base::Mutex mutex_;
  std::map<std::string, fs::path> assets_ GUARDED_BY(mutex_);
};

TEST_F(FileResourceManagerTest, CopiesEveryByteLater) {
  const std::string bytes = randomBytes(20 * 1024 * 1024 + 3);
  writeBytes(dir_ / "film.mov", bytes);
  addAsset("film", dir_ / "film.mov");
  const auto manager = makeManager();

  const Completed completed = write(*manager, "film", dir_ / "copy.mov");
  EXPECT_EQ(completed.calls, 1);
  EXPECT_FALSE(completed.error) << *completed.error;
  // A completion that never ran would leave a default id, which also differs from this thread's.
  // The call count above rules that out.
  EXPECT_NE(completed.thread, std::this_thread::get_id());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MiB of bytes.
  EXPECT_TRUE(readBytes(dir_ / "copy.mov") == bytes);
}

TEST_F(FileResourceManagerTest, CopiesEmptyFile) {
  writeBytes(dir_ / "empty.jpg", "");
  addAsset("empty", dir_ / "empty.jpg");
  const Completed completed = write(*makeManager(), "empty", dir_ / "copy.jpg");
  EXPECT_FALSE(completed.error) << *completed.error;
  EXPECT_TRUE(fs::exists(dir_ / "copy.jpg"));
  EXPECT_EQ(fs::file_size(dir_ / "copy.jpg"), 0u);
}

// A source in /dev/shm sits on another file system than the temporary folder (normally),
// where copy_file_range gives up and the plain copy takes over.
TEST_F(FileResourceManagerTest, CopiesAcrossFileSystems) {
  // Declared outside the try block because the folder holds the source and must last until the
  // copy is done.
  std::unique_ptr<dd::testing::TempFolder> shmFolder;
  try {
    shmFolder = std::make_unique<dd::testing::TempFolder>("resources", "/dev/shm");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no /dev/shm";
  }
  const fs::path shm = shmFolder->path();
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(shm.c_str(), &a), 0);
  ASSERT_EQ(stat(dir_.c_str(), &b), 0);
  // On a shared file system the copy would succeed without ever crossing from one to another, so
  // the test would prove nothing.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm shares the temporary folder's file system";
  const std::string bytes = randomBytes(3 * 1024 * 1024 + 11);
  writeBytes(shm / "photo.heic", bytes);
  addAsset("photo", shm / "photo.heic");

  const Completed completed = write(*makeManager(), "photo", dir_ / "copy.heic");
  EXPECT_FALSE(completed.error) << *completed.error;
  EXPECT_TRUE(readBytes(dir_ / "copy.heic") == bytes);
}

TEST_F(FileResourceManagerTest, FailureLeavesNoFile) {
  writeBytes(dir_ / "photo.jpg", "jpeg bytes");
  addAsset("photo", dir_ / "photo.jpg");
  addAsset("deleted", dir_ / "deleted.jpg");
  fs::create_directory(dir_ / "album");
  addAsset("folder", dir_ / "album");
  const struct {
    const char* name;
    const char* id;
    fs::path target;
  } cases[] = {
      {"unknown id", "nobody", dir_ / "a.jpg"},
      {"source deleted", "deleted", dir_ / "b.jpg"},
      {"source is a folder", "folder", dir_ / "c.jpg"},
      {"no destination folder", "photo", dir_ / "missing" / "d.jpg"},
  };
  // One manager serves all the cases, so a failed copy must not keep the next one from being
  // answered.
  const auto manager = makeManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Completed completed = write(*manager, c.id, c.target);
    EXPECT_EQ(completed.calls, 1);
    EXPECT_TRUE(completed.error);
    EXPECT_NE(completed.thread, std::this_thread::get_id());
    EXPECT_FALSE(fs::exists(c.target));
  }
}

TEST_F(FileResourceManagerTest, NeverReplacesExistingFile) {
  writeBytes(dir_ / "photo.jpg", "new bytes");
  addAsset("photo", dir_ / "photo.jpg");
  writeBytes(dir_ / "export.jpg", "someone else's file");

  const Completed completed = write(*makeManager(), "photo", dir_ / "export.jpg");
  EXPECT_TRUE(completed.error);
  // The error alone is not enough: the old content must survive as well, which rules out
  // truncating the target before failing.
  EXPECT_EQ(readBytes(dir_ / "export.jpg"), "someone else's file");
}

// Stops writes past `bytes` in this process, as a full disk would, for the life of the object.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    // The limit goes first: restoring the handler earlier would leave a moment in which a long
    // write could end the process.
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previousHandler_;
};

TEST_F(FileResourceManagerTest, FailureMidwayRemovesPartialFile) {
  // Written before the limit is set, since the limit holds for the whole process and would cut
  // this 4 MiB source at 1 MiB too.
  writeBytes(dir_ / "film.mov", randomBytes(4 * 1024 * 1024));
  addAsset("film", dir_ / "film.mov");
  const auto manager = makeManager();
  Completed completed;
  {
    ScopedFileSizeLimit limit(1024 * 1024);
    completed = write(*manager, "film", dir_ / "copy.mov");
  }
  EXPECT_EQ(completed.calls, 1);
  EXPECT_TRUE(completed.error);
  EXPECT_FALSE(fs::exists(dir_ / "copy.mov"));
}

TEST_F(FileResourceManagerTest, DestructionFinishesQueuedCopies) {
  const std::string bytes = randomBytes(1024 * 1024);
  writeBytes(dir_ / "film.mov", bytes);
  addAsset("film", dir_ / "film.mov");
  // Completions run off this thread, hence the atomic. It is declared outside the block so that it
  // outlives the manager, whose destructor may still be running them.
  std::atomic<int> succeeded{0};
  {
    const auto manager = makeManager();
    AssetResource resource;
    resource.assetLocalIdentifier = "film";
    for (int i = 0; i < 5; ++i) {
      manager->writeData(resource, dir_ / ("copy" + std::to_string(i)), {},
                         [&](std::optional<std::string> error) {
                           if (!error) ++succeeded;
                         });
    }
  }
  // Nothing waited for the copies, so a count of five means that destroying the manager ran
  // whatever was still queued.
  EXPECT_EQ(succeeded.load(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(readBytes(dir_ / ("copy" + std::to_string(i))) == bytes);
}

}  // namespace
}  // namespace dd::platform::linux_desktop
