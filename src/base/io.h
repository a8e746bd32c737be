// Whole reads and writes on a descriptor. read(2) and write(2) may move fewer bytes than
// asked (a pipe, a socket, a signal arriving mid-call); these loops go on until the whole
// buffer is moved, the end is reached or a real error comes. Any thread; blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dd::base {

// Writes every byte of `bytes` at the descriptor's offset. Success, or the failed call's errno
// (EIO for a write that moved nothing); how much was written before a failure is not said.
Status writeAll(int fd, std::span<const std::byte> bytes);
Status writeAll(int fd, std::string_view bytes);

// The same at `offset`, leaving the descriptor's own offset alone (pwrite(2)).
Status writeAllAt(int fd, std::string_view bytes, off_t offset);

// One read(2) into `buffer`, retried after EINTR: the count read, 0 at the end of the file.
Result<std::size_t> readSome(int fd, std::span<std::byte> buffer);

// Fills `buffer` unless the end comes first: the count read, short only at the end of the
// file. The errno of the failed call otherwise.
Result<std::size_t> readFull(int fd, std::span<std::byte> buffer);

// Everything from the descriptor's offset to the end. `sizeHint` (the size fstat gives, say)
// only saves reallocations.
Result<std::string> readAll(int fd, std::size_t sizeHint = 0);

// Up to `size` bytes at `offset` (pread(2), retried after EINTR), leaving the descriptor's own
// offset alone; fewer only at the end of the file or on an error, which the short answer is.
std::string readAt(int fd, off_t offset, std::size_t size);

}  // namespace dd::base
