#include "platform/linux/library/folder_watcher.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// statfs f_type values (linux/magic.h and the file systems' own headers).
constexpr long kUnreporting[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFE534D42,  // SMB2
    0xFF534D42,  // CIFS
    0x65735546,  // FUSE (sshfs, rclone, gvfs, ntfs-3g...)
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x01021997,  // 9P (v9fs, WSL's Windows drives)
    0x73757245,  // Coda
    0x47504653,  // GPFS
    0x0BD00BD0,  // Lustre
    0x19830326,  // FhGFS / BeeGFS
    0x013111A8,  // IBRIX
    0x564C,      // NCP
};

}  // namespace

bool fileSystemReportsChanges(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return true;  // nothing known: try inotify
  for (const long type : kUnreporting) {
    if (static_cast<long>(static_cast<std::uint32_t>(info.f_type)) == type) return false;
  }
  return true;
}

std::unique_ptr<FolderWatcher> FolderWatcher::create(fs::path root, WatchTrouble& trouble) {
  trouble = WatchTrouble::kNone;
  if (!fileSystemReportsChanges(root)) {
    trouble = WatchTrouble::kUnreportingFileSystem;
    return nullptr;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0 || wakeFd < 0) {
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
    trouble = WatchTrouble::kNoInotify;
    return nullptr;
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(root), fd, wakeFd));
}

FolderWatcher::FolderWatcher(fs::path root, int fd, int wakeFd)
    : root_(std::move(root)), fd_(fd), wakeFd_(wakeFd) {}

FolderWatcher::~FolderWatcher() {
  ::close(fd_);
  ::close(wakeFd_);
}

void FolderWatcher::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void FolderWatcher::acknowledgeWake() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
}

void FolderWatcher::beginRewatch() { met_.clear(); }

bool FolderWatcher::watch(const std::string& relativeFolder) {
  const fs::path path = relativeFolder.empty() ? root_ : root_ / relativeFolder;
  // The root may be a link to the library, as the walk follows it; the walk never follows a
  // link below it.
  const std::uint32_t mask = relativeFolder.empty() ? kMask & ~IN_DONT_FOLLOW : kMask;
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0) return errno != ENOSPC;
  // The same folder watched again keeps its descriptor; a renamed one gets its new path here.
  folders_[wd] = relativeFolder;
  met_.insert(wd);
  return true;
}

void FolderWatcher::endRewatch() {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (met_.count(it->first) == 0) {
      ::inotify_rm_watch(fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  met_.clear();
}

bool FolderWatcher::hasQueuedEvents() const {
  int queued = 0;
  return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
}

void FolderWatcher::drain(PendingChanges& into) {
  std::unordered_set<std::uint32_t> unpairedMoves;
  while (readOnce(into, unpairedMoves)) {
  }
  // A rename queues its two halves in one call, so a half without its pair was read while the
  // rename ran: one more read finds the other half. A move out of the library stays unpaired,
  // and the folder it left is looked at again anyway.
  if (!unpairedMoves.empty()) readOnce(into, unpairedMoves);
}

bool FolderWatcher::readOnce(PendingChanges& into,
                             std::unordered_set<std::uint32_t>& unpairedMoves) {
  alignas(inotify_event) char buffer[64 * 1024];
  const ssize_t got = ::read(fd_, buffer, sizeof buffer);
  if (got <= 0) return false;
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if ((event->mask & IN_Q_OVERFLOW) != 0) {
      overflowed_ = true;
      into.wholeTree = true;
      continue;
    }
    if ((event->mask & IN_IGNORED) != 0) {
      folders_.erase(event->wd);
      continue;
    }
    const auto folder = folders_.find(event->wd);
    // A folder we stopped watching: its last events say nothing any more.
    if (folder == folders_.end()) continue;
    if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      into.wholeTree = true;
      continue;
    }
    if ((event->mask & IN_MOVED_FROM) != 0) unpairedMoves.insert(event->cookie);
    if ((event->mask & IN_MOVED_TO) != 0) unpairedMoves.erase(event->cookie);
    const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
    // Events about the watched folder itself (its permissions), or about folders in it: the
    // tree is walked again, which also watches what is new and forgets what is gone.
    if (name.empty() || (event->mask & IN_ISDIR) != 0) {
      if (name.empty() || name.front() != '.') into.wholeTree = true;
      continue;
    }
    // Hidden files are no assets; a hidden temporary renamed to its final name arrives as a
    // move of the final name.
    if (name.front() == '.') continue;
    into.folders.insert(folder->second);
    if ((event->mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB)) != 0) {
      into.removalFolders.insert(folder->second);
    }
  }
  return true;
}

}  // namespace dd::platform::linux_desktop
