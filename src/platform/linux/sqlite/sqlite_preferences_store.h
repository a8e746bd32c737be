// The preferences store on a Linux desktop: one SQLite file, written in WAL mode with full
// syncs, so that a write that returned true survives a crash of the program or of the machine.
//
// A file that SQLite reports as damaged (not a database, corrupt, or of our version with a
// table it cannot use) is never deleted: it is renamed to "<name>.damaged-<UTC time>" (with
// its -wal, -shm and -journal side files renamed alongside), one line on standard error says
// so, and a fresh store starts at the original path. Any other failure to open (a folder that
// cannot be created or written, a file written by a newer version, a lock held past the busy
// timeout) leaves the file as it is: open() then still returns a store, an unavailable one,
// whose writes try to open the file again and return false while that fails. Its reads give
// what the file holds when it can at least be opened for reading (a read-only folder or
// volume), else nothing (0 for numbers). open() never returns nullptr.
//
// The file is held with SQLite's exclusive locking mode, which keeps the WAL index in the heap
// instead of a memory-mapped -shm file: a mapped file that stops being writable (an immutable
// flag, a full or vanished volume) kills the process with SIGBUS on the next write, where a
// failed write() only fails the call. Only one program uses the file at a time anyway.
#pragma once

#include <filesystem>
#include <memory>

#include "base/mutex.h"
#include "platform/preferences_store.h"

namespace dd::platform::linux_desktop {

class SqlitePreferencesStore final : public PreferencesStore {
 public:
  // The app keeps its file at LinuxEnvironment::preferencesDirectory() / "preferences.sqlite3".
  // The parent folders are created when missing.
  static std::unique_ptr<SqlitePreferencesStore> open(const std::filesystem::path& file);

  ~SqlitePreferencesStore() override;

  // False when the file could not be opened for writing: writes then fail.
  bool available() const;
  // False when the file could not be opened even for reading: reads then give nothing.
  bool readable() const override;

  std::optional<std::vector<std::string>> stringArray(std::string_view key) const override;
  std::optional<std::string> data(std::string_view key) const override;
  std::int64_t integer(std::string_view key) const override;
  double doubleValue(std::string_view key) const override;

  bool setStringArray(std::string_view key, const std::vector<std::string>& value) override;
  bool setData(std::string_view key, std::string_view bytes) override;
  bool setInteger(std::string_view key, std::int64_t value) override;
  bool setDouble(std::string_view key, double value) override;
  bool setNumbers(const std::vector<NumberEntry>& entries) override;

 private:
  struct Connection;

  SqlitePreferencesStore(std::filesystem::path file, std::unique_ptr<Connection> connection);

  // Opens the file for writing when it could not be before; true when it is open so. Takes a
  // connection that only reads when nothing better opens.
  bool connected() REQUIRES(mutex_);

  const std::filesystem::path file_;
  // One connection for every thread: SQLite connections must not be used concurrently, and
  // the writes are few enough that serializing them costs nothing.
  mutable base::Mutex mutex_;
  // Mutable: readable() opens a file for reading that could not be read before.
  mutable std::unique_ptr<Connection> connection_ GUARDED_BY(mutex_);
};

}  // namespace dd::platform::linux_desktop
