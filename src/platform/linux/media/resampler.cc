#include "platform/linux/media/resampler.h"

#include <algorithm>
#include <array>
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
constexpr std::int32_t kRounding = 1 << (kWeightShift - 1);

// The sums both halves of the reduce spend their time in, built for AVX2 as well as for the
// baseline (the processor picks one as the program loads): twice the samples an instruction
// where AVX2 is there. 16-bit products, the multiplications SSE2 and AVX2 have.
[[gnu::target_clones("avx2", "default")]] void addWeighted(std::int32_t* __restrict sum,
                                                           const std::uint8_t* __restrict from,
                                                           std::int16_t weight, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) sum[i] += weight * static_cast<std::int16_t>(from[i]);
}

[[gnu::target_clones("avx2", "default")]] void addWeighted(std::int32_t* __restrict sum,
                                                           const std::int16_t* __restrict from,
                                                           std::int16_t weight, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) sum[i] += weight * from[i];
}

[[gnu::target_clones("avx2", "default")]] void toSamples(const std::int32_t* __restrict sum,
                                                         std::uint8_t* __restrict to,
                                                         std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    to[i] = static_cast<std::uint8_t>(std::clamp(sum[i] >> kWeightShift, 0, 255));
  }
}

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
    std::fill(sum, sum + size, kRounding);
    for (int t = 0; t < taps_.count(); ++t) {
      addWeighted(sum, row(t), static_cast<std::int16_t>(weights[t]), size);
    }
    toSamples(sum, out(next_), size);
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
  // A band of rows at a time, so that each column receives a run of neighbouring samples
  // rather than one sample per cache line.
  constexpr int kRowsAtOnce = 16;
  forEachBandCount(bands, [&]<int kBands>() {
    std::array<const VipsPel*, kRowsAtOnce> from{};
    for (int top = 0; top < height; top += kRowsAtOnce) {
      const int rows = std::min(kRowsAtOnce, height - top);
      for (int y = 0; y < rows; ++y) from[y] = VIPS_IMAGE_ADDR(in, 0, top + y);
      for (int c = 0; c < inWidth; ++c) {
        std::int16_t* to = &columns[static_cast<std::size_t>(c) * lineBytes +
                                    static_cast<std::size_t>(top) * kBands];
        for (int y = 0; y < rows; ++y, to += kBands) {
          for (int b = 0; b < kBands; ++b) to[b] = from[y][c * kBands + b];
        }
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
    std::fill(sums.begin(), sums.end(), kRounding);
    for (int t = 0; t < taps.count(); ++t) {
      addWeighted(sum, column(t), static_cast<std::int16_t>(weights[t]), lineBytes);
    }
    toSamples(sum, line.data(), lineBytes);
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
