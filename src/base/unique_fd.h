// Sole ownership of a file descriptor: it is closed exactly once, when its owner goes, on
// every path out of the code that opened it.
#pragma once

namespace dd::base {

class unique_fd {
 public:
  unique_fd() = default;
  // Takes `fd` over; a negative one means none.
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  // The descriptor, still owned here; -1 when there is none.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Hands the descriptor to the caller, who must close it; leaves this one empty.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (ignoring how the close went) and takes `fd` over.
  void reset(int fd = -1);

  // Closes now and tells how it went: 0, or the errno of close(2), which may carry the error of
  // a delayed write-back (NFS, a full disk). Empty afterwards either way; 0 when already empty.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace dd::base
