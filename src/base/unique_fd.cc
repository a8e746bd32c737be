#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace dd::base {

void unique_fd::reset(int fd) {
  // close(2) frees the descriptor even when it fails (EINTR included on Linux), so it is never
  // retried: the number may already be another thread's new file.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int unique_fd::close() {
  const int fd = release();
  if (fd < 0 || ::close(fd) == 0) return 0;
  return errno;
}

}  // namespace dd::base
