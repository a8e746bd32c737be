// File operations that every room keeps its data safe with.
#pragma once

#include <filesystem>
#include <string>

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

// The current UTC time as "YYYYMMDDTHHMMSSZ", for names of files kept aside.
std::string utcTimestampForFileName();

}  // namespace dd::base
