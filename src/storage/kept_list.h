// The kept list: the keys the user decided to keep, in "kept.txt" in the support folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plugin_call.h"
#include "dispatch/worker_pool.h"
#include "platform/environment.h"

namespace dd::storage {

inline constexpr std::string_view kKeptFileName = "kept.txt";
inline constexpr std::string_view kUnreadableKeptSuffix = ".unreadable-";

// What the file's bytes say: the keys of its lines (split at any Unicode newline, trimmed of
// Unicode white space, blanks and repeats dropped; repeats compared under canonical
// equivalence), or nothing when the bytes are not UTF-8.
std::optional<std::vector<std::string>> parseKeptFile(std::string_view bytes);

// The key under which canonically equivalent texts meet (their NFC form).
std::string canonicalKey(std::string_view key);

// Whether `key` can be kept: the file holds it so that reading gives back exactly `key`
// (valid UTF-8, not empty, no line break of any kind, no white space at either end).
bool isStorableKey(std::string_view key);

// A write that fails (a full disk, a read-only folder) is not forgotten: the list stays in
// memory for the run, every read answers it, and every later write tries again to put it in
// the file. The first failure and the first write that works again each send one line to
// `report`, so that a failing disk neither goes unnoticed nor floods the terminal.
class KeptList {
 public:
  // Puts `text` in place of the file at `path`, whole or not at all; false when it could not.
  using WriteFile = std::function<bool(const std::filesystem::path& path, std::string_view text)>;
  using Report = std::function<void(const std::string& line)>;

  // `write` defaults to replaceFileAtomically, `report` to standard error.
  KeptList(std::shared_ptr<platform::Environment> environment, dispatch::SerialQueue& storeQueue,
           WriteFile write = nullptr, Report report = nullptr);
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;

  // {"keys": the list, "sharedCopy": false}, read on storeQueue (the unsaved list while a
  // write is failing). Never rejects.
  void getKept(const bridge::CallPtr& call);

  // Options "clear" (bool), "remove" and "add" (arrays of strings, else empty). On
  // storeQueue: start from [] when clearing, else from the list; drop the removed keys; append
  // the new storable keys not yet present, as sent (others are refused: see isStorableKey);
  // write the file; answer the list now kept, also when the write failed and it is only kept
  // in memory. Never rejects.
  void updateKept(const bridge::CallPtr& call);

  // The list: the unsaved one while a write is failing, else the file's; empty when the file
  // is missing, unreadable or not UTF-8. storeQueue only.
  std::vector<std::string> readKeptUnlocked() const;
  // Makes the storable keys of `keys` the list and replaces the file with them joined by line
  // feeds. A file that exists but cannot be read, or is not UTF-8, is first moved aside to
  // "kept.txt.unreadable-<UTC time>", so that no write destroys a list it could not
  // understand. On failure the list is kept in memory and retried by the next write.
  // storeQueue only.
  void writeKeptUnlocked(const std::vector<std::string>& keys) const;

  // True while the list holds keys its file has not taken; shared so that a reader on any
  // thread may outlive the list.
  std::shared_ptr<const std::atomic<bool>> unsavedFlag() const { return unsavedFlag_; }

 private:
  struct FileState {
    std::vector<std::string> keys;
    bool unreadable = false;  // the file exists but its keys could not be read
  };

  // The list as this object last read or wrote the file (see kept_list.cc).
  struct Parsed;

  std::filesystem::path keptFile() const;
  FileState readFileState() const;
  static FileState unreadableFile();
  // The file's list: the parsed copy while the file is as it was left, else read anew;
  // nothing when the file exists but could not be read.
  std::shared_ptr<Parsed> currentList(const std::filesystem::path& file, bool& unreadable) const;
  // False when the text could not be put in place.
  bool writeKeys(std::string_view text, bool replacingUnreadable) const;
  // Writes `list`; on failure keeps it as the unsaved list. Reports a change between the two.
  void save(std::shared_ptr<Parsed> list, bool replacingUnreadable) const;

  const std::shared_ptr<platform::Environment> environment_;
  dispatch::SerialQueue& storeQueue_;
  const WriteFile write_;
  const Report report_;
  // The list whose last write failed: what reads answer and the next write starts from, until
  // a write succeeds. storeQueue only.
  mutable std::shared_ptr<Parsed> unsaved_;
  // Whether unsaved_ is set, for readers off storeQueue.
  const std::shared_ptr<std::atomic<bool>> unsavedFlag_ =
      std::make_shared<std::atomic<bool>>(false);
  // Reused by the next call while the file is unchanged, so that an update of a long list
  // does not parse it again; storeQueue only.
  mutable std::shared_ptr<Parsed> parsed_;
};

}  // namespace dd::storage
