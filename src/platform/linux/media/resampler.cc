#include "platform/linux/media/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dd::platform::linux_desktop {
namespace {

// Catmull-Rom, the kernel libvips calls cubic.
double catmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

constexpr int kWeightShift = 14;

// Calls `body` with the band count (1 or 3) as a constant, which turns the per-pixel band loops
// into plain moves.
template <typename Body>
void forEachBandCount(int bands, Body&& body) {
  if (bands == 3) {
    body.template operator()<3>();
  } else {
    body.template operator()<1>();
  }
}

}  // namespace

CubicTaps::CubicTaps(int inSize, int outSize)
    : shrink_(static_cast<double>(inSize) / outSize),
      support_(2 * shrink_),
      exact_(static_cast<std::size_t>(std::ceil(2 * support_)) + 1),
      weights_(exact_.size()) {}

int CubicTaps::place(int out) {
  const double centre = (out + 0.5) * shrink_ - 0.5;
  const int first = static_cast<int>(std::floor(centre - support_)) + 1;
  // Weights in 14-bit fixed point, summing to exactly one so that flat areas stay flat.
  double total = 0;
  for (std::size_t t = 0; t < exact_.size(); ++t) {
    exact_[t] = catmullRom((first + static_cast<int>(t) - centre) / shrink_);
    total += exact_[t];
  }
  int fixedTotal = 0;
  std::size_t biggest = 0;
  for (std::size_t t = 0; t < exact_.size(); ++t) {
    weights_[t] = static_cast<int>(std::lround(exact_[t] / total * (1 << kWeightShift)));
    fixedTotal += weights_[t];
    if (weights_[t] > weights_[biggest]) biggest = t;
  }
  weights_[biggest] += (1 << kWeightShift) - fixedTotal;
  return first;
}

RowReducer::RowReducer(int rowBytes, int inHeight, int outHeight, int batch)
    : rowBytes_(rowBytes),
      inHeight_(inHeight),
      outHeight_(outHeight),
      taps_(inHeight, outHeight),
      // The rows under one output row's kernel, and a batch arriving beyond them.
      ring_(taps_.count() + batch),
      rows_(static_cast<std::size_t>(ring_) * rowBytes),
      sums_(rowBytes) {
  first_ = taps_.place(0);
}

std::uint8_t* RowReducer::inputRow(int y) {
  return &rows_[static_cast<std::size_t>(y % ring_) * rowBytes_];
}

void RowReducer::arrived(int rows, const std::function<std::uint8_t*(int)>& out) {
  while (next_ < outHeight_ && std::min(first_ + taps_.count() - 1, inHeight_ - 1) < rows) {
    const std::vector<int>& weights = taps_.weights();
    auto row = [&](int t) { return inputRow(std::clamp(first_ + t, 0, inHeight_ - 1)); };
    std::int32_t* sum = sums_.data();
    const std::size_t size = sums_.size();
    // 16-bit products, the multiplications SSE2 has, as in narrowCubic.
    {
      const std::uint8_t* from = row(0);
      const std::int16_t weight = static_cast<std::int16_t>(weights[0]);
      for (std::size_t i = 0; i < size; ++i) {
        sum[i] = (1 << (kWeightShift - 1)) + weight * static_cast<std::int16_t>(from[i]);
      }
    }
    for (int t = 1; t < taps_.count(); ++t) {
      const std::uint8_t* from = row(t);
      const std::int16_t weight = static_cast<std::int16_t>(weights[t]);
      for (std::size_t i = 0; i < size; ++i) sum[i] += weight * static_cast<std::int16_t>(from[i]);
    }
    std::uint8_t* to = out(next_);
    for (std::size_t i = 0; i < size; ++i) {
      to[i] = static_cast<std::uint8_t>(std::clamp(sum[i] >> kWeightShift, 0, 255));
    }
    if (++next_ < outHeight_) first_ = taps_.place(next_);
  }
}

// Ours because the 8-bit vips_reduceh of the libvips we build against is plain C per sample: a
// sixth of a thumbnail's instructions. The columns are turned into rows first: every output row
// is then one weighted sum of whole input rows, with the same weights all along, which the
// compiler turns into vector code.
base::Result<VipsImagePtr> narrowCubic(VipsImage* in, int width, const std::string& what) {
  const int inWidth = vips_image_get_width(in);
  const int height = vips_image_get_height(in);
  const int bands = vips_image_get_bands(in);
  VipsImagePtr out(vips_image_new_memory());
  // The header (resolution, orientation, interpretation) is the input's, at the new width.
  if (vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_ANY, in, nullptr) != 0) {
    return base::Error(vipsError(what));
  }
  out->Xsize = width;
  if (vips_image_write_prepare(out.get()) != 0) return base::Error(vipsError(what));

  // Column c of the input, as a row of `height` pixels. Rows are padded to whole blocks of
  // kBlock, which lets the compiler vectorise the sums at -O2.
  constexpr std::size_t kBlock = 16;
  const std::size_t usedBytes = static_cast<std::size_t>(height) * bands;
  const std::size_t lineBytes = (usedBytes + kBlock - 1) / kBlock * kBlock;
  // 16-bit, so that the sums below are the multiplications SSE2 has.
  std::vector<std::int16_t> columns(static_cast<std::size_t>(inWidth) * lineBytes);
  forEachBandCount(bands, [&]<int kBands>() {
    for (int y = 0; y < height; ++y) {
      const VipsPel* row = VIPS_IMAGE_ADDR(in, 0, y);
      std::int16_t* to = &columns[static_cast<std::size_t>(y) * kBands];
      for (int c = 0; c < inWidth; ++c, to += lineBytes, row += kBands) {
        for (int b = 0; b < kBands; ++b) to[b] = row[b];
      }
    }
  });

  CubicTaps taps(inWidth, width);
  std::vector<std::int32_t> sums(lineBytes);
  const std::size_t outLineBytes = VIPS_IMAGE_SIZEOF_LINE(out.get());
  std::vector<std::uint8_t> line(lineBytes);
  for (int x = 0; x < width; ++x) {
    const int left = taps.place(x);
    const std::vector<int>& weights = taps.weights();

    std::int32_t* sum = sums.data();
    auto column = [&](int t) { return &columns[std::clamp(left + t, 0, inWidth - 1) * lineBytes]; };
    // The first tap starts the sums, with the rounding.
    {
      const std::int16_t* from = column(0);
      const std::int16_t weight = static_cast<std::int16_t>(weights[0]);
      for (std::size_t i = 0; i < lineBytes; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) {
          sum[i + j] = (1 << (kWeightShift - 1)) + weight * from[i + j];
        }
      }
    }
    for (int t = 1; t < taps.count(); ++t) {
      const std::int16_t* from = column(t);
      const std::int16_t weight = static_cast<std::int16_t>(weights[t]);
      for (std::size_t i = 0; i < lineBytes; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) sum[i + j] += weight * from[i + j];
      }
    }
    for (std::size_t i = 0; i < lineBytes; i += kBlock) {
      for (std::size_t j = 0; j < kBlock; ++j) {
        line[i + j] = static_cast<std::uint8_t>(std::clamp(sums[i + j] >> kWeightShift, 0, 255));
      }
    }
    forEachBandCount(bands, [&]<int kBands>() {
      const std::uint8_t* from = line.data();
      VipsPel* to = VIPS_IMAGE_ADDR(out.get(), x, 0);
      for (int y = 0; y < height; ++y, from += kBands, to += outLineBytes) {
        for (int b = 0; b < kBands; ++b) to[b] = from[b];
      }
    });
  }
  return out;
}

}  // namespace dd::platform::linux_desktop
