// File operations that every room keeps its data safe with.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dd::base {

// Renames `from` to `to` unless something already stands at `to`: 0, or the errno (EEXIST
// then). A file kept aside must never replace an earlier one. File systems without
// RENAME_NOREPLACE get a check first, at the cost of a race with another process doing the
// same at the same moment.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Folders we create are this user's alone (what is in them says what is on the machine).
inline constexpr unsigned kPrivateFolderMode = 0700;
// And so are the files we write.
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `folder` and any missing folders above it with kPrivateFolderMode, as mkdir -p
// would; folders that exist keep their mode. The mode is given at creation, so the process
// umask is neither read nor changed (threads may share it). True when `folder` is a folder
// afterwards.
bool createPrivateFolders(const std::filesystem::path& folder);

// Creates `file` empty with kPrivateFileMode when it does not exist, so that a library that
// creates files with its own mode (SQLite: 0644, and its journals after the database) finds
// it made already. Leaves an existing file as it is.
void createPrivateFile(const std::filesystem::path& file);

// Replaces `path` with `bytes` so that a reader, or the file after a crash or power loss,
// shows either the old content or the new, never a mix: a temporary file in the same folder
// (named atomicTemporaryPrefix(path) and six random characters), fsync, rename over `path`,
// fsync of the folder. False when the new content could not be put in place; `path` then keeps
// its old content and no temporary file is left behind.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The name of replaceFileAtomically's temporary for `path` without its random part; hidden, so
// that file managers leave it alone.
std::string atomicTemporaryPrefix(const std::filesystem::path& path);

// fsync of a folder, which makes the renames into it durable. False when it failed.
bool syncFolder(const std::filesystem::path& folder);

// The current UTC time as "YYYYMMDDTHHMMSSZ", for names of files kept aside.
std::string utcTimestampForFileName();

}  // namespace dd::base
