// The horizontal half of the cubic reduce for 8-bit images in memory: what thumbnails of plain
// JPEGs spend most of their reduce in.
#pragma once

#include <vips/vips.h>

#include <string>

#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_outcome.h"

namespace dd::platform::linux_desktop {

// `in` (8-bit, 1 or 3 bands, in memory) narrowed to `width` columns (1 to its own width) with
// the Catmull-Rom kernel stretched over the columns each output pixel stands for, pixel centres
// aligned and the edge pixels repeated outwards, as vips_reduceh does. The header
// (resolution, orientation, interpretation) is the input's. On failure: null and `what` with
// libvips' reason. Any thread; `in` is only read.
base::Result<VipsImagePtr> narrowCubic(VipsImage* in, int width, const std::string& what);

}  // namespace dd::platform::linux_desktop
