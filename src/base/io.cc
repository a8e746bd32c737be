/*
 * Wraps the POSIX read and write calls so that callers need not deal with interrupted calls, nor
 * writers with partial transfers. The writers share writeLoop(), and readFull() and readAll()
 * build on readSome(). readAt() and writeAllAt() take an offset and leave the descriptor's own
 * position alone; the others move it.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace dd::base {
namespace {

template <typename Write>
Status writeLoop(std::span<const std::byte> bytes, const char* what, Write write) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // If the first call takes 4 of 10 bytes, the next gets the last 6 and `done` = 4. An error
    // midway leaves the earlier bytes written.
    const ssize_t n = write(bytes.data() + done, bytes.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(what);
    }
    // A write of a non-empty buffer that moves nothing would loop for good.
    if (n == 0) return systemError(what, EIO);
    done += static_cast<std::size_t>(n);
  }
  return okStatus();
}

}  // namespace

Status writeAll(int fd, std::span<const std::byte> bytes) {
  return writeLoop(bytes, "write", [fd](const std::byte* data, std::size_t size, std::size_t) {
    return ::write(fd, data, size);
  });
}

Status writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

Status writeAllAt(int fd, std::string_view bytes, off_t offset) {
  return writeLoop(std::as_bytes(std::span(bytes.data(), bytes.size())), "pwrite",
                   [fd, offset](const std::byte* data, std::size_t size, std::size_t done) {
                     // pwrite does not advance by itself: with offset 100 and 4 bytes done, the
                     // next piece goes to 104.
                     return ::pwrite(fd, data, size, offset + static_cast<off_t>(done));
                   });
}

// Zero means the end of the file only for a non-empty buffer.
Result<std::size_t> readSome(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemError("read");
  }
}

Result<std::size_t> readFull(int fd, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    Result<std::size_t> got = readSome(fd, buffer.subspan(done));
    if (!got.ok()) return got.error();
    // An early end is no error; the caller compares the count with the buffer's size.
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

Result<std::string> readAll(int fd, std::size_t sizeHint) {
  std::string text;
  // The hint only saves reallocations; reading goes on to the end of the file whatever its size.
  text.reserve(sizeHint);
  std::byte buffer[1 << 16];
  for (;;) {
    Result<std::size_t> got = readSome(fd, buffer);
    if (!got.ok()) return got.error();
    if (*got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

std::string readAt(int fd, off_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // An error and the end of the file both stop here, and the caller sees only a shorter string.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace dd::base
