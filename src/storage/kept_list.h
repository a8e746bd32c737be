// The kept list: the keys the user decided to keep, in "kept.txt" in the support folder.
#pragma once

#include <filesystem>
#include <memory>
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

class KeptList {
 public:
  KeptList(std::shared_ptr<platform::Environment> environment, dispatch::SerialQueue& storeQueue);
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;

  // {"keys": the list, "sharedCopy": false}, read on storeQueue.
  void getKept(const bridge::CallPtr& call);

  // Options "clear" (bool), "remove" and "add" (arrays of strings, else empty). On
  // storeQueue: start from [] when clearing, else from the file; drop the removed keys; append
  // the new non-empty keys not yet present, as sent; write the file; answer the list written.
  void updateKept(const bridge::CallPtr& call);

  // The list in the file; empty when it is missing, unreadable or not UTF-8. storeQueue only.
  std::vector<std::string> readKeptUnlocked() const;
  // Replaces the file with the keys joined by line feeds. A file that exists but cannot be
  // read, or is not UTF-8, is first moved aside to "kept.txt.unreadable-<UTC time>", so that
  // no write destroys a list it could not understand. Failures are silent. storeQueue only.
  void writeKeptUnlocked(const std::vector<std::string>& keys) const;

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

  const std::shared_ptr<platform::Environment> environment_;
  dispatch::SerialQueue& storeQueue_;
  // Reused by the next call while the file is unchanged, so that an update of a long list
  // does not parse it again; storeQueue only.
  mutable std::shared_ptr<Parsed> parsed_;
};

}  // namespace dd::storage
