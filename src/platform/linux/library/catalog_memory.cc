// The catalog on a full disk: a copy in memory carries the run, and goes to the file as soon as
// the file takes it. The catalog is an index of the folder, but it also holds what the person
// did (favourites, the access granted, the identifiers the page keeps in its bag): a write
// refused by the disk must neither be lost for the run nor make the library look unchanged.
#include <sqlite3.h>

#include <cstdio>

#include "platform/linux/library/catalog_internal.h"

namespace dd::platform::linux_desktop {
namespace {

constexpr auto kSaveInterval = std::chrono::seconds(30);

bool diskFull(int cause) {
  const int primary = cause & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

}  // namespace

bool Catalog::write(const std::function<bool()>& change) {
  base::MutexLock lock(mutex_);
  if (onDisk_ && std::chrono::steady_clock::now() >= nextSave_) saveFromMemory();
  sqlite::resetLastFailure();
  if (change()) return true;
  if (onDisk_ || !diskFull(sqlite::lastFailure()) || !moveToMemory()) return false;
  return change();
}

bool Catalog::moveToMemory() {
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(connection_->db.get(), "main", &size, 0);
  if (image == nullptr) return false;
  // Bytes 18 and 19 say the file is in WAL mode, which a database in memory cannot be.
  if (size > 19) image[18] = image[19] = 1;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(raw);
    sqlite3_free(image);
    return false;
  }
  auto memory = std::make_unique<Connection>();
  memory->db.reset(raw);
  // From here SQLite owns the image, and frees it even when it refuses it.
  if (sqlite3_deserialize(raw, "main", image, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
          SQLITE_OK ||
      !prepare(*memory)) {
    return false;
  }
  onDisk_ = std::make_unique<Connection>(std::move(*connection_));
  *connection_ = std::move(*memory);
  nextSave_ = std::chrono::steady_clock::now() + kSaveInterval;
  inMemory_ = true;
  std::fprintf(stderr,
               "dedodurur: the catalog cannot be written (the disk is full?); this run's changes "
               "are kept in memory and saved once the disk takes them\n");
  return true;
}

bool Catalog::saveFromMemory() {
  nextSave_ = std::chrono::steady_clock::now() + kSaveInterval;
  sqlite3_backup* backup =
      sqlite3_backup_init(onDisk_->db.get(), "main", connection_->db.get(), "main");
  if (backup == nullptr) return false;
  const int stepped = sqlite3_backup_step(backup, -1);
  const bool saved = sqlite3_backup_finish(backup) == SQLITE_OK && stepped == SQLITE_DONE;
  if (!saved) return false;
  // The copy goes as a whole, its statements before its database.
  auto memory = std::make_unique<Connection>(std::move(*connection_));
  *connection_ = std::move(*onDisk_);
  onDisk_.reset();
  memory.reset();
  inMemory_ = false;
  std::fprintf(stderr, "dedodurur: the catalog's changes are saved again\n");
  return true;
}

Catalog::~Catalog() {
  base::MutexLock lock(mutex_);
  if (onDisk_ && !saveFromMemory()) {
    std::fprintf(stderr,
                 "dedodurur: the catalog could not save this run's changes; the folder is read "
                 "again at the next start, favourites and access set in this run are lost\n");
  }
}

}  // namespace dd::platform::linux_desktop
