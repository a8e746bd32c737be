/*
 * Reduces a grey picture to small numbers and strings that can be compared. Both the hash and the
 * resizing rest on one box-filter average, which works out the source pixels under each target
 * cell and then averages along rows and down columns. The hash feeds a 32 x 32 average through a
 * cosine table built once. The miniature and the reduced picture for the sharpness score come from
 * the resizing, which rounds the averages back to bytes. Apart from that constant table, no state
 * outlives a call.
 */
#include "similarity/perceptual.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace dd::similarity {
namespace {

constexpr int kHashSide = 32;
constexpr int kLowFrequencies = 8;

// Box-filter weights of the source pixels [0, from) that fall into each of `to` cells.
struct Span {
  int first = 0;
  int last = 0;  // inclusive
  double firstWeight = 1;
  double lastWeight = 1;
};

// Cell i covers the source interval [i * scale, (i + 1) * scale), and the end weights are the
// covered parts of its outer pixels. From 5 to 2 the scale is 2.5: cell 0 takes pixels 0 to 2 with
// weights 1, 1, 0.5, and cell 1 takes pixels 2 to 4 with 0.5, 1, 1. Both sizes must be positive.
std::vector<Span> spansFor(int from, int to) {
  std::vector<Span> spans(static_cast<std::size_t>(to));
  const double scale = static_cast<double>(from) / to;
  for (int i = 0; i < to; ++i) {
    const double begin = i * scale;
    const double end = (i + 1) * scale;
    Span& span = spans[static_cast<std::size_t>(i)];
    span.first = static_cast<int>(std::floor(begin));
    // Rounding can push the last end slightly above `from`; the limit keeps the index inside the
    // picture.
    span.last = std::min(from - 1, static_cast<int>(std::ceil(end)) - 1);
    span.firstWeight = std::min(end, span.first + 1.0) - begin;
    // A cell within one pixel, as when enlarging, has a single weight, and the loops that read it
    // test for the first pixel before the last.
    span.lastWeight = span.last == span.first ? span.firstWeight : end - span.last;
  }
  return spans;
}

std::vector<double> areaAverage(const platform::GreyImage& image, int width, int height) {
  const std::vector<Span> columns = spansFor(image.width, width);
  const std::vector<Span> rows = spansFor(image.height, height);
  // Rows first into a buffer of `width` columns per source row, then columns.
  std::vector<double> horizontal(static_cast<std::size_t>(width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* line = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    for (int x = 0; x < width; ++x) {
      const Span& span = columns[static_cast<std::size_t>(x)];
      double sum = 0;
      double weight = 0;
      for (int s = span.first; s <= span.last; ++s) {
        const double w = s == span.first ? span.firstWeight : s == span.last ? span.lastWeight : 1;
        sum += w * line[s];
        weight += w;
      }
      // Dividing by the summed weights makes this an average, so cells of any width stay on the
      // scale of the source.
      horizontal[static_cast<std::size_t>(y) * width + x] = weight > 0 ? sum / weight : 0;
    }
  }
  std::vector<double> out(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const Span& span = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      double sum = 0;
      double weight = 0;
      for (int s = span.first; s <= span.last; ++s) {
        const double w = s == span.first ? span.firstWeight : s == span.last ? span.lastWeight : 1;
        sum += w * horizontal[static_cast<std::size_t>(s) * width + x];
        weight += w;
      }
      out[static_cast<std::size_t>(y) * width + x] = weight > 0 ? sum / weight : 0;
    }
  }
  return out;
}

// Row u holds frequency u, so callers index by the frequency itself. The usual DCT scale factors
// are left out: they are equal for all frequencies from 1 up, and a common factor does not change
// which coefficients lie above the median.
const std::array<std::array<double, kHashSide>, kLowFrequencies + 1>& dctBasis() {
  static const auto basis = [] {
    std::array<std::array<double, kHashSide>, kLowFrequencies + 1> table{};
    for (int u = 0; u <= kLowFrequencies; ++u) {
      for (int x = 0; x < kHashSide; ++x) {
        table[u][x] = std::cos(std::numbers::pi * (2 * x + 1) * u / (2.0 * kHashSide));
      }
    }
    return table;
  }();
  return basis;
}

}  // namespace

platform::GreyImage areaResize(const platform::GreyImage& image, int width, int height) {
  platform::GreyImage out;
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return out;
  const std::vector<double> averaged = areaAverage(image, width, height);
  out.width = width;
  out.height = height;
  out.pixels.resize(averaged.size());
  for (std::size_t i = 0; i < averaged.size(); ++i) {
    // The limits are long because std::lround returns long and std::clamp needs one type.
    out.pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(averaged[i]), 0L, 255L));
  }
  return out;
}

std::string miniature(const platform::GreyImage& image) {
  const platform::GreyImage small = areaResize(image, kMiniatureSide, kMiniatureSide);
  return std::string(small.pixels.begin(), small.pixels.end());
}

std::optional<double> miniatureDifference(const std::string& a, const std::string& b) {
  constexpr std::size_t kSize = kMiniatureSide * kMiniatureSide;
  if (a.size() != kSize || b.size() != kSize) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    // Plain char may be signed: byte 200 would read as -56, and its distance from 100 would come
    // out as 156 instead of 100.
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                    static_cast<int>(static_cast<unsigned char>(b[i])));
  }
  return sum / kSize;
}

std::uint64_t perceptualHash(const platform::GreyImage& image) {
  if (image.width <= 0 || image.height <= 0) return 0;
  const std::vector<double> small = areaAverage(image, kHashSide, kHashSide);
  const auto& basis = dctBasis();
  // Separable DCT, only the rows and columns 1..8 the hash keeps.
  std::array<std::array<double, kHashSide>, kLowFrequencies> rowPass{};
  for (int v = 1; v <= kLowFrequencies; ++v) {
    for (int x = 0; x < kHashSide; ++x) {
      double sum = 0;
      for (int y = 0; y < kHashSide; ++y) sum += basis[v][y] * small[y * kHashSide + x];
      rowPass[v - 1][x] = sum;
    }
  }
  std::array<double, kLowFrequencies * kLowFrequencies> coefficients{};
  for (int v = 0; v < kLowFrequencies; ++v) {
    for (int u = 1; u <= kLowFrequencies; ++u) {
      double sum = 0;
      for (int x = 0; x < kHashSide; ++x) sum += basis[u][x] * rowPass[v][x];
      // This index is also the bit number: vertical frequency 2 with horizontal frequency 3 gives
      // 1 * 8 + 2 = bit 10. Changing the order would make new hashes incomparable with stored
      // ones.
      coefficients[v * kLowFrequencies + (u - 1)] = sum;
    }
  }
  // Selection reorders its input, so it works on a copy and the coefficients keep their bit
  // positions.
  std::array<double, kLowFrequencies* kLowFrequencies> sorted = coefficients;
  std::nth_element(sorted.begin(), sorted.begin() + 32, sorted.end());
  const double upper = sorted[32];
  // After nth_element the 32 smaller values stand in front in no order, so their maximum is the
  // 32nd smallest; with the 33rd it gives the median of 64 values.
  const double lower = *std::max_element(sorted.begin(), sorted.begin() + 32);
  const double median = (upper + lower) / 2;
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    // The comparison is strict, so ties with the median stay 0 and at most 32 bits are set.
    if (coefficients[i] > median) hash |= std::uint64_t{1} << i;
  }
  return hash;
}

double sharpness(const platform::GreyImage& image) {
  if (image.width < 3 || image.height < 3) return 0;
  const platform::GreyImage* source = &image;
  platform::GreyImage reduced;
  const int longSide = std::max(image.width, image.height);
  if (longSide > kAnalysisSide) {
    const double scale = static_cast<double>(kAnalysisSide) / longSide;
    // At least 3 pixels a side keeps an inner pixel to measure: 4000 x 10 scales by 0.128 to 512 x
    // 1, which is raised to 512 x 3.
    reduced = areaResize(image, std::max(3, static_cast<int>(std::lround(image.width * scale))),
                         std::max(3, static_cast<int>(std::lround(image.height * scale))));
    source = &reduced;
  }
  const int w = source->width;
  const int h = source->height;
  const std::uint8_t* p = source->pixels.data();
  double sum = 0;
  double squares = 0;
  for (int y = 1; y + 1 < h; ++y) {
    for (int x = 1; x + 1 < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      // Zero on flat areas and even ramps; a single 255 on black gives -1020. Border pixels are
      // skipped because they lack a neighbour.
      const double laplacian =
          static_cast<double>(p[i - 1]) + p[i + 1] + p[i - w] + p[i + w] - 4.0 * p[i];
      sum += laplacian;
      squares += laplacian * laplacian;
    }
  }
  const double count = static_cast<double>(w - 2) * (h - 2);
  const double mean = sum / count;
  // Mean of the squares less the square of the mean. A 3 x 3 picture has one inner pixel and so
  // scores 0.
  return squares / count - mean * mean;
}

}  // namespace dd::similarity
