// The two measures of a picture that the similarity analysis keeps: a perceptual hash that
// stays put when a picture is resized, recompressed or re-saved, and a sharpness score.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/analysis.h"

namespace dd::similarity {

// The side of the grey picture the analysis asks for; sharpness is measured at this size.
inline constexpr int kAnalysisSide = 512;

// A 64-bit DCT hash: the picture averaged down to 32 x 32, its 2-D DCT, and one bit per
// coefficient of the 8 x 8 lowest frequencies (the constant row and column left out, so that
// brightness does not count) telling whether it lies above their median.
std::uint64_t perceptualHash(const platform::GreyImage& image);

// The variance of the 4-neighbour Laplacian over the picture, first averaged down so that its
// long side is at most kAnalysisSide: sharp edges give high values, blur low ones. 0 for a
// picture smaller than 3 x 3.
double sharpness(const platform::GreyImage& image);

// The picture averaged down to 16 x 16, row by row: what tells a re-saved copy (the same
// pixels, give or take the codec) from a shot a hair apart, which hash alike.
inline constexpr int kMiniatureSide = 16;
std::string miniature(const platform::GreyImage& image);
// Mean absolute difference of two miniatures in grey levels; nothing unless both are whole.
std::optional<double> miniatureDifference(const std::string& a, const std::string& b);

inline int hashDistance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

// The picture averaged down (box filter with fractional edges) to `width` x `height`.
platform::GreyImage areaResize(const platform::GreyImage& image, int width, int height);

}  // namespace dd::similarity
