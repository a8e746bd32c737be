// Changes below a library root as inotify reports them, boiled down to what must be looked at
// again: the folders whose files changed, or the whole tree when folders themselves appeared,
// moved or vanished, or when events were lost. Looking is the indexer's work; this only says
// where.
//
// Not thread-safe: its owner serialises every call (the folder library does so under the lock
// that also serialises its indexing). fd() may be polled from any thread meanwhile.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace dd::platform::linux_desktop {

struct PendingChanges {
  // Folders (relative to the root, "" for the root) in which files appeared, changed,
  // vanished or moved.
  std::set<std::string> folders;
  // Those of `folders` that may have lost files or had files move in or out: the ones a lookup
  // by identifier must see again before it answers.
  std::set<std::string> removalFolders;
  // The folder tree changed, the root was replaced, or the kernel dropped events.
  bool wholeTree = false;

  bool empty() const { return folders.empty() && removalFolders.empty() && !wholeTree; }
};

// Why a folder cannot be followed by events, for the one line the user is told.
enum class WatchTrouble {
  kNone,
  kNoInotify,              // inotify_init1 failed (no kernel support, or its instance limit)
  kWatchLimit,             // ENOSPC: fs.inotify.max_user_watches is reached
  kUnreportingFileSystem,  // network and FUSE file systems do not report others' changes
};

// Network and FUSE file systems: inotify sees only the changes made through this machine's own
// calls, never those of other clients or of the server, so events cannot be trusted there.
bool fileSystemReportsChanges(const std::filesystem::path& folder);

class FolderWatcher {
 public:
  // Null, with `trouble` set, when inotify is not available or `root` lies on a file system
  // that does not report changes.
  static std::unique_ptr<FolderWatcher> create(std::filesystem::path root, WatchTrouble& trouble);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // The inotify descriptor, readable when events are queued. Any thread may poll it.
  int fd() const { return fd_; }
  // A second descriptor to poll beside fd(), readable after wake(): how the owner tells the
  // thread that polls both that there is work (or an end) without an event. wake() and
  // acknowledgeWake() may be called from any thread.
  int wakeFd() const { return wakeFd_; }
  void wake() const;
  void acknowledgeWake() const;

  // A whole-tree walk re-registers every folder it meets between these two calls; folders not
  // met are no longer watched. Folders that cannot be opened are skipped; false from watch()
  // only when the watch limit is reached, after which nothing is watched reliably.
  void beginRewatch();
  bool watch(const std::string& relativeFolder);
  void endRewatch();

  // Reads every event queued now, without waiting, into `into`.
  void drain(PendingChanges& into);
  // Whether the kernel has dropped events since the watcher was made (said once to the user).
  bool overflowed() const { return overflowed_; }
  // Events queued and not yet drained: for tests that wait for the watcher to catch up.
  bool hasQueuedEvents() const;

 private:
  FolderWatcher(std::filesystem::path root, int fd, int wakeFd);
  // False when nothing more was queued.
  bool readOnce(PendingChanges& into, std::unordered_set<std::uint32_t>& unpairedMoves);

  const std::filesystem::path root_;
  const int fd_;
  const int wakeFd_;
  std::unordered_map<int, std::string> folders_;  // watch descriptor to relative folder
  std::unordered_set<int> met_;                   // during a rewatch
  bool overflowed_ = false;
};

}  // namespace dd::platform::linux_desktop
