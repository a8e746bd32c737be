// An owned reference to a libvips object (a GObject), given back when the owner goes.
#pragma once

#include <glib-object.h>
#include <vips/vips.h>

#include <memory>

namespace dd::platform::linux_desktop {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;

}  // namespace dd::platform::linux_desktop
