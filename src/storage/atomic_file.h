// Whole-file reads and crash-safe whole-file replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dd::storage {

enum class ReadStatus { kRead, kMissing, kFailed };

struct FileContents {
  ReadStatus status = ReadStatus::kMissing;
  std::string bytes;  // all of the file when status is kRead
};

// Reads the whole file. kMissing only when it does not exist; any other failure is kFailed.
FileContents readWholeFile(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader, or the file after a crash or power loss,
// shows either the old content or the new, never a mix: a temporary file in the same folder,
// fsync, rename over `path`, fsync of the folder. False when the new content could not be put
// in place; `path` then keeps its old content and no temporary file is left behind.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that replaceFileAtomically(path, ...) calls left behind when the
// process was killed between creating and renaming them: regular files of that name pattern in
// `path`'s folder last modified before `before`. Ones being written now are newer, so a call
// made just before a replacement never removes a file still in use. Failures are ignored.
void removeStaleTemporaries(const std::filesystem::path& path,
                            std::filesystem::file_time_type before);

// Renames `path` to `path` + `suffix` (then "-2", "-3", ... when taken), never replacing an
// existing file. The new path, or nothing when the rename failed.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path,
                                               const std::string& suffix);

}  // namespace dd::storage
