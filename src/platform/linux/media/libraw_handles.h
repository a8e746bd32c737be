// Owned LibRaw objects (the thread-safe libraw_r build), given back when the owner goes. A
// LibRaw processor holds the decoder's whole state, some hundreds of kilobytes, and so lives
// on the heap; the pictures it makes are freed by LibRaw itself.
#pragma once

#include <libraw/libraw.h>
#include <sys/mman.h>

#include <cstddef>
#include <memory>

namespace dd::platform::linux_desktop::raw {

using Processor = std::unique_ptr<LibRaw>;

struct ProcessedImageFree {
  void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};
// A developed picture or an unpacked thumbnail, from dcraw_make_mem_image / _thumb.
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageFree>;

// A read-only mapping of a file, unmapped when the owner goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const void* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  const void* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void reset() {
    if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }

  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace dd::platform::linux_desktop::raw
