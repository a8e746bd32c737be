// JPEG encoding of the pictures the image manager hands out, by libjpeg on the calling thread.
#pragma once

#include <vips/vips.h>

#include <optional>
#include <string>

namespace dd::platform::linux_desktop {

// `image` (8-bit, 1 band grey or 3 bands sRGB, in memory) as the bytes libvips' jpegsave writes
// with "strip" at `quality` (1 to 100): baseline, the standard Huffman tables, chroma halved
// both ways below quality 90 and kept whole from 90, no JFIF or other marker. libvips' own save
// hands the rows to a worker thread and back, which doubled the cost of a thumbnail's encode.
// Nothing for another kind of image, or when libjpeg fails. Any thread; `image` is only read.
std::optional<std::string> encodeJpeg(VipsImage* image, int quality);

}  // namespace dd::platform::linux_desktop
