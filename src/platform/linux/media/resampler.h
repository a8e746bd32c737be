// The cubic reduce of 8-bit pictures that thumbnails of plain JPEGs spend their reduce in: the
// horizontal half over images in memory, the vertical half over rows as a decoder gives them.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_outcome.h"

namespace dd::platform::linux_desktop {

// The Catmull-Rom kernel (libvips' cubic) stretched over the input samples each output sample
// stands for, pixel centres aligned, as 14-bit fixed-point weights that sum to exactly one.
class CubicTaps {
 public:
  // From `inSize` samples to `outSize` (1 to inSize).
  CubicTaps(int inSize, int outSize);
  // How many input samples each output sample weighs.
  int count() const { return static_cast<int>(weights_.size()); }
  // Makes weights() those of output sample `out`; answers the input sample the first weighs,
  // which may lie before the first (and the last past the end): callers repeat the edge.
  int place(int out);
  const std::vector<int>& weights() const { return weights_; }

 private:
  double shrink_;
  double support_;
  std::vector<double> exact_;
  std::vector<int> weights_;
};

// The vertical half of the cubic reduce, fed rows top to bottom: each output row is made as
// soon as the input rows under its kernel have arrived, and only those are held, so that a
// decoder needs no whole picture in memory. One thread at a time.
class RowReducer {
 public:
  // Rows of `rowBytes` 8-bit samples, `inHeight` of them in, `outHeight` (1 to inHeight) out;
  // at most `batch` rows arrive between two calls of arrived.
  RowReducer(int rowBytes, int inHeight, int outHeight, int batch);
  RowReducer(const RowReducer&) = delete;
  RowReducer& operator=(const RowReducer&) = delete;

  // Where input row `y` is to be written; valid until the next call of arrived.
  std::uint8_t* inputRow(int y);
  // Input rows up to `rows` (exclusive) are written: writes every output row they complete,
  // in order, to out(row) (rowBytes each).
  void arrived(int rows, const std::function<std::uint8_t*(int)>& out);

 private:
  const int rowBytes_;
  const int inHeight_;
  const int outHeight_;
  CubicTaps taps_;
  const int ring_;
  std::vector<std::uint8_t> rows_;
  std::vector<std::int32_t> sums_;
  int next_ = 0;   // the next output row
  int first_ = 0;  // the first input row under its kernel
};

// `in` (8-bit, 1 or 3 bands, in memory) narrowed to `width` columns (1 to its own width) with
// the Catmull-Rom kernel stretched over the columns each output pixel stands for, pixel centres
// aligned and the edge pixels repeated outwards, as vips_reduceh does. The header
// (resolution, orientation, interpretation) is the input's. On failure: null and `what` with
// libvips' reason. Any thread; `in` is only read.
base::Result<VipsImagePtr> narrowCubic(VipsImage* in, int width, const std::string& what);

}  // namespace dd::platform::linux_desktop
