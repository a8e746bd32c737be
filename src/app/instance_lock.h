// One program per container: the preferences store, the kept list and the catalog are written
// by one process at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dd::app {

// An exclusive flock on a small file that says who holds it. The kernel lets go of the lock
// however the process ends, so a crash never leaves a stale lock behind; the file itself stays.
class InstanceLock {
 public:
  // Takes the lock on `file` (its folder is created when missing) and writes this process's
  // number into it. Nothing when another process holds it: `holder` then says which one, as the
  // holder wrote it. Also nothing, with `holder` empty, when the file cannot be opened; the
  // caller may go on without a lock, since then nothing in the folder can be written either.
  static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& file,
                                               std::string& holder);

  // As acquire() on `folder`/`name`; when no file can be opened there (a read-only folder),
  // on a file in `runtimeFolder` (the user's $XDG_RUNTIME_DIR, a real folder of ours; skipped
  // when empty) named after `folder`'s path, so that every program on that folder meets there.
  // `fallback` says where the lock was taken when not in `folder`; it stays empty otherwise.
  // Nothing, with `holder` empty, when neither can hold it. Any thread.
  static std::unique_ptr<InstanceLock> acquireInFolder(const std::filesystem::path& folder,
                                                       const std::string& name,
                                                       const std::filesystem::path& runtimeFolder,
                                                       std::string& holder,
                                                       std::filesystem::path& fallback);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Adds where this process can be reached (never a token) to what a second one is told.
  void describe(const std::string& address);

  // The process number that a holder's words (as acquire() hands them out) name; nothing when
  // they name none. Any thread.
  static std::optional<long> processOf(std::string_view holder);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  void write(const std::string& text);

  const int fd_;
};

}  // namespace dd::app
