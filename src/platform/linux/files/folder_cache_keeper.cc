#include "platform/linux/files/folder_cache_keeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "base/application_identifier.h"
#include "base/check.h"
#include "base/files.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kIndexHeader = "dedodurur cache index 1";
// Below this many pins the expired ones are not worth a pass.
constexpr std::size_t kPinsPruneFloor = 1024;

std::int64_t secondsOf(system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Temporaries of the writers (".NAME.tmp-XXXXXX", "UUID.tmp") and hidden files are not cached
// files: their owners finish or clear them, and a sweep must never take a file being written.
bool isKeptName(std::string_view name) {
  return !name.empty() && !name.starts_with('.') && !name.ends_with(".tmp");
}

struct IndexedUse {
  std::int64_t usedSeconds = 0;
  std::size_t position = 0;
};

// The index file's uses by path, or nothing when it is missing or damaged in any way: then
// every file is placed by its modification time instead.
std::optional<std::unordered_map<std::string, IndexedUse>> readIndex(
    const fs::path& file, const std::vector<fs::path>& folders) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) || line != kIndexHeader) return std::nullopt;
  // The folders by their names as the index numbers them; a folder no longer kept maps to none.
  std::vector<std::optional<std::size_t>> folderAt;
  std::unordered_map<std::string, IndexedUse> uses;
  std::size_t expected = 0;
  std::size_t lines = 0;
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return std::nullopt;
    std::string_view text = line;
    if (text.starts_with("folder ")) {
      const std::string_view name = text.substr(7);
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].filename() == name) found = i;
      }
      folderAt.push_back(found);
      continue;
    }
    if (text.starts_with("end ")) {
      const auto [end, error] =
          std::from_chars(text.data() + 4, text.data() + text.size(), expected);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      ended = true;
      continue;
    }
    // "<seconds> <folder> <name>"
    std::int64_t seconds = 0;
    std::size_t folder = 0;
    const char* cursor = text.data();
    const char* const last = text.data() + text.size();
    auto parsed = std::from_chars(cursor, last, seconds);
    if (parsed.ec != std::errc() || parsed.ptr == last || *parsed.ptr != ' ') return std::nullopt;
    cursor = parsed.ptr + 1;
    parsed = std::from_chars(cursor, last, folder);
    if (parsed.ec != std::errc() || parsed.ptr == last || *parsed.ptr != ' ') return std::nullopt;
    const std::string_view name(parsed.ptr + 1, static_cast<std::size_t>(last - parsed.ptr - 1));
    if (folder >= folderAt.size() || !isKeptName(name) || name.find('/') != name.npos)
      return std::nullopt;
    ++lines;
    if (folderAt[folder]) {
      const std::size_t position = uses.size();
      uses[(folders[*folderAt[folder]] / name).string()] = {seconds, position};
    }
  }
  // A file cut short (or grown) on the way is not trusted either.
  if (!ended || in.bad()) return std::nullopt;
  if (lines != expected) return std::nullopt;
  return uses;
}

}  // namespace

std::uintmax_t defaultCacheBudget(std::optional<std::int64_t> diskTotalBytes) {
  if (!diskTotalBytes || *diskTotalBytes <= 0) return kLargestDefaultCacheBudget;
  // In two parts, so that no size of disk overflows.
  const auto total = static_cast<std::uintmax_t>(*diskTotalBytes);
  const std::uintmax_t share = total / 100 * kDefaultCacheBudgetPercentOfDisk +
                               total % 100 * kDefaultCacheBudgetPercentOfDisk / 100;
  return std::min(kLargestDefaultCacheBudget, share);
}

FolderCacheKeeper::FolderCacheKeeper(FolderCacheKeeperOptions options)
    : options_(std::move(options)),
      queue_(base::queueLabel(".caches"), dispatch::Priority::kUtility) {
  queue_.post([this] { load(); });
}

FolderCacheKeeper::~FolderCacheKeeper() {
  dispatch::TimerId timer = 0;
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
    timer = indexTimer_;
  }
  // A write already under way posts to the queue, which is still there.
  if (timer != 0) dispatch::TimerService::shared().cancel(timer);
  // The queue, the last member, runs this and what is still queued before it goes.
  queue_.post([this] { writeIndex(); });
}

void FolderCacheKeeper::pinFor(const std::string& path, system_clock::time_point until) {
  Pin& pin = pins_[path];
  pin.until = std::max(pin.until, until);
}

void FolderCacheKeeper::add(Note note) {
  bool first = false;
  {
    base::MutexLock lock(mutex_);
    notes_.push_back(std::move(note));
    first = notes_.size() == 1;
  }
  if (first) queue_.post([this] { workOffNotes(); });
}

void FolderCacheKeeper::workOffNotes() {
  DD_DCHECK(queue_.isCurrent());
  std::vector<Note> notes;
  {
    base::MutexLock lock(mutex_);
    notes.swap(notes_);
  }
  dropExpiredPins();
  for (const Note& note : notes) {
    if (note.kind == Note::Kind::kRemoved) {
      forget(note.path);
    } else {
      touch(note.path, note.usedSeconds, note.kind == Note::Kind::kWritten);
    }
  }
}

void FolderCacheKeeper::noteAnswered(const fs::path& file) {
  const system_clock::time_point now = options_.clock->now();
  std::string path = file.string();
  {
    base::MutexLock lock(mutex_);
    pinFor(path, now + kCacheInUseWindow);
  }
  add({Note::Kind::kAnswered, std::move(path), secondsOf(now)});
}

void FolderCacheKeeper::beginWriting(const fs::path& file) {
  base::MutexLock lock(mutex_);
  ++pins_[file.string()].writers;
}

void FolderCacheKeeper::endWriting(const fs::path& file) {
  const system_clock::time_point now = options_.clock->now();
  std::string path = file.string();
  {
    base::MutexLock lock(mutex_);
    Pin& pin = pins_[path];
    DD_DCHECK(pin.writers > 0);
    if (pin.writers > 0) --pin.writers;
    pinFor(path, now + kCacheInUseWindow);
  }
  add({Note::Kind::kWritten, std::move(path), secondsOf(now)});
}

void FolderCacheKeeper::noteRemoved(const fs::path& file) {
  add({Note::Kind::kRemoved, file.string(), 0});
}

void FolderCacheKeeper::waitUntilIdleForTesting() { queue_.waitUntilIdleForTesting(); }

FolderCacheKeeper::Usage FolderCacheKeeper::usageForTesting() const {
  return {order_.size(), total_};
}

std::vector<fs::path> FolderCacheKeeper::orderForTesting() const {
  std::vector<fs::path> paths;
  for (const Entry& entry : order_) paths.emplace_back(entry.path);
  return paths;
}

std::optional<std::size_t> FolderCacheKeeper::folderOf(const std::string& path) const {
  const fs::path parent = fs::path(path).parent_path();
  for (std::size_t i = 0; i < options_.folders.size(); ++i) {
    if (options_.folders[i] == parent) return i;
  }
  return std::nullopt;
}

void FolderCacheKeeper::load() {
  DD_DCHECK(queue_.isCurrent());
  const std::optional<std::unordered_map<std::string, IndexedUse>> indexed =
      readIndex(options_.indexFile, options_.folders);
  struct Found {
    Entry entry;
    std::size_t position;  // in the index; unknown files after known ones of the same second
  };
  std::vector<Found> found;
  std::size_t known = 0;
  for (std::size_t folder = 0; folder < options_.folders.size(); ++folder) {
    std::error_code error;
    for (fs::directory_iterator it(options_.folders[folder], error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!isKeptName(name)) continue;
      std::string path = it->path().string();
      struct stat info {};
      // Never through a link: what is not a regular file of the folder is not ours to count.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      Found file{
          {std::move(path), folder, info.st_mtim.tv_sec, static_cast<std::uintmax_t>(info.st_size)},
          std::numeric_limits<std::size_t>::max()};
      if (indexed) {
        if (auto use = indexed->find(file.entry.path); use != indexed->end()) {
          file.entry.usedSeconds = use->second.usedSeconds;
          file.position = use->second.position;
          ++known;
        }
      }
      found.push_back(std::move(file));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.entry.usedSeconds != b.entry.usedSeconds)
      return a.entry.usedSeconds < b.entry.usedSeconds;
    return a.position < b.position;
  });
  order_.clear();
  byPath_.clear();
  total_ = 0;
  for (Found& file : found) {
    total_ += file.entry.size;
    order_.push_back(std::move(file.entry));
    byPath_.emplace(order_.back().path, std::prev(order_.end()));
  }
  // The index says something else than the folders: it is written again.
  if (!indexed || known != indexed->size() || known != found.size()) {
    indexChanged_ = true;
    scheduleIndexWrite();
  }
  sweepIfOver();
}

void FolderCacheKeeper::touch(const std::string& path, std::int64_t usedSeconds, bool written) {
  DD_DCHECK(queue_.isCurrent());
  auto found = byPath_.find(path);
  if (written || found == byPath_.end()) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      // Answered before it was made, or a write given up: nothing to count (yet).
      if (found != byPath_.end()) {
        erase(found->second);
        scheduleIndexWrite();
      }
      return;
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (found == byPath_.end()) {
      const std::optional<std::size_t> folder = folderOf(path);
      if (!folder || !isKeptName(fs::path(path).filename().string())) return;
      order_.push_back({path, *folder, usedSeconds, size});
      byPath_.emplace(order_.back().path, std::prev(order_.end()));
      total_ += size;
    } else {
      total_ = total_ - found->second->size + size;
      found->second->size = size;
    }
    found = byPath_.find(path);
  }
  Entry& entry = *found->second;
  // The wall clock may step back; the order of use stays the order of the calls.
  entry.usedSeconds = std::max(usedSeconds, order_.back().usedSeconds);
  order_.splice(order_.end(), order_, found->second);
  indexChanged_ = true;
  scheduleIndexWrite();
  sweepIfOver();
}

void FolderCacheKeeper::forget(const std::string& path) {
  DD_DCHECK(queue_.isCurrent());
  if (auto found = byPath_.find(path); found != byPath_.end()) {
    erase(found->second);
    scheduleIndexWrite();
  }
}

void FolderCacheKeeper::erase(Order::iterator entry) {
  total_ -= entry->size;
  byPath_.erase(entry->path);
  order_.erase(entry);
  indexChanged_ = true;
}

void FolderCacheKeeper::dropExpiredPins() {
  DD_DCHECK(queue_.isCurrent());
  base::MutexLock lock(mutex_);
  if (pins_.size() < std::max(pinsPruneAt_, kPinsPruneFloor)) return;
  const system_clock::time_point now = options_.clock->now();
  std::erase_if(
      pins_, [now](const auto& pin) { return pin.second.writers == 0 && pin.second.until <= now; });
  // Twice what is left: the passes stay rare however many files are in use.
  pinsPruneAt_ = 2 * pins_.size();
}

void FolderCacheKeeper::sweepIfOver() {
  DD_DCHECK(queue_.isCurrent());
  if (total_ <= options_.budgetBytes) return;
  const std::uintmax_t target = options_.budgetBytes / 100 * kSweepTargetPercent;
  const system_clock::time_point now = options_.clock->now();
  bool removedAny = false;
  for (auto entry = order_.begin(); entry != order_.end() && total_ > target;) {
    bool gone = false;
    {
      // The removal itself is under the lock: a caller pinning the file meanwhile waits for it,
      // then finds no file and makes it again.
      base::MutexLock lock(mutex_);
      const auto pin = pins_.find(entry->path);
      const bool inUse = pin != pins_.end() && (pin->second.writers > 0 || pin->second.until > now);
      if (!inUse) gone = ::unlink(entry->path.c_str()) == 0 || errno == ENOENT;
    }
    if (!gone) {
      // In use, or not ours to remove (permissions): the next one goes instead.
      ++entry;
      continue;
    }
    const auto next = std::next(entry);
    erase(entry);
    entry = next;
    removedAny = true;
  }
  if (removedAny) scheduleIndexWrite();
}

void FolderCacheKeeper::scheduleIndexWrite() {
  DD_DCHECK(queue_.isCurrent());
  base::MutexLock lock(mutex_);
  if (stopping_ || indexTimer_ != 0) return;
  indexTimer_ = dispatch::TimerService::shared().schedule(
      dispatch::TimerClock::now() + options_.indexWriteDelay, [this] {
        queue_.post([this] {
          {
            base::MutexLock lock(mutex_);
            indexTimer_ = 0;
          }
          writeIndex();
        });
      });
}

void FolderCacheKeeper::writeIndex() {
  DD_DCHECK(queue_.isCurrent());
  if (!indexChanged_) return;
  std::string text;
  text.reserve(64 + order_.size() * 96);
  text.append(kIndexHeader).push_back('\n');
  for (const fs::path& folder : options_.folders) {
    text.append("folder ").append(folder.filename().string()).push_back('\n');
  }
  for (const Entry& entry : order_) {
    text.append(std::to_string(entry.usedSeconds))
        .append(" ")
        .append(std::to_string(entry.folder))
        .append(" ")
        .append(fs::path(entry.path).filename().string())
        .push_back('\n');
  }
  text.append("end ").append(std::to_string(order_.size())).push_back('\n');
  // A failed write is tried again with the next change; meanwhile the last index stands, and
  // a lost one costs only the order (the files' times stand in).
  if (base::replaceFileAtomically(options_.indexFile, text)) indexChanged_ = false;
}

}  // namespace dd::platform::linux_desktop
