// Owned LibRaw objects (the thread-safe libraw_r build), given back when the owner goes. A
// LibRaw processor holds the decoder's whole state, some hundreds of kilobytes, and so lives
// on the heap; the pictures it makes are freed by LibRaw itself.
#pragma once

#include <libraw/libraw.h>

#include <cstddef>
#include <memory>

namespace dd::platform::linux_desktop::raw {

using Processor = std::unique_ptr<LibRaw>;

struct ProcessedImageFree {
  void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};
// A developed picture or an unpacked thumbnail, from dcraw_make_mem_image / _thumb.
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageFree>;

}  // namespace dd::platform::linux_desktop::raw
