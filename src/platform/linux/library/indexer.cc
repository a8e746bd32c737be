#include "platform/linux/library/indexer.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "dispatch/thread.h"
#include "platform/linux/files/asset_file.h"
#include "platform/linux/library/pairing.h"
#include "platform/linux/media/asset_date.h"
#include "platform/linux/media/export_sidecar.h"
#include "platform/linux/media/file_name_date.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

struct WalkedFile {
  FileIdentity identity;
  int mediaType = media_type::kUnknown;
  std::string uti;
  std::string fileName;
};

using IdentityKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

IdentityKey keyOf(const FileIdentity& identity) {
  return {identity.device, identity.inode, identity.size, identity.mtimeNs};
}

std::string_view fileNameOf(std::string_view relativePath) {
  const auto slash = relativePath.rfind('/');
  return slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
}

// A folder read through its descriptor. Its entries are looked up relative to it, as find(1)
// does: a stat then resolves one name instead of every folder from the root down, which is
// most of what a re-sync of an unchanged tree costs.
class Folder {
 public:
  explicit Folder(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  bool valid() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // Null at the end, and on a failed read with errno set.
  const dirent* next() {
    errno = 0;
    return ::readdir(dir_);
  }

 private:
  DIR* const dir_;
};

// Whether this process may read the file, without a system call in the usual cases (a walk
// looks at every file each time): the owner's bits decide for the owner, root reads
// anything, and a file everyone may read is readable; the kernel decides the rest (groups,
// ACLs). Where the answer is wrong (a server that refuses root), the open before the header
// read still fails and leaves the file out.
bool readable(int folder, const char* name, const struct stat& info) {
  static const uid_t self = ::geteuid();
  if (self == 0) return true;
  if (info.st_uid == self) return (info.st_mode & S_IRUSR) != 0;
  if ((info.st_mode & S_IROTH) != 0) return true;
  return ::faccessat(folder, name, R_OK, AT_EACCESS) == 0;
}

// Depth first, each folder's entries in the order the file system gives them.
class Walk {
 public:
  using Classify = std::function<std::optional<std::pair<int, std::string>>(std::string_view)>;

  using OnFolder = std::function<void(const std::string&)>;
  // Told the count of files found so far every kTick of them; false stops the walk.
  using OnCount = std::function<bool(std::size_t)>;
  static constexpr std::size_t kTick = 4096;
  // Fewer entries than this are looked at on the walking thread: starting threads costs more.
  static constexpr std::size_t kLooksOnOneThread = 2048;
  // Entries a thread looks at in one go.
  static constexpr std::size_t kLooksPerThread = 256;
  // Entries listed, looked at and made files of at once.
  static constexpr std::size_t kLooksAtOnce = 16384;

  Walk(std::optional<std::pair<dev_t, ino_t>> skip, Classify classify, OnFolder onFolder = {},
       OnCount onCount = {})
      : skip_(skip),
        classify_(std::move(classify)),
        onFolder_(std::move(onFolder)),
        onCount_(std::move(onCount)) {}

  // False when the walk was cut short: the root or a folder could not be read for another
  // reason than a denied permission (which leaves that folder out).
  bool run(const fs::path& root) {
    if (onFolder_) onFolder_("");
    Folder folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
    rootDevice = 0;
    struct stat info {};
    if (::fstat(folder.fd(), &info) == 0) rootDevice = static_cast<std::int64_t>(info.st_dev);
    read(folder, "");
    return complete_;
  }

  // The files directly in one folder. False when it could not be read; a folder that does
  // not exist (any more) reads as empty.
  bool runFolder(const fs::path& root, const std::string& relative) {
    recurse_ = false;
    const fs::path path = relative.empty() ? root : root / relative;
    Folder folder(::open(path.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | (relative.empty() ? 0 : O_NOFOLLOW)));
    if (!folder.valid()) return errno == ENOENT || errno == ENOTDIR;
    complete_ = true;
    read(folder, relative.empty() ? "" : relative + "/");
    return complete_;
  }

  std::vector<WalkedFile> files;
  std::int64_t rootDevice = 0;
  // Called once a folder's own files are listed (its prefix, "" or "path/", and where they
  // begin in `files`), before the walk goes into its folders: it may drop them.
  std::function<void(const std::string& prefix, std::size_t begin)> onListed;
  std::size_t seen() const { return seen_; }

 private:
  void read(Folder& folder, const std::string& prefix) {
    const std::size_t begin = files.size();
    // Listed after this folder's own files, so that those are together when onListed sees them.
    std::vector<std::string> folders;
    // The names first, then a look at each: the looks of a large folder (a camera's or an
    // export's hundreds of thousands of files) are most of a walk, and are taken on every core.
    // Up to kLooksAtOnce names at a time, so that a large folder is held once, as its files.
    struct Entry {
      WalkedFile file;     // its name and kind as listed, its identity once looked at
      bool known = false;  // the name gave its kind; otherwise the look tells what it is first
      bool seen = false;   // a folder, or a regular file this process may read
      bool folder = false;
    };
    const int fd = folder.fd();
    const auto look = [fd](Entry& entry) {
      struct stat info {};
      const char* name = entry.file.fileName.c_str();
      entry.seen = ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   (S_ISDIR(info.st_mode) ||
                    // FIFOs, sockets, devices and links are no photos, whatever their names; a
                    // file we may not read would only show as a picture that never loads.
                    (S_ISREG(info.st_mode) && readable(fd, name, info)));
      entry.folder = S_ISDIR(info.st_mode);
      const FileFacts facts = factsOf(info);
      FileIdentity& identity = entry.file.identity;
      identity.device = facts.device;
      identity.inode = facts.inode;
      identity.size = facts.size;
      identity.mtimeNs = facts.mtimeNs;
    };
    std::vector<Entry> entries;
    for (bool more = true; more;) {
      entries.clear();
      while (entries.size() < kLooksAtOnce) {
        const dirent* entry = folder.next();
        if (entry == nullptr) {
          if (errno != 0) complete_ = false;
          more = false;
          break;
        }
        const std::string_view name = entry->d_name;
        // Hidden files are no assets, and hidden folders (".thumbnails", ".git") are not walked.
        if (name.empty() || name.front() == '.') continue;
        const bool mayBeFolder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
        std::optional<std::pair<int, std::string>> kind;
        if (!mayBeFolder) {
          kind = classify_(name);
          if (!kind) continue;
        }
        Entry& listed = entries.emplace_back();
        listed.file.fileName = std::string(name);
        listed.file.identity.relativePath = prefix + listed.file.fileName;
        listed.known = kind.has_value();
        if (kind) {
          listed.file.mediaType = kind->first;
          listed.file.uti = std::move(kind->second);
        }
      }
      if (entries.size() < kLooksOnOneThread) {
        for (Entry& entry : entries) look(entry);
      } else {
        dispatch::forEachOnThreads("folder-looks", entries.size(), kLooksPerThread,
                                   dispatch::Priority::kUserInitiated,
                                   [&](std::size_t i) { look(entries[i]); });
      }
      for (Entry& entry : entries) {
        if (stopped_) return;
        if (!entry.seen) continue;
        const FileIdentity& identity = entry.file.identity;
        if (entry.folder) {
          if (!recurse_) continue;
          if (skip_ && static_cast<dev_t>(identity.device) == skip_->first &&
              static_cast<ino_t>(identity.inode) == skip_->second) {
            continue;
          }
          folders.push_back(std::move(entry.file.fileName));
          continue;
        }
        if (!entry.known) {
          std::optional<std::pair<int, std::string>> kind = classify_(entry.file.fileName);
          if (!kind) continue;
          entry.file.mediaType = kind->first;
          entry.file.uti = std::move(kind->second);
        }
        files.push_back(std::move(entry.file));
        if (onCount_ && ++seen_ % kTick == 0 && !onCount_(seen_)) {
          stopped_ = true;
          complete_ = false;
        }
      }
    }
    if (stopped_) return;
    if (onListed) onListed(prefix, begin);
    for (const std::string& name : folders) {
      if (onFolder_) onFolder_(prefix + name);
      Folder inner(
          ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) {
        if (errno != EACCES) complete_ = false;
        continue;
      }
      read(inner, prefix + name + "/");
      if (stopped_) return;
    }
  }

  const std::optional<std::pair<dev_t, ino_t>> skip_;
  const Classify classify_;
  const OnFolder onFolder_;
  const OnCount onCount_;
  std::size_t seen_ = 0;
  bool stopped_ = false;
  bool recurse_ = true;
  bool complete_ = true;
};

using PlaceKey = std::tuple<std::string_view, std::int64_t, std::int64_t>;

// The tombstone each of `files` takes back: the one at its place with its size and time, else
// (moved while unseen) the one of its inode. Each tombstone goes to one file at most.
std::vector<std::optional<Tombstone>> revivedTombstones(const Catalog& catalog,
                                                        const std::vector<FileIdentity>& files) {
  std::vector<std::optional<Tombstone>> revived(files.size());
  if (files.empty()) return revived;
  const std::vector<Tombstone> tombstones = catalog.tombstonesFor(files);
  if (tombstones.empty()) return revived;
  std::map<PlaceKey, std::size_t> byPlace;
  std::map<IdentityKey, std::size_t> byInode;
  for (std::size_t t = 0; t < tombstones.size(); ++t) {
    const FileIdentity& identity = tombstones[t].identity;
    byPlace.emplace(PlaceKey{identity.relativePath, identity.size, identity.mtimeNs}, t);
    byInode.emplace(keyOf(identity), t);
  }
  std::vector<bool> taken(tombstones.size(), false);
  for (std::size_t at = 0; at < files.size(); ++at) {
    const FileIdentity& identity = files[at];
    auto found = byPlace.find({identity.relativePath, identity.size, identity.mtimeNs});
    std::size_t t = found != byPlace.end() ? found->second : SIZE_MAX;
    if (t == SIZE_MAX || taken[t]) {
      const auto inode = byInode.find(keyOf(identity));
      t = inode != byInode.end() ? inode->second : SIZE_MAX;
    }
    if (t == SIZE_MAX || taken[t]) continue;
    taken[t] = true;
    revived[at] = tombstones[t];
  }
  return revived;
}

// The key under which the catalog remembers the root's device between runs.
constexpr const char* kRootDevice = "root_device";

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

std::optional<std::pair<int, std::string>> classifyName(const TypeRegistry& types,
                                                        std::string_view name) {
  // As path::extension(): from the last dot, unless that dot starts the name.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  auto uti = types.typeForFilenameExtension(name.substr(dot + 1));
  if (!uti) return std::nullopt;
  return std::pair{mediaTypeOfUti(*uti), std::move(*uti)};
}

// What the walk keeps: media by their extension, and the sidecars that may describe them.
std::optional<std::pair<int, std::string>> classifyWalked(const TypeRegistry& types,
                                                          std::string_view name) {
  if (auto kind = classifyName(types, name)) return kind;
  const SidecarKind sidecar = sidecarKindOf(name);
  if (sidecar == SidecarKind::kNone) return std::nullopt;
  return std::pair{media_type::kUnknown, std::string(sidecarUti(sidecar))};
}

std::string_view folderOf(std::string_view relativePath) {
  const auto slash = relativePath.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash);
}

int defaultResourceType(int mediaType) {
  return mediaType == media_type::kVideo   ? resource_type::kVideo
         : mediaType == media_type::kAudio ? resource_type::kAudio
                                           : resource_type::kPhoto;
}

// The date a file's own contents give (EXIF, the container), not the one its name gives. Facts
// kept by the catalog from before do not say where their date came from, so a date equal to the
// name's counts as the name's.
std::optional<Timestamp> ownDate(const MediaFacts& facts, std::string_view fileName) {
  if (!facts.creationDate || facts.creationDateFromName) return std::nullopt;
  if (facts.creationDate == dateFromFileName(fileName)) return std::nullopt;
  return facts.creationDate;
}

// Reads what `file` tells (its header; an export's JSON, the capture time it records) into
// `facts`. False when it is gone, replaced or made unreadable since the walk saw it. One look,
// not an open: the probe opens the file itself, without waiting and without following a link, so
// whatever is swapped in after this look is harmless too. Any thread.
bool readWalked(const fs::path& root, const MediaProbe& probe, const WalkedFile& file,
                MediaFacts& facts) {
  const fs::path path = root / file.identity.relativePath;
  const FileIdentity& seen = file.identity;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
      factsOf(now) != FileFacts{seen.device, seen.inode, seen.size, seen.mtimeNs}) {
    return false;
  }
  if (file.mediaType == media_type::kUnknown) {
    facts.creationDate = exportSidecarTakenTime(path);
  } else {
    facts = probe.probe(path, file.mediaType);
  }
  return true;
}

// XMP and adjustment files are kept, never read: nothing in them changes the asset's facts.
bool quietSidecar(const WalkedFile& file) {
  return file.mediaType == media_type::kUnknown && file.uti != "public.json";
}

// Sidecars that name no file of their folder are no part of the library.
void dropOrphanSidecars(std::vector<WalkedFile>& files) {
  const bool any = std::any_of(files.begin(), files.end(), [](const WalkedFile& file) {
    return file.mediaType == media_type::kUnknown;
  });
  if (!any) return;
  std::map<std::string_view, std::vector<std::size_t>> byFolder;
  for (std::size_t i = 0; i < files.size(); ++i) {
    byFolder[folderOf(files[i].identity.relativePath)].push_back(i);
  }
  std::vector<char> orphan(files.size(), 0);
  std::vector<PairingFile> pairing;
  for (const auto& [folder, members] : byFolder) {
    pairing.clear();
    for (const std::size_t i : members) {
      PairingFile file;
      file.name = files[i].fileName;
      file.uti = files[i].uti;
      file.mediaType = files[i].mediaType;
      pairing.push_back(file);
    }
    const auto owners = sidecarOwners(pairing);
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (pairing[m].mediaType == media_type::kUnknown && !owners[m]) orphan[members[m]] = 1;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (orphan[i]) continue;
    if (kept != i) files[kept] = std::move(files[i]);
    ++kept;
  }
  files.resize(kept);
}

// What the catalog stores of the asset `paired` makes: files[r] and facts[r] are those of its
// r-th resource.
CatalogEntry entryOf(const PairedAsset& paired, const std::vector<const WalkedFile*>& files,
                     const std::vector<const MediaFacts*>& facts) {
  CatalogEntry entry;
  const WalkedFile& first = *files[paired.primary];
  entry.identity = first.identity;
  entry.mediaType = paired.mediaType;
  entry.facts = *facts[paired.primary];
  entry.facts.mediaSubtypes |= paired.subtypes;
  entry.fileDate = entry.facts.creationDate;
  entry.uti = first.uti;
  entry.fileName = first.fileName;
  entry.resourceType = paired.resources[paired.primary].type;
  entry.screenRecording = entry.mediaType == media_type::kVideo &&
                          (entry.facts.screenRecording || isScreenRecordingName(entry.fileName));
  AssetDateSources dates;
  dates.primaryExif = ownDate(entry.facts, first.fileName);
  std::vector<Timestamp> stills;
  for (std::size_t r = 0; r < paired.resources.size(); ++r) {
    if (r == paired.primary || paired.resources[r].embedded) continue;
    const WalkedFile& file = *files[r];
    if (file.mediaType == media_type::kImage) {
      if (auto own = ownDate(*facts[r], file.fileName)) stills.push_back(*own);
    } else if (file.mediaType == media_type::kVideo) {
      if (!dates.videoContainer) dates.videoContainer = ownDate(*facts[r], file.fileName);
    } else if (file.mediaType == media_type::kUnknown && !dates.exportSidecar) {
      dates.exportSidecar = facts[r]->creationDate;  // a sidecar's taken time
    }
  }
  dates.stillsExif = stills;
  for (std::size_t r = 0; r < paired.resources.size() && !dates.fileName; ++r) {
    dates.fileName = dateFromFileName(files[r]->fileName);
  }
  entry.facts.creationDate = assetCreationDate(dates);
  for (std::size_t r = 0; r < paired.resources.size(); ++r) {
    if (r == paired.primary) continue;
    const WalkedFile& file = *files[r];
    CatalogResource companion;
    companion.identity = file.identity;
    companion.type = paired.resources[r].type;
    companion.embedded = paired.resources[r].embedded;
    companion.mediaType = file.mediaType;
    companion.facts = *facts[r];
    companion.uti = file.uti;
    companion.fileName = file.fileName;
    if (companion.embedded) {
      // Phones write an MPEG-4 clip after the JPEG's end.
      companion.mediaType = media_type::kVideo;
      companion.uti = "public.mpeg-4";
      const auto dot = companion.fileName.rfind('.');
      companion.fileName = companion.fileName.substr(0, dot) + ".mp4";
    }
    entry.companions.push_back(std::move(companion));
  }
  return entry;
}

// Aliases by the device and inode of the file they were given to.
using AliasesAt = std::map<std::pair<std::int64_t, std::int64_t>, std::string>;

// A new asset takes the identifier its files had: a tombstone's (`revivedOf(r)` for its r-th
// resource), or an alias's, each once; else a new one. `taken` holds those given already.
void giveIdentifier(CatalogEntry& entry, const PairedAsset& paired,
                    const std::function<const std::optional<Tombstone>&(std::size_t)>& revivedOf,
                    const AliasesAt& aliasAt, std::set<std::string>& taken) {
  const std::optional<Tombstone>* tombstone = nullptr;
  const std::size_t count = paired.resources.size();
  for (std::size_t r = 0; r < count && tombstone == nullptr; ++r) {
    const std::optional<Tombstone>& revived = revivedOf((paired.primary + r) % count);
    if (revived && taken.count(revived->localIdentifier) == 0) tombstone = &revived;
  }
  const auto alias = aliasAt.find({entry.identity.device, entry.identity.inode});
  if (tombstone != nullptr) {
    entry.localIdentifier = (*tombstone)->localIdentifier;
    entry.favorite = (*tombstone)->favorite;
  } else if (alias != aliasAt.end() && taken.count(alias->second) == 0) {
    entry.localIdentifier = alias->second;
  } else {
    // A new identifier is random: no other asset can have it, so it need not be kept.
    entry.localIdentifier = makeAssetIdentifier();
    return;
  }
  taken.insert(entry.localIdentifier);
}
}  // namespace

struct FreshFolder {
  std::vector<WalkedFile> files;  // in the order of the walk
};

struct Indexer::FreshFolders {
  std::vector<FreshFolder> folders;
  std::size_t reads = 0;        // headers to read among their files
  std::size_t readsBefore = 0;  // headers read before them, for the progress
};

namespace {

// Files read and committed together. The first batches are small, so that an open page shows
// assets within a fraction of a second; later ones grow with the catalog (a quarter of what it
// holds), since each commit writes every index page its rows touched and the random keys of a
// large catalog touch a page per row: a batch of many rows writes each such page once.
constexpr std::size_t kFirstBatchFiles = 2048;
constexpr std::size_t kLargestBatchFiles = 16384;
// Batches read ahead of the one being committed, so that the readers never wait for a commit
// and a slow file holds up no more than these.
constexpr std::size_t kBatchesAhead = 4;

// Files of one folder that are paired together.
struct Piece {
  std::size_t folder = 0;
  std::vector<std::size_t> files;  // indices into its files, in the walk's order
};

// Folders split into batches of the sizes above, each folder along pairingKey() unless
// it holds sidecars (which name their files in more ways than a stem): no asset is split.
std::vector<std::vector<Piece>> batchesOf(const std::vector<FreshFolder>& folders) {
  std::vector<std::vector<Piece>> batches(1);
  std::size_t inBatch = 0;
  std::size_t before = 0;  // files of the batches before this one
  const auto limit = [&] { return std::clamp(before / 4, kFirstBatchFiles, kLargestBatchFiles); };
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const std::vector<WalkedFile>& files = folders[f].files;
    std::vector<std::vector<std::size_t>> units;
    const bool sidecars = std::any_of(files.begin(), files.end(), [](const WalkedFile& file) {
      return file.mediaType == media_type::kUnknown;
    });
    if (sidecars) {
      units.emplace_back(files.size());
      for (std::size_t i = 0; i < files.size(); ++i) units.back()[i] = i;
    } else {
      std::unordered_map<std::string, std::size_t> unitOf;
      for (std::size_t i = 0; i < files.size(); ++i) {
        const auto [it, inserted] = unitOf.try_emplace(pairingKey(files[i].fileName), units.size());
        if (inserted) units.emplace_back();
        units[it->second].push_back(i);
      }
    }
    Piece piece{f, {}};
    const auto close = [&] {
      if (piece.files.empty()) return;
      std::sort(piece.files.begin(), piece.files.end());
      batches.back().push_back(std::move(piece));
      piece = Piece{f, {}};
    };
    for (std::vector<std::size_t>& unit : units) {
      if (inBatch >= limit()) {
        close();
        batches.emplace_back();
        before += inBatch;
        inBatch = 0;
      }
      inBatch += unit.size();
      piece.files.insert(piece.files.end(), unit.begin(), unit.end());
    }
    close();
  }
  if (batches.back().empty()) batches.pop_back();
  return batches;
}

}  // namespace

Indexer::Indexer(fs::path root, std::optional<fs::path> skip, const TypeRegistry& types,
                 const MediaProbe& probe)
    : root_(std::move(root)), skip_(std::move(skip)), types_(types), probe_(probe) {}

std::optional<std::pair<int, std::string>> Indexer::classify(const fs::path& file) const {
  return classifyName(types_, file.filename().string());
}

IndexResult Indexer::update(Catalog& catalog, const IndexProgress& progress) const {
  IndexRequest request;
  request.progress = progress;
  return update(catalog, request);
}

IndexResult Indexer::update(Catalog& catalog, const IndexRequest& request) const {
  const auto guarded = [&](const std::function<void()>& step) {
    if (request.guard) {
      request.guard(step);
    } else {
      step();
    }
  };
  // New folders are read in batches only where the caller waits for the whole tree anyway.
  const bool batched = !request.folders && request.readHeaders && request.maxReads == 0;
  FreshFolders fresh;
  IndexResult result;
  guarded([&] {
    result = updateKnown(catalog, request, batched ? &fresh : nullptr);
    if (request.onBatch && result.saved && !result.offline) request.onBatch(result);
  });
  if (result.saved && !result.offline && !fresh.folders.empty()) {
    readFresh(catalog, request, fresh, result);
  }
  // A walk of a large tree held its files folder by folder and let them go; the heap keeps
  // what they took unless asked to give it back, for as long as the program runs. A walk of a
  // few files (a folder that changed) leaves too little to be worth the trim's own walk.
  constexpr std::size_t kTrimAfterFiles = 65536;
  if (result.added + result.reread + result.relocated + result.removed + result.unchanged >=
      kTrimAfterFiles) {
    ::malloc_trim(0);
  }
  return result;
}

IndexResult Indexer::updateKnown(Catalog& catalog, const IndexRequest& request,
                                 FreshFolders* newFolders) const {
  const IndexProgress& progress = request.progress;
  // The walk: what is below the root now.
  std::optional<std::pair<dev_t, ino_t>> skipFolder;
  struct stat skipStat {};
  if (skip_ && ::stat(skip_->c_str(), &skipStat) == 0) {
    skipFolder.emplace(skipStat.st_dev, skipStat.st_ino);
  }
  const auto classify = [this](std::string_view name) { return classifyWalked(types_, name); };
  std::vector<WalkedFile> walked;
  std::vector<IndexedFile> known;
  // Assets of folders found as the catalog has them, left out of `walked` and `known`.
  std::size_t quietAssets = 0;
  bool complete = true;
  std::int64_t rootDevice = 0;
  if (request.folders) {
    // Folders that cannot be read now keep what the catalog knows of them.
    std::vector<std::string> readable;
    for (const std::string& folder : *request.folders) {
      Walk walk(skipFolder, classify);
      if (!walk.runFolder(root_, folder)) continue;
      readable.push_back(folder);
      for (WalkedFile& file : walk.files) walked.push_back(std::move(file));
    }
    known = catalog.indexedFiles(readable);
  } else {
    const auto cancelled = [&] { return request.cancelled && request.cancelled(); };
    Walk walk(skipFolder, classify, request.onFolder, [&](std::size_t seen) {
      if (request.onSeen) request.onSeen(seen);
      return !cancelled();
    });
    // Folder by folder as the walk lists them: one whose files are all where and as the
    // catalog knows them, and no others, needs nothing, and neither it nor its catalog rows
    // are kept, so that a re-sync holds the files of the folders that changed only.
    std::set<std::string> listed;
    std::size_t walkedCount = 0;
    std::size_t knownCount = 0;
    // Into a catalog without assets (a first indexing) nothing can have moved: each folder's
    // files go to the batches as soon as it is listed, and are held once.
    const bool empty = newFolders != nullptr && catalog.folders(Visibility::kEverything).empty() &&
                       catalog.indexedFiles(std::vector<std::string>{""}).empty();
    walk.onListed = [&](const std::string& prefix, std::size_t begin) {
      const std::string folder = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
      listed.insert(folder);
      std::vector<WalkedFile> mine(std::make_move_iterator(walk.files.begin() + begin),
                                   std::make_move_iterator(walk.files.end()));
      walk.files.resize(begin);
      dropOrphanSidecars(mine);
      if (empty) {
        walkedCount += mine.size();
        if (mine.empty()) return;
        for (const WalkedFile& file : mine) {
          if (!quietSidecar(file)) ++newFolders->reads;
        }
        newFolders->folders.push_back(FreshFolder{std::move(mine)});
        return;
      }
      std::vector<IndexedFile> itsKnown = catalog.indexedFiles({folder});
      walkedCount += mine.size();
      knownCount += itsKnown.size();
      bool quiet = itsKnown.size() == mine.size();
      if (quiet && !mine.empty()) {
        std::unordered_map<std::string_view, const IndexedFile*> atPath;
        for (const IndexedFile& file : itsKnown) atPath.emplace(file.identity.relativePath, &file);
        for (const WalkedFile& file : mine) {
          const auto found = atPath.find(file.identity.relativePath);
          const FileIdentity* old = found == atPath.end() ? nullptr : &found->second->identity;
          if (old == nullptr || old->device != file.identity.device ||
              old->inode != file.identity.inode || old->size != file.identity.size ||
              old->mtimeNs != file.identity.mtimeNs || found->second->uti != file.uti) {
            quiet = false;
            break;
          }
        }
      }
      if (quiet) {
        for (const IndexedFile& file : itsKnown) {
          if (file.resource == 0) ++quietAssets;
        }
        return;
      }
      for (WalkedFile& file : mine) walk.files.push_back(std::move(file));
      for (IndexedFile& file : itsKnown) known.push_back(std::move(file));
    };
    // A walk cut short (an unreadable or missing root, a folder gone mid-walk) must not read
    // as "those files vanished".
    complete = walk.run(root_);
    if (cancelled()) return IndexResult{.saved = true, .deferred = true};
    if (empty) {
      // In the order of their paths, as folders the catalog knew nothing of are read otherwise.
      std::sort(newFolders->folders.begin(), newFolders->folders.end(),
                [](const FreshFolder& a, const FreshFolder& b) {
                  return folderOf(a.files.front().identity.relativePath) <
                         folderOf(b.files.front().identity.relativePath);
                });
    }
    walked = std::move(walk.files);
    if (request.onSeen) request.onSeen(walk.seen());
    rootDevice = walk.rootDevice;
    // What the catalog holds in folders the walk did not list: gone, or cut off.
    std::vector<std::string> unlisted;
    for (const CatalogFolder& folder : catalog.folders(Visibility::kEverything)) {
      if (listed.count(folder.relativePath) == 0) unlisted.push_back(folder.relativePath);
    }
    if (listed.count("") == 0) unlisted.push_back("");
    for (IndexedFile& file : catalog.indexedFiles(unlisted)) {
      ++knownCount;
      known.push_back(std::move(file));
    }
    if (!complete && walkedCount == 0) return IndexResult{.saved = true, .offline = true};
    // A root that is empty while the catalog holds assets is an unmounted disk or a folder
    // mounted over the library, not a user who deleted everything at once: the catalog waits.
    if (walkedCount == 0 && knownCount > 0) return IndexResult{.saved = true, .offline = true};
  }

  dropOrphanSidecars(walked);

  // Matching against the catalog: the same inode at the same path first, then the same file
  // moved elsewhere, then whatever now stands at a known path (editors save by replacing).
  std::unordered_map<std::string_view, std::size_t> byPath;
  byPath.reserve(known.size());
  for (std::size_t i = 0; i < known.size(); ++i) byPath.emplace(known[i].identity.relativePath, i);
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::size_t> match(walked.size(), kNone);
  std::vector<bool> claimed(known.size(), false);
  const auto claim = [&](std::size_t file, std::size_t row) {
    match[file] = row;
    claimed[row] = true;
  };
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const auto found = byPath.find(walked[i].identity.relativePath);
    if (found == byPath.end()) continue;
    const FileIdentity& old = known[found->second].identity;
    if (old.device == walked[i].identity.device && old.inode == walked[i].identity.inode) {
      claim(i, found->second);
    }
  }
  // Only needed when something moved or is new, which a re-sync of a quiet tree never sees.
  std::map<IdentityKey, std::size_t> byKey;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (match[i] != kNone) continue;
    if (byKey.empty()) {
      for (std::size_t row = 0; row < known.size(); ++row) {
        byKey.emplace(keyOf(known[row].identity), row);
      }
    }
    const auto found = byKey.find(keyOf(walked[i].identity));
    if (found != byKey.end() && !claimed[found->second]) claim(i, found->second);
  }
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (match[i] != kNone) continue;
    const auto found = byPath.find(walked[i].identity.relativePath);
    if (found != byPath.end() && !claimed[found->second]) claim(i, found->second);
  }

  // Another disk mounted at the root is offline unless it holds the library's own files
  // (the same tree copied over with its times, which gets its identifiers back).
  if (!request.folders && !known.empty()) {
    const auto recorded = catalog.libraryValue(kRootDevice);
    if (recorded && *recorded != rootDevice) {
      std::set<PlaceKey> places;
      for (const IndexedFile& file : known) {
        places.emplace(file.identity.relativePath, file.identity.size, file.identity.mtimeNs);
      }
      const bool ours = std::any_of(walked.begin(), walked.end(), [&](const WalkedFile& file) {
        return places.count(
                   {file.identity.relativePath, file.identity.size, file.identity.mtimeNs}) > 0;
      });
      if (!ours) return IndexResult{.saved = true, .offline = true};
    }
  }
  if (!request.folders && complete && catalog.libraryValue(kRootDevice) != rootDevice) {
    catalog.setLibraryValue(kRootDevice, rootDevice);
  }

  // The files of folders of which the catalog knows no file, and none of whose files it
  // knows from elsewhere, make new assets of their own: they are left to the batches, which
  // commit them as they are read (a first indexing is all of them).
  std::vector<char> streamed(walked.size(), 0);
  if (newFolders != nullptr) {
    std::unordered_map<std::string_view, bool> folderFresh;
    for (const IndexedFile& file : known) folderFresh[folderOf(file.identity.relativePath)] = false;
    for (std::size_t i = 0; i < walked.size(); ++i) {
      const auto [it, inserted] =
          folderFresh.try_emplace(folderOf(walked[i].identity.relativePath), true);
      if (match[i] != kNone) it->second = false;
    }
    std::map<std::string_view, std::size_t> slotOf;  // folder: its place in newFolders->folders
    for (std::size_t i = 0; i < walked.size(); ++i) {
      const std::string_view folder = folderOf(walked[i].identity.relativePath);
      if (!folderFresh[folder]) continue;
      streamed[i] = 1;
      slotOf.emplace(folder, 0);
    }
    // After the folders a first indexing handed over during the walk.
    std::size_t slot = newFolders->folders.size();
    for (auto& [folder, place] : slotOf) place = slot++;
    std::vector<std::size_t> slots(walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i) {
      if (streamed[i]) slots[i] = slotOf[folderOf(walked[i].identity.relativePath)];
    }
    slotOf.clear();
    newFolders->folders.resize(slot);
    // Moved out: nothing below looks at a streamed file again.
    for (std::size_t i = 0; i < walked.size(); ++i) {
      if (!streamed[i]) continue;
      if (!quietSidecar(walked[i])) ++newFolders->reads;
      newFolders->folders[slots[i]].files.push_back(std::move(walked[i]));
    }
  }

  // Files the catalog does not know may be ones that vanished and came back: at the same
  // place with the same size and time, or (moved while unseen) as the same inode.
  std::vector<std::optional<Tombstone>> revived(walked.size());
  std::vector<FileIdentity> unknown;
  std::vector<std::size_t> unknownAt;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (match[i] == kNone && !streamed[i]) {
      unknown.push_back(walked[i].identity);
      unknownAt.push_back(i);
    }
  }
  std::vector<std::optional<Tombstone>> back = revivedTombstones(catalog, unknown);
  for (std::size_t u = 0; u < unknownAt.size(); ++u) revived[unknownAt[u]] = std::move(back[u]);

  IndexResult result;
  result.unchanged = quietAssets;
  IndexChanges changes;
  std::vector<std::size_t> toRead;  // walked files whose headers are read
  // Matched files that are as the catalog knows them (perhaps elsewhere).
  std::vector<char> unchanged(walked.size(), 0);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (streamed[i]) continue;
    if (match[i] == kNone) {
      toRead.push_back(i);
      continue;
    }
    const IndexedFile& old = known[match[i]];
    const FileIdentity& now = walked[i].identity;
    const bool sameContents = old.identity.size == now.size && old.identity.mtimeNs == now.mtimeNs;
    // The name carries facts too (screenshots, screen recordings, the type, the pairing), so a
    // renamed file is read again.
    const bool sameName = fileNameOf(old.identity.relativePath) == walked[i].fileName;
    if (sameContents && sameName && old.uti == walked[i].uti) {
      unchanged[i] = 1;
      continue;
    }
    toRead.push_back(i);
  }
  // XMP and adjustment files are kept, never read: nothing in them changes the asset's facts.
  std::vector<char> fresh(walked.size(), 0);
  toRead.erase(std::remove_if(toRead.begin(), toRead.end(),
                              [&](std::size_t i) {
                                const bool quiet = quietSidecar(walked[i]);
                                if (quiet) fresh[i] = 1;
                                return quiet;
                              }),
               toRead.end());
  std::vector<std::size_t> deferred;
  if (!request.readHeaders) {
    deferred = std::move(toRead);
    toRead.clear();
  } else if (request.maxReads != 0 && toRead.size() > request.maxReads) {
    deferred.assign(toRead.begin() + static_cast<std::ptrdiff_t>(request.maxReads), toRead.end());
    toRead.resize(request.maxReads);
  }
  result.deferred = !deferred.empty();

  // The reading, on every core.
  std::vector<MediaFacts> facts(toRead.size());
  // Files gone, replaced or made unreadable since the walk saw them: left out as if the walk
  // had not seen them, and found again by the next one.
  std::vector<char> vanished(toRead.size(), 0);
  std::atomic<std::size_t> done{0};
  base::Mutex progressMutex;
  const auto read = [&](std::size_t n) {
    vanished[n] = !readWalked(root_, probe_, walked[toRead[n]], facts[n]);
    const std::size_t finished = done.fetch_add(1) + 1;
    if (progress) {
      base::MutexLock lock(progressMutex);
      progress(finished, toRead.size() + (newFolders != nullptr ? newFolders->reads : 0));
    }
  };
  // Threads for this run only: between indexings the library keeps none.
  dispatch::forEachOnThreads("header-reads", toRead.size(), 1, dispatch::Priority::kUserInitiated,
                             read);

  // What each file that takes part in the grouping is known to be: read now, or as the
  // catalog has it. A file left unread keeps what the catalog has (identity included, so
  // that the next pass sees it changed); a new one left unread is not seen yet.
  std::vector<char> included(walked.size(), 0);
  // Pointers rather than copies: a re-sync holds every file of the library here.
  static const MediaFacts kNoFacts;
  std::vector<const MediaFacts*> knownFacts(walked.size(), &kNoFacts);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (unchanged[i]) {
      included[i] = 1;
      knownFacts[i] = &known[match[i]].facts;
    } else if (fresh[i]) {
      included[i] = 1;
    }
  }
  for (std::size_t n = 0; n < toRead.size(); ++n) {
    if (vanished[n]) continue;
    included[toRead[n]] = 1;
    knownFacts[toRead[n]] = &facts[n];
    fresh[toRead[n]] = 1;
  }
  for (const std::size_t i : deferred) {
    if (match[i] == kNone) continue;
    included[i] = 1;
    unchanged[i] = 1;
    walked[i].identity = known[match[i]].identity;
    walked[i].fileName = std::string(fileNameOf(walked[i].identity.relativePath));
    walked[i].uti = known[match[i]].uti;
    knownFacts[i] = &known[match[i]].facts;
  }

  // The grouping, folder by folder.
  struct Group {
    PairedAsset paired;
    std::vector<std::size_t> members;  // walked index of each of paired.resources
    std::int64_t row = 0;              // the asset it continues; 0: a new one
  };
  std::vector<Group> groups;
  // A folder in which every file the catalog knows is where it was, as it was, and nothing
  // is new groups as the catalog has it: the pairing of a quiet tree (every re-sync) is
  // skipped, and its assets are continued as they are.
  struct FolderCount {
    std::size_t walked = 0;
    std::size_t same = 0;
    std::size_t known = 0;
  };
  std::unordered_map<std::string_view, FolderCount> counts;
  const auto strictlySame = [&](std::size_t i) {
    if (!unchanged[i]) return false;
    const FileIdentity& old = known[match[i]].identity;
    const FileIdentity& now = walked[i].identity;
    return old.relativePath == now.relativePath && old.device == now.device &&
           old.inode == now.inode;
  };
  std::vector<FolderCount*> countOf(walked.size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (streamed[i]) continue;
    FolderCount& count = counts[folderOf(walked[i].identity.relativePath)];
    countOf[i] = &count;
    ++count.walked;
    if (strictlySame(i)) ++count.same;
  }
  for (const IndexedFile& file : known) ++counts[folderOf(file.identity.relativePath)].known;
  // A known file of a quiet folder is claimed by a file of that folder, and no other file
  // ever was one of its assets': those assets are left out of everything below.
  std::vector<char> quietFile(walked.size(), 0);
  std::vector<char> quietKnown(known.size(), 0);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (streamed[i]) continue;
    const FolderCount& count = *countOf[i];
    if (count.walked != count.same || count.known != count.walked) continue;
    quietFile[i] = 1;
    quietKnown[match[i]] = 1;
    if (known[match[i]].resource == 0) ++result.unchanged;
  }
  std::unordered_set<std::int64_t> continued;
  {
    std::map<std::string_view, std::vector<std::size_t>> byFolder;
    for (std::size_t i = 0; i < walked.size(); ++i) {
      if (included[i] && !quietFile[i]) {
        byFolder[folderOf(walked[i].identity.relativePath)].push_back(i);
      }
    }
    std::vector<PairingFile> pairing;
    for (const auto& [folder, members] : byFolder) {
      pairing.clear();
      for (const std::size_t i : members) {
        const MediaFacts& f = *knownFacts[i];
        pairing.push_back(PairingFile{walked[i].fileName, walked[i].uti, walked[i].mediaType,
                                      walked[i].identity.size, f.duration, f.contentIdentifier,
                                      f.embeddedVideoOffset, f.embeddedVideoLength});
      }
      for (PairedAsset& paired : pairFiles(pairing)) {
        Group group;
        for (const PairedResource& resource : paired.resources) {
          group.members.push_back(members[resource.file]);
        }
        group.paired = std::move(paired);
        groups.push_back(std::move(group));
      }
    }
  }

  // Which asset each group continues: the one whose primary file is its primary, else one
  // whose files it holds (the primary's first), each asset continued by one group at most.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> filesOfRow;
  for (std::size_t k = 0; k < known.size(); ++k) {
    if (!quietKnown[k]) filesOfRow[known[k].row].push_back(k);
  }
  const auto oldRowOf = [&](std::size_t i) -> std::int64_t {
    return match[i] == kNone ? 0 : known[match[i]].row;
  };
  for (Group& group : groups) {
    const std::size_t primary = group.members[group.paired.primary];
    if (match[primary] == kNone || known[match[primary]].resource != 0) continue;
    if (continued.insert(oldRowOf(primary)).second) group.row = oldRowOf(primary);
  }
  for (Group& group : groups) {
    if (group.row != 0) continue;
    std::vector<std::int64_t> candidates;
    const std::size_t primary = group.members[group.paired.primary];
    if (oldRowOf(primary) != 0) candidates.push_back(oldRowOf(primary));
    std::vector<std::int64_t> others;
    for (const std::size_t i : group.members) {
      if (oldRowOf(i) != 0) others.push_back(oldRowOf(i));
    }
    std::sort(others.begin(), others.end());
    candidates.insert(candidates.end(), others.begin(), others.end());
    for (const std::int64_t row : candidates) {
      if (continued.insert(row).second) {
        group.row = row;
        break;
      }
    }
  }
  // Assets no group continues: joined to the group holding their primary file (or any of
  // theirs), else gone.
  std::unordered_map<std::size_t, std::int64_t> rowOfKnownFile;  // known index: new row
  for (const Group& group : groups) {
    if (group.row == 0) continue;
    for (const std::size_t i : group.members) {
      if (match[i] != kNone) rowOfKnownFile[match[i]] = group.row;
    }
  }
  for (const auto& [row, files] : filesOfRow) {
    if (continued.count(row) > 0) continue;
    std::int64_t into = 0;
    for (const std::size_t k : files) {
      const auto found = rowOfKnownFile.find(k);
      if (found == rowOfKnownFile.end()) continue;
      if (into == 0 || known[k].resource == 0) into = found->second;
    }
    if (into != 0 && complete) {
      changes.merged.emplace_back(row, into);
    } else if (complete) {
      changes.removed.push_back(row);
    }
  }
  std::sort(changes.removed.begin(), changes.removed.end());

  // New assets take the identifier their files had: a tombstone's, or an alias's (a clip
  // that was an asset of its own before it joined a still, and left it again).
  std::vector<FileIdentity> homeless;
  for (const Group& group : groups) {
    if (group.row == 0) homeless.push_back(walked[group.members[group.paired.primary]].identity);
  }
  AliasesAt aliasAt;
  if (!homeless.empty()) {
    for (Alias& alias : catalog.aliasesFor(homeless)) {
      aliasAt.emplace(std::pair(alias.device, alias.inode), std::move(alias.localIdentifier));
    }
  }
  std::set<std::string> identifiersTaken;

  for (Group& group : groups) {
    const PairedAsset& paired = group.paired;
    const bool hasEmbedded = std::any_of(paired.resources.begin(), paired.resources.end(),
                                         [](const PairedResource& r) { return r.embedded; });
    if (group.row != 0) {
      // The same files in the same roles, none read again: unchanged, or moved.
      const std::vector<std::size_t>& before = filesOfRow[group.row];
      std::size_t files = 0;
      bool same = true;
      bool moved = false;
      for (std::size_t r = 0; r < paired.resources.size() && same; ++r) {
        if (paired.resources[r].embedded) continue;
        ++files;
        const std::size_t i = group.members[r];
        if (!unchanged[i] || match[i] == kNone || known[match[i]].row != group.row) {
          same = false;
          break;
        }
        const IndexedFile& old = known[match[i]];
        const int oldType = old.type != 0 ? old.type : defaultResourceType(old.mediaType);
        if ((r == paired.primary) != (old.resource == 0) || oldType != paired.resources[r].type) {
          same = false;
          break;
        }
        const FileIdentity& now = walked[i].identity;
        moved = moved || old.identity.relativePath != now.relativePath ||
                old.identity.device != now.device || old.identity.inode != now.inode;
      }
      same = same && files == before.size();
      if (same && !moved) {
        ++result.unchanged;
        continue;
      }
      if (same && !hasEmbedded) {
        for (std::size_t r = 0; r < paired.resources.size(); ++r) {
          const std::size_t i = group.members[r];
          const IndexedFile& old = known[match[i]];
          if (old.identity.relativePath == walked[i].identity.relativePath &&
              old.identity.device == walked[i].identity.device &&
              old.identity.inode == walked[i].identity.inode) {
            continue;
          }
          if (old.resource == 0) {
            changes.relocated.emplace_back(group.row, walked[i].identity);
          } else {
            changes.relocatedCompanions.emplace_back(old.resource, walked[i].identity);
          }
        }
        continue;
      }
    }

    std::vector<const WalkedFile*> files;
    std::vector<const MediaFacts*> factsOfFiles;
    for (const std::size_t i : group.members) {
      files.push_back(&walked[i]);
      factsOfFiles.push_back(knownFacts[i]);
    }
    CatalogEntry entry = entryOf(paired, files, factsOfFiles);
    if (group.row != 0) {
      changes.reread.emplace_back(group.row, std::move(entry));
      continue;
    }
    giveIdentifier(
        entry, paired,
        [&](std::size_t r) -> const std::optional<Tombstone>& { return revived[group.members[r]]; },
        aliasAt, identifiersTaken);
    changes.added.push_back(std::move(entry));
  }
  result.added = changes.added.size();
  result.reread = changes.reread.size();
  result.relocated = changes.relocated.size() + changes.relocatedCompanions.size();
  result.removed = changes.removed.size();
  const bool nothingToSave = changes.added.empty() && changes.reread.empty() &&
                             changes.relocated.empty() && changes.relocatedCompanions.empty() &&
                             changes.removed.empty() && changes.merged.empty();
  result.saved = nothingToSave || catalog.applyIndexChanges(changes);
  if (newFolders != nullptr) newFolders->readsBefore = toRead.size();
  return result;
}

void Indexer::readFresh(Catalog& catalog, const IndexRequest& request, FreshFolders& fresh,
                        IndexResult& result) const {
  const std::vector<std::vector<Piece>> batches = batchesOf(fresh.folders);
  // Every file of every batch in reading order, as (folder, file).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  std::vector<std::size_t> batchEnd;  // into `order`
  for (const std::vector<Piece>& batch : batches) {
    for (const Piece& piece : batch) {
      for (const std::size_t file : piece.files) {
        order.emplace_back(static_cast<std::uint32_t>(piece.folder),
                           static_cast<std::uint32_t>(file));
      }
    }
    batchEnd.push_back(order.size());
  }
  const auto batchStart = [&](std::size_t b) { return b == 0 ? 0 : batchEnd[b - 1]; };
  const std::size_t total = fresh.readsBefore + fresh.reads;

  // What the readers found, by place in `order`; a batch's facts live from the time it may be
  // read until it is committed.
  std::vector<std::vector<MediaFacts>> facts(batches.size());
  std::vector<std::vector<char>> vanished(batches.size());
  struct Shared {
    base::Mutex mutex;
    base::CondVar changed;
    std::size_t next GUARDED_BY(mutex) = 0;
    std::size_t open GUARDED_BY(mutex) = 0;  // readers may take files of `order` below this
    std::vector<std::size_t> unread GUARDED_BY(mutex);  // per batch
    bool stop GUARDED_BY(mutex) = false;
  } shared;
  // Lets the readers take the files of the first `count` batches.
  const auto openUpTo = [&](std::size_t count) REQUIRES(shared.mutex) {
    for (std::size_t b = 0; b < std::min(count, batches.size()); ++b) {
      if (batchEnd[b] <= shared.open) continue;
      facts[b].resize(batchEnd[b] - batchStart(b));
      vanished[b].assign(batchEnd[b] - batchStart(b), 0);
      shared.open = batchEnd[b];
    }
  };
  {
    base::MutexLock lock(shared.mutex);
    shared.unread.resize(batches.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
      shared.unread[b] = batchEnd[b] - batchStart(b);
    }
    openUpTo(kBatchesAhead + 1);
  }
  std::atomic<std::size_t> done{fresh.readsBefore};
  base::Mutex progressMutex;
  const auto batchOf = [&](std::size_t n) {
    return static_cast<std::size_t>(std::upper_bound(batchEnd.begin(), batchEnd.end(), n) -
                                    batchEnd.begin());
  };

  const auto read = [&] {
    for (;;) {
      std::size_t n = 0;
      {
        base::MutexLock lock(shared.mutex);
        shared.changed.wait(lock, [&]() REQUIRES(shared.mutex) {
          return shared.stop || shared.next >= order.size() || shared.next < shared.open;
        });
        if (shared.stop || shared.next >= order.size()) return;
        n = shared.next++;
      }
      const std::size_t b = batchOf(n);
      const std::size_t at = n - batchStart(b);
      const WalkedFile& file = fresh.folders[order[n].first].files[order[n].second];
      if (!quietSidecar(file)) {
        vanished[b][at] = !readWalked(root_, probe_, file, facts[b][at]);
        const std::size_t finished = done.fetch_add(1) + 1;
        if (request.progress) {
          base::MutexLock lock(progressMutex);
          request.progress(finished, total);
        }
      }
      base::MutexLock lock(shared.mutex);
      if (--shared.unread[b] == 0) shared.changed.notify_all();
    }
  };

  // Pairs and commits each batch once it is read, while the readers go on with the next.
  const auto write = [&] {
    std::set<std::string> identifiersTaken;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      {
        base::MutexLock lock(shared.mutex);
        shared.changed.wait(
            lock, [&]() REQUIRES(shared.mutex) { return shared.stop || shared.unread[b] == 0; });
        if (shared.stop) return;
      }
      if (request.cancelled && request.cancelled()) {
        result.deferred = true;
        break;
      }
      const std::size_t start = batchStart(b);
      const auto fileAt = [&](std::size_t at) -> const WalkedFile& {
        return fresh.folders[order[start + at].first].files[order[start + at].second];
      };
      bool saved = true;
      IndexResult batchResult;
      const auto commit = [&] {
        // Vanished files and came back: the tombstones of this batch's files, each taken once.
        std::vector<FileIdentity> identities;
        for (std::size_t at = 0; at < facts[b].size(); ++at) {
          identities.push_back(fileAt(at).identity);
        }
        const std::vector<std::optional<Tombstone>> revived =
            revivedTombstones(catalog, identities);
        // The pairing, piece by piece.
        struct Group {
          PairedAsset paired;
          std::vector<std::size_t> members;  // places in the batch
        };
        std::vector<Group> groups;
        std::vector<PairingFile> pairing;
        std::vector<std::size_t> places;
        std::size_t at = 0;
        for (const Piece& piece : batches[b]) {
          pairing.clear();
          places.clear();
          for (std::size_t k = 0; k < piece.files.size(); ++k, ++at) {
            if (vanished[b][at]) continue;
            const WalkedFile& file = fileAt(at);
            const MediaFacts& f = facts[b][at];
            pairing.push_back(PairingFile{file.fileName, file.uti, file.mediaType,
                                          file.identity.size, f.duration, f.contentIdentifier,
                                          f.embeddedVideoOffset, f.embeddedVideoLength});
            places.push_back(at);
          }
          for (PairedAsset& paired : pairFiles(pairing)) {
            Group group;
            for (const PairedResource& resource : paired.resources) {
              group.members.push_back(places[resource.file]);
            }
            group.paired = std::move(paired);
            groups.push_back(std::move(group));
          }
        }
        std::vector<FileIdentity> homeless;
        for (const Group& group : groups) {
          homeless.push_back(fileAt(group.members[group.paired.primary]).identity);
        }
        AliasesAt aliasAt;
        for (Alias& alias : catalog.aliasesFor(homeless)) {
          aliasAt.emplace(std::pair(alias.device, alias.inode), std::move(alias.localIdentifier));
        }
        IndexChanges changes;
        changes.added.reserve(groups.size());
        for (const Group& group : groups) {
          std::vector<const WalkedFile*> files;
          std::vector<const MediaFacts*> factsOfFiles;
          for (const std::size_t member : group.members) {
            files.push_back(&fileAt(member));
            factsOfFiles.push_back(&facts[b][member]);
          }
          CatalogEntry entry = entryOf(group.paired, files, factsOfFiles);
          giveIdentifier(
              entry, group.paired,
              [&](std::size_t r) -> const std::optional<Tombstone>& {
                return revived[group.members[r]];
              },
              aliasAt, identifiersTaken);
          changes.added.push_back(std::move(entry));
        }
        saved = changes.added.empty() || catalog.applyIndexChanges(changes);
        batchResult.saved = saved;
        batchResult.added = saved ? changes.added.size() : 0;
        if (saved && request.onBatch) request.onBatch(batchResult);
      };
      if (request.guard) {
        request.guard(commit);
      } else {
        commit();
      }
      result.added += batchResult.added;
      base::MutexLock lock(shared.mutex);
      facts[b] = {};
      vanished[b] = {};
      if (!saved) {
        result.saved = false;
        shared.stop = true;
        shared.changed.notify_all();
        return;
      }
      openUpTo(b + 2 + kBatchesAhead);
      shared.changed.notify_all();
    }
    base::MutexLock lock(shared.mutex);
    shared.stop = true;
    shared.changed.notify_all();
  };

  catalog.setTakingInMany(true);
  const std::size_t readers = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> writerTaken{false};
  // One thread commits, the others read; threads for this run only.
  dispatch::runOnThreads("header-reads", readers + 1, dispatch::Priority::kUserInitiated, [&] {
    if (!writerTaken.exchange(true)) {
      write();
    } else {
      read();
    }
  });
  catalog.setTakingInMany(false);
}

IndexProgress terminalProgress(std::size_t threshold) {
  if (::isatty(STDERR_FILENO) != 1) return {};
  auto shown = std::make_shared<int>(-1);
  return [threshold, shown](std::size_t done, std::size_t total) {
    if (total <= threshold) return;
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(done * kWidth / total);
    const int percent = static_cast<int>(done * 100 / total);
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
