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

// The current UTC time as "YYYYMMDDTHHMMSSZ", for names of files kept aside.
std::string utcTimestampForFileName();

}  // namespace dd::base
