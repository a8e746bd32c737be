#include "storage/kept_list.h"

#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <deque>

#include "base/check.h"
#include "base/files.h"
#include "bridge/json_writer.h"
#include "bridge/options.h"
#include "storage/atomic_file.h"
#include "storage/folders.h"

namespace dd::storage {
namespace {

bool isNewline(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Unicode separators (Z*), the tab, U+000A to U+000D and U+0085.
bool isTrimmed(UChar32 c) {
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x20) return true;
  if (c < 0x80) return false;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// `line` is valid UTF-8.
std::string_view trim(std::string_view line) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(line.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isTrimmed(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (!isTrimmed(c)) break;
    end = previous;
  }
  return line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// True when the file form of `key` reads back as `key` itself: UTF-8 with no line break and
// nothing trimmed at either end.
bool readsBackAsItself(std::string_view key) {
  if (key.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  const auto length = static_cast<int32_t>(key.size());
  for (int32_t position = 0; position < length;) {
    UChar32 c;
    U8_NEXT(bytes, position, length, c);
    if (c < 0 || isNewline(c)) return false;
  }
  return trim(key).size() == key.size();
}

void toStandardError(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

template <typename Keys>
std::string joinLines(const Keys& keys) {
  std::size_t size = keys.empty() ? 0 : keys.size() - 1;
  for (const auto& key : keys) size += key.size();
  std::string text;
  text.reserve(size);
  bool first = true;
  for (const auto& key : keys) {
    if (!first) text.push_back('\n');
    first = false;
    text.append(key);
  }
  return text;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// {"keys": [items], "sharedCopy": false} as the writer would give it.
bridge::JsonText keptAnswerAround(std::string_view items) {
  constexpr std::string_view kBefore = "{\"keys\":[";
  constexpr std::string_view kAfter = "],\"sharedCopy\":false}";
  std::string text;
  text.reserve(kBefore.size() + items.size() + kAfter.size());
  text.append(kBefore).append(items).append(kAfter);
  return bridge::JsonText{std::move(text)};
}

// What tells the file as it was from the same file edited since: an edit in place changes
// the size or the times, a replacement the inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

std::optional<FileIdentity> identityOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

}  // namespace

// Keys that would not read back as sent are refused rather than stored in a cleaned-up form.
// Any cleaning (trimming " a" to "a", joining "a\nb" into "a b") invents a key the web layer
// never sent and can fold it into another key it did send, so that removing one removes both;
// the native side never looks inside keys, so it must not rewrite them. A refused key is simply
// absent from the answer, which is the truth about the list, and a remove of it has nothing to
// remove. The keys the web layer uses are asset URIs and item identifiers, which never hold
// line breaks or surrounding white space.
bool isStorableKey(std::string_view key) { return !key.empty() && readsBackAsItself(key); }

// Keys compared under canonical equivalence, without a copy of each ASCII key: those are
// their own canonical form and are held as views, so they must outlive the set. Lists of
// 100,000 keys are read on every update, so the table is one array of 8-byte slots (a 32-bit
// hash and the key's position), small enough to stay in cache; keys are only compared when
// their hashes agree.
class KeySet {
 public:
  explicit KeySet(std::size_t expected) {
    keys_.reserve(expected);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, expected * 2)), 0);
  }

  // False when an equivalent key is already present.
  bool insert(std::string_view key);
  bool contains(std::string_view key) const;

 private:
  static std::uint32_t hashOf(std::string_view canonical) {
    const std::size_t hash = std::hash<std::string_view>{}(canonical);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }
  // The slot holding `canonical`, or the free slot where it belongs.
  std::size_t find(std::string_view canonical, std::uint32_t hash) const;
  void grow();

  // Each slot: hash << 32 | (position in keys_ + 1); 0 is free.
  std::vector<std::uint64_t> slots_;
  std::vector<std::string_view> keys_;
  std::deque<std::string> owned_;  // canonical forms of non-ASCII keys; a deque keeps them in place
};

std::string canonicalKey(std::string_view key) {
  // ASCII text is its own canonical form; most keys are ASCII.
  if (isAscii(key)) return std::string(key);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(key);
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  const icu::UnicodeString normalized = nfc->normalize(text, status);
  if (U_FAILURE(status)) return std::string(key);
  std::string canonical;
  normalized.toUTF8String(canonical);
  return canonical;
}

std::size_t KeySet::find(std::string_view canonical, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t entry = slots_[slot];
    if (entry == 0) return slot;
    if (static_cast<std::uint32_t>(entry >> 32) == hash &&
        keys_[static_cast<std::uint32_t>(entry) - 1] == canonical) {
      return slot;
    }
  }
}

void KeySet::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t entry : old) {
    if (entry == 0) continue;
    std::size_t slot = (entry >> 32) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

bool KeySet::insert(std::string_view key) {
  std::string_view canonical = key;
  std::string normalized;
  if (!isAscii(key)) {
    normalized = canonicalKey(key);
    canonical = normalized;
  }
  const std::uint32_t hash = hashOf(canonical);
  const std::size_t slot = find(canonical, hash);
  if (slots_[slot] != 0) return false;
  if (!normalized.empty()) canonical = owned_.emplace_back(std::move(normalized));
  keys_.push_back(canonical);
  slots_[slot] = (std::uint64_t{hash} << 32) | static_cast<std::uint32_t>(keys_.size());
  if (keys_.size() * 2 > slots_.size()) grow();
  return true;
}

bool KeySet::contains(std::string_view key) const {
  if (isAscii(key)) return slots_[find(key, hashOf(key))] != 0;
  const std::string canonical = canonicalKey(key);
  return slots_[find(canonical, hashOf(canonical))] != 0;
}

namespace {

std::size_t lineCount(std::string_view bytes) {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
}

}  // namespace

// The keys of `bytes`; `seen` receives their canonical forms, as views into `bytes`.
std::optional<std::vector<std::string>> parseKeptFile(std::string_view bytes, KeySet& seen) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(lineCount(bytes));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t lineStart = 0;
  int32_t position = 0;
  auto takeLine = [&](int32_t end) {
    std::string_view line = trim(bytes.substr(static_cast<std::size_t>(lineStart),
                                              static_cast<std::size_t>(end - lineStart)));
    if (!line.empty() && seen.insert(line)) keys.emplace_back(line);
  };
  while (position < length) {
    // Most bytes are ASCII and not line ends: one comparison each.
    const uint8_t byte = data[position];
    if (byte < 0x80) {
      if (byte >= 0x0A && byte <= 0x0D) {
        takeLine(position);
        lineStart = position + 1;
      }
      ++position;
      continue;
    }
    const int32_t characterStart = position;
    UChar32 c;
    U8_NEXT(data, position, length, c);
    if (c < 0) return std::nullopt;  // not UTF-8
    if (isNewline(c)) {
      takeLine(characterStart);
      lineStart = position;
    }
  }
  takeLine(length);
  return keys;
}

std::optional<std::vector<std::string>> parseKeptFile(std::string_view bytes) {
  KeySet seen(lineCount(bytes));  // views into `bytes`, which outlives it
  return parseKeptFile(bytes, seen);
}

// Keys in a deque, so that appending never moves the ones the set holds views of.
struct KeptList::Parsed {
  std::optional<FileIdentity> identity;  // of the file holding exactly `keys`
  std::deque<std::string> keys;
  std::unique_ptr<KeySet> seen;  // the canonical forms of `keys`; null until needed
  // `keys` in the file's form, and as the elements of the answer's JSON array, once made: an
  // update that only adds appends to them.
  std::optional<std::string> text;
  std::optional<std::string> answerItems;

  bridge::JsonText answer() {
    if (!answerItems) {
      answerItems.emplace();
      for (const auto& key : keys) appendItem(key, &key == &keys.front());
    }
    return keptAnswerAround(*answerItems);
  }
  void appendItem(std::string_view key, bool first) {
    if (!first) answerItems->push_back(',');
    bridge::appendJsonString(*answerItems, key);
  }

  KeySet& present() {
    if (!seen) {
      seen = std::make_unique<KeySet>(keys.size() + 16);
      for (const auto& key : keys) seen->insert(key);
    }
    return *seen;
  }
};

KeptList::KeptList(std::shared_ptr<platform::Environment> environment,
                   dispatch::SerialQueue& storeQueue, WriteFile write, Report report)
    : environment_(std::move(environment)),
      storeQueue_(storeQueue),
      write_(write ? std::move(write) : WriteFile(replaceFileAtomically)),
      report_(report ? std::move(report) : Report(toStandardError)) {}

std::filesystem::path KeptList::keptFile() const {
  return appSupportDir(*environment_) / kKeptFileName;
}

KeptList::FileState KeptList::unreadableFile() {
  FileState state;
  state.unreadable = true;
  return state;
}

KeptList::FileState KeptList::readFileState() const {
  FileContents contents = readWholeFile(keptFile());
  if (contents.status == ReadStatus::kMissing) return {};
  if (contents.status == ReadStatus::kFailed) return unreadableFile();
  std::optional<std::vector<std::string>> keys = parseKeptFile(contents.bytes);
  if (!keys) return unreadableFile();
  return {std::move(*keys), false};
}

std::shared_ptr<KeptList::Parsed> KeptList::currentList(const std::filesystem::path& file,
                                                        bool& unreadable) const {
  unreadable = false;
  // Whether the file is unreadable matters only to a write, which finds out itself (see save).
  if (unsaved_) return unsaved_;
  // Taken before reading: should the file change meanwhile, the copy only looks older than it
  // is and the next call reads again.
  const std::optional<FileIdentity> identity = identityOf(file);
  if (parsed_ && identity && parsed_->identity == identity) return parsed_;
  parsed_.reset();
  FileState state = readFileState();
  if (state.unreadable) {
    unreadable = true;
    return nullptr;
  }
  auto list = std::make_shared<Parsed>();
  list->keys.assign(std::make_move_iterator(state.keys.begin()),
                    std::make_move_iterator(state.keys.end()));
  if (identity) {
    list->identity = identity;
    parsed_ = list;
  }
  return list;
}

std::vector<std::string> KeptList::readKeptUnlocked() const {
  DD_DCHECK(storeQueue_.isCurrent());
  bool unreadable = false;
  std::shared_ptr<Parsed> list = currentList(keptFile(), unreadable);
  if (!list) return {};
  return {list->keys.begin(), list->keys.end()};
}

void KeptList::writeKeptUnlocked(const std::vector<std::string>& keys) const {
  DD_DCHECK(storeQueue_.isCurrent());
  bool unreadable = false;
  currentList(keptFile(), unreadable);
  parsed_.reset();
  auto list = std::make_shared<Parsed>();
  for (const auto& key : keys) {
    if (!isStorableKey(key)) continue;
    list->keys.push_back(key);
    if (!list->present().insert(list->keys.back())) list->keys.pop_back();
  }
  save(std::move(list), unreadable);
}

bool KeptList::writeKeys(std::string_view text, bool replacingUnreadable) const {
  const std::filesystem::path file = keptFile();
  // A write killed mid-way leaves its temporary behind; only this queue writes the list, so
  // every temporary older than this write is such a leftover.
  removeStaleTemporaries(file, std::filesystem::file_time_type::clock::now());
  if (replacingUnreadable &&
      !moveAside(file, std::string(kUnreadableKeptSuffix) + dd::base::utcTimestampForFileName())) {
    // The bytes we could not read stay where they are rather than be overwritten.
    return false;
  }
  return write_(file, text);
}

void KeptList::save(std::shared_ptr<Parsed> list, bool replacingUnreadable) const {
  const std::filesystem::path file = keptFile();
  // A list kept in memory was not read from the file, so the file's state is not known yet.
  if (unsaved_) replacingUnreadable = readFileState().unreadable;
  list->identity.reset();
  if (!list->text) list->text = joinLines(list->keys);
  if (writeKeys(*list->text, replacingUnreadable)) {
    list->identity = identityOf(file);
    parsed_ = list->identity ? std::move(list) : nullptr;
    if (unsaved_) {
      unsaved_.reset();
      unsavedFlag_->store(false);
      report_("dedodurur: the kept list can be written again; every kept key is saved in " +
              file.string());
    }
    return;
  }
  parsed_.reset();
  if (!unsaved_) {
    report_("dedodurur: the kept list cannot be written to " + file.string() +
            "; its changes are kept for this run and saved once it works again");
  }
  unsaved_ = std::move(list);
  unsavedFlag_->store(true);
}

void KeptList::getKept(const bridge::CallPtr& call) {
  storeQueue_.post([this, call] {
    DD_DCHECK(storeQueue_.isCurrent());
    bool unreadable = false;
    std::shared_ptr<Parsed> list = currentList(keptFile(), unreadable);
    call->resolve(list ? list->answer() : keptAnswerAround(""));
  });
}

void KeptList::updateKept(const bridge::CallPtr& call) {
  const bool clear = call->optionBool("clear").value_or(false);
  std::vector<std::string> add =
      bridge::optionStringList(*call, "add").value_or(std::vector<std::string>{});
  std::vector<std::string> remove =
      bridge::optionStringList(*call, "remove").value_or(std::vector<std::string>{});
  storeQueue_.post([this, call, clear, add = std::move(add), remove = std::move(remove)] {
    DD_DCHECK(storeQueue_.isCurrent());
    const std::filesystem::path file = keptFile();
    // Read also when clearing, to know whether the write replaces a file it could not read.
    bool unreadable = false;
    std::shared_ptr<Parsed> list = currentList(file, unreadable);
    // Changed in place from here on, so no longer the file's copy until written.
    parsed_.reset();
    if (clear || !list) list = std::make_shared<Parsed>();
    std::deque<std::string>& keys = list->keys;
    if (!remove.empty() && !keys.empty()) {
      KeySet removed(remove.size());
      for (const auto& key : remove) removed.insert(key);
      const std::size_t before = keys.size();
      std::erase_if(keys, [&](const std::string& key) { return removed.contains(key); });
      // Moved keys leave the set's views behind.
      if (keys.size() != before) {
        list->seen.reset();
        list->text.reset();
        list->answerItems.reset();
      }
    }
    if (!add.empty()) {
      KeySet& present = list->present();
      for (const auto& key : add) {
        if (!isStorableKey(key)) continue;
        keys.push_back(key);
        if (!present.insert(keys.back())) {
          keys.pop_back();
          continue;
        }
        if (list->text) {
          if (keys.size() > 1) list->text->push_back('\n');
          list->text->append(key);
        }
        if (list->answerItems) list->appendItem(key, keys.size() == 1);
      }
    }
    save(list, unreadable);
    call->resolve(list->answer());
  });
}

}  // namespace dd::storage
