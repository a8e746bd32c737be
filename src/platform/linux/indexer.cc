/*
 * Brings a catalog in line with the files found below a root folder. An update walks the tree,
 * matches each media file to a row the catalog already holds, reads the headers of new or changed
 * files on several threads, and hands all differences to the catalog in one call at the end.
 * Matching decides whether a photo keeps its row after a move, an edit or a replacement, so the
 * order of its passes matters. The catalog's rows are read before the headers and written after
 * them, so nothing else should change the catalog in between. A separate factory makes a progress
 * callback that draws a bar on the terminal.
 */
#include "platform/linux/indexer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// What the walk learns from the file's name and lstat alone, without opening the file.
struct WalkedFile {
  FileIdentity identity;
  int mediaType = media_type::kUnknown;
  std::string uti;
  std::string fileName;
};

using IdentityKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Leaves the path out, so a moved file keeps its key. Size and time are in it because a file
// system may give a deleted file's inode number to a new one.
IdentityKey keyOf(const FileIdentity& identity) {
  return {identity.device, identity.inode, identity.size, identity.mtimeNs};
}

bool hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

// Whatever is in neither list counts as an image, so a movie or audio type added to the registry
// must be added here too.
int mediaTypeOfUti(std::string_view uti) {
  // The registry's table names its types by family; these are the movie and audio members.
  static constexpr std::string_view kVideos[] = {"com.apple.quicktime-movie",
                                                 "public.mpeg-4",
                                                 "com.apple.m4v-video",
                                                 "public.3gpp",
                                                 "public.avi",
                                                 "org.webmproject.webm",
                                                 "org.matroska.mkv",
                                                 "public.mpeg"};
  static constexpr std::string_view kAudio[] = {"public.mp3",
                                                "com.apple.m4a-audio",
                                                "public.aac-audio",
                                                "com.microsoft.waveform-audio",
                                                "public.aiff-audio",
                                                "org.xiph.flac",
                                                "org.xiph.ogg-audio",
                                                "org.xiph.opus",
                                                "com.apple.coreaudio-format"};
  for (const auto video : kVideos) {
    if (uti == video) return media_type::kVideo;
  }
  for (const auto audio : kAudio) {
    if (uti == audio) return media_type::kAudio;
  }
  return media_type::kImage;
}

}  // namespace

Indexer::Indexer(fs::path root, std::optional<fs::path> skip, const TypeRegistry& types,
                 const MediaProbe& probe)
    : root_(std::move(root)), skip_(std::move(skip)), types_(types), probe_(probe) {}

std::optional<std::pair<int, std::string>> Indexer::classify(const fs::path& file) const {
  std::string extension = file.extension().string();
  // A name without an extension gives "", and one ending in a dot gives "."; neither leaves
  // anything to look up.
  if (extension.size() < 2) return std::nullopt;
  auto uti = types_.typeForFilenameExtension(std::string_view(extension).substr(1));
  if (!uti) return std::nullopt;
  return std::pair{mediaTypeOfUti(*uti), std::move(*uti)};
}

IndexResult Indexer::update(Catalog& catalog, const IndexProgress& progress) const {
  // The walk: what is below the root now.
  std::vector<WalkedFile> walked;
  std::error_code error;
  struct stat skipStat {};
  // The folder to skip is compared by device and inode, so another spelling of its path, or a link
  // to it, still matches. When it does not exist, nothing is skipped.
  const bool haveSkip = skip_ && ::stat(skip_->c_str(), &skipStat) == 0;
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    struct stat info {};
    // lstat does not follow symbolic links, so a link is neither a folder nor a regular file here
    // and is passed over.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (hidden(path) ||
          (haveSkip && info.st_dev == skipStat.st_dev && info.st_ino == skipStat.st_ino)) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!S_ISREG(info.st_mode) || hidden(path)) continue;
    auto kind = classify(path);
    if (!kind) continue;
    WalkedFile file;
    file.identity.relativePath = path.lexically_relative(root_).generic_string();
    file.identity.device = static_cast<std::int64_t>(info.st_dev);
    file.identity.inode = static_cast<std::int64_t>(info.st_ino);
    file.identity.size = static_cast<std::int64_t>(info.st_size);
    file.identity.mtimeNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    file.mediaType = kind->first;
    file.uti = std::move(kind->second);
    file.fileName = path.filename().string();
    walked.push_back(std::move(file));
  }
  // A walk cut short (an unreadable or missing root, a folder gone mid-walk) must not read as
  // "those files vanished".
  const bool complete = !error;
  if (!complete && walked.empty()) return {};

  // Matching against the catalog: the same inode at the same path first, then the same file
  // moved elsewhere, then whatever now stands at a known path (editors save by replacing).
  const std::vector<IndexedFile> known = catalog.indexedFiles();
  std::unordered_map<std::string, std::size_t> byPath;
  std::map<IdentityKey, std::size_t> byKey;
  for (std::size_t i = 0; i < known.size(); ++i) {
    // emplace keeps the first row for a key, so of two rows with the same identity (hard links)
    // only the first can be found by key.
    byPath.emplace(known[i].identity.relativePath, i);
    byKey.emplace(keyOf(known[i].identity), i);
  }
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::size_t> match(walked.size(), kNone);
  std::vector<bool> claimed(known.size(), false);
  const auto claim = [&](std::size_t file, std::size_t row) {
    match[file] = row;
    claimed[row] = true;
  };
  // Compares only device and inode, so a file edited in place keeps its row although its size and
  // time changed.
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const auto found = byPath.find(walked[i].identity.relativePath);
    if (found == byPath.end()) continue;
    const FileIdentity& old = known[found->second].identity;
    if (old.device == walked[i].identity.device && old.inode == walked[i].identity.inode) {
      claim(i, found->second);
    }
  }
  // Must run before the last pass. If a.jpg and b.jpg swapped names, the first pass matches
  // neither, and this one follows each file to its new name; matching by path first would give
  // each the other's row.
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (match[i] != kNone) continue;
    const auto found = byKey.find(keyOf(walked[i].identity));
    if (found != byKey.end() && !claimed[found->second]) claim(i, found->second);
  }
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (match[i] != kNone) continue;
    const auto found = byPath.find(walked[i].identity.relativePath);
    if (found != byPath.end() && !claimed[found->second]) claim(i, found->second);
  }

  IndexResult result;
  IndexChanges changes;
  std::vector<std::size_t> toRead;  // walked files whose headers are read
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (match[i] == kNone) {
      toRead.push_back(i);
      continue;
    }
    const IndexedFile& old = known[match[i]];
    const FileIdentity& now = walked[i].identity;
    // The inode is left out: a file matched by path whose device number changed, say after a
    // remount, needs only its identity updated, not its headers read.
    const bool sameContents = old.identity.size == now.size && old.identity.mtimeNs == now.mtimeNs;
    // The name carries facts too (screenshots, screen recordings, the type), so a renamed
    // file is read again.
    const bool sameName =
        fs::path(old.identity.relativePath).filename() == fs::path(now.relativePath).filename();
    if (sameContents && sameName && old.uti == walked[i].uti) {
      if (old.identity.relativePath == now.relativePath && old.identity.device == now.device &&
          old.identity.inode == now.inode) {
        ++result.unchanged;
      } else {
        changes.relocated.emplace_back(old.row, now);
      }
      continue;
    }
    toRead.push_back(i);
  }
  // A row nobody claimed is a vanished file, but only after a complete walk; a partial one still
  // adds and rereads what it found.
  for (std::size_t row = 0; complete && row < known.size(); ++row) {
    if (!claimed[row]) changes.removed.push_back(known[row].row);
  }

  // The reading, on every core.
  std::vector<MediaFacts> facts(toRead.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex progressMutex;
  const auto work = [&] {
    // Each worker draws the next index until they run out and writes only its own slot of the
    // presized results, so those need no lock.
    for (std::size_t n; (n = next.fetch_add(1)) < toRead.size();) {
      const WalkedFile& file = walked[toRead[n]];
      facts[n] = probe_.probe(root_ / file.identity.relativePath, file.mediaType);
      const std::size_t finished = done.fetch_add(1) + 1;
      if (progress) {
        // Callbacks run on worker threads but one at a time, so they need no lock of their own.
        std::lock_guard lock(progressMutex);
        progress(finished, toRead.size());
      }
    }
  };
  // hardware_concurrency may answer 0, hence the floor of 1. Three files on eight cores get three
  // threads; no files give 0, and the direct call returns at once.
  const std::size_t threads =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), toRead.size());
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& thread : pool) thread.join();
  }

  for (std::size_t n = 0; n < toRead.size(); ++n) {
    const std::size_t i = toRead[n];
    CatalogEntry entry;
    entry.identity = walked[i].identity;
    entry.mediaType = walked[i].mediaType;
    entry.facts = facts[n];
    entry.uti = walked[i].uti;
    entry.fileName = walked[i].fileName;
    entry.screenRecording =
        entry.mediaType == media_type::kVideo && isScreenRecordingName(entry.fileName);
    // Only an unmatched file gets a new identifier; a reread one goes to the catalog with its
    // existing row.
    if (match[i] == kNone) {
      entry.localIdentifier = makeAssetIdentifier();
      changes.added.push_back(std::move(entry));
    } else {
      changes.reread.emplace_back(known[match[i]].row, std::move(entry));
    }
  }
  result.added = changes.added.size();
  result.reread = changes.reread.size();
  result.relocated = changes.relocated.size();
  result.removed = changes.removed.size();
  const bool nothingToSave = changes.added.empty() && changes.reread.empty() &&
                             changes.relocated.empty() && changes.removed.empty();
  // With no differences the catalog is not written and the result still counts as saved. The
  // counts are set even when saving fails, so callers must check this flag.
  result.saved = nothingToSave || catalog.applyIndexChanges(changes);
  return result;
}

IndexProgress terminalProgress(std::size_t threshold) {
  if (::isatty(STDERR_FILENO) != 1) return {};
  // Shared, because copies of the returned function must agree on the last percentage drawn; -1
  // lets 0% be drawn.
  auto shown = std::make_shared<int>(-1);
  return [threshold, shown](std::size_t done, std::size_t total) {
    if (total <= threshold) return;
    constexpr int kWidth = 40;
    // Total exceeds the threshold here, so it is never zero. 50 of 200 fills 10 of the 40 cells
    // and shows 25%.
    const int filled = static_cast<int>(done * kWidth / total);
    const int percent = static_cast<int>(done * 100 / total);
    // Redraws only when the whole percentage changes, but lets the last file through, since it
    // ends the line.
    if (percent == *shown && done != total) return;
    *shown = percent;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\rIndexing photos [%s] %3d%% %zu/%zu", bar.c_str(), percent, done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
  };
}

}  // namespace dd::platform::linux_desktop
