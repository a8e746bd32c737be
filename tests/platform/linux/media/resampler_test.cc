/*
 * Checks two ways of shrinking 8-bit pictures along one axis: narrowCubic, which takes a whole
 * image and reduces its width, and RowReducer, which takes rows in batches and reduces the height.
 * The narrowCubic tests need no stored pictures: they compute their input from a formula and check
 * properties of the result, such as a flat picture staying flat. The last test then takes
 * narrowCubic as the reference for RowReducer, turning the picture on its side so that both reduce
 * the same samples. RowReducer is driven in a fixed order: rows are filled through inputRow, then
 * announced with arrived, which delivers output rows through a callback.
 */
#include "platform/linux/media/resampler.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

// An 8-bit image in memory whose sample at (x, y, band) is `sample(x, y, band)`.
VipsImagePtr makeImage(int width, int height, int bands,
                       const std::function<int(int, int, int)>& sample) {
  // Filled row by row with the bands of a pixel side by side, the layout libvips expects of a
  // memory image. libvips takes its own copy, so the vector may go when the function returns.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int b = 0; b < bands; ++b) pixels.push_back(static_cast<std::uint8_t>(sample(x, y, b)));
    }
  }
  return VipsImagePtr(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                      bands, VIPS_FORMAT_UCHAR));
}

// Bands are adjacent bytes, so this indexing holds for 8-bit images only. The int result lets
// callers subtract two samples and get a negative step.
int at(VipsImage* image, int x, int y, int band) { return VIPS_IMAGE_ADDR(image, x, y)[band]; }

class ResamplerTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the suite's first test, as libvips must be started before any image is
  // made.
  static void SetUpTestSuite() { ensureVipsStarted(); }
};

struct SizeCase {
  const char* name;
  int width;
  int height;
  int bands;
  int narrowedTo;
};

// narrowedTo never exceeds width. Whole factors (64 to 32) stand beside fractional ones (100 to 7,
// about 14.3), and the one-pixel sizes leave the kernel no neighbours on one axis.
constexpr SizeCase kSizes[] = {
    {"identity, rgb", 40, 7, 3, 40}, {"identity, grey", 33, 5, 1, 33},
    {"halved, rgb", 64, 9, 3, 32},   {"odd factor, grey", 100, 3, 1, 7},
    {"to one column", 50, 4, 3, 1},  {"one row", 80, 1, 3, 20},
    {"one column", 1, 30, 1, 1},     {"two columns to one", 2, 6, 3, 1},
};

TEST_F(ResamplerTest, KeepsTheHeightAndHeaderAndGivesTheWidthAskedFor) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.name);
    VipsImagePtr in = makeImage(c.width, c.height, c.bands, [](int x, int y, int b) {
      return (x * 7 + y * 13 + b * 50) % 256;
    });
    ASSERT_NE(in, nullptr);
    base::Result<VipsImagePtr> out = narrowCubic(in.get(), c.narrowedTo, "test");
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(vips_image_get_width(out->get()), c.narrowedTo);
    EXPECT_EQ(vips_image_get_height(out->get()), c.height);
    EXPECT_EQ(vips_image_get_bands(out->get()), c.bands);
    EXPECT_EQ(vips_image_get_format(out->get()), VIPS_FORMAT_UCHAR);
  }
}

TEST_F(ResamplerTest, TheSameWidthGivesTheSamePixels) {
  VipsImagePtr in =
      makeImage(37, 6, 3, [](int x, int y, int b) { return (x * 31 + y * 17 + b * 90) % 256; });
  base::Result<VipsImagePtr> out = narrowCubic(in.get(), 37, "test");
  ASSERT_TRUE(out.ok()) << out.error().message();
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 37; ++x) {
      for (int b = 0; b < 3; ++b) ASSERT_EQ(at(out->get(), x, y, b), at(in.get(), x, y, b));
    }
  }
}

TEST_F(ResamplerTest, AConstantImageStaysConstant) {
  // The weights of each output pixel sum to one, edge pixels included; the extremes show a
  // rounding or a clamping fault first.
  for (const int value : {0, 1, 128, 254, 255}) {
    for (const SizeCase& c : kSizes) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(value));
      VipsImagePtr in = makeImage(c.width, c.height, c.bands, [&](int, int, int) { return value; });
      base::Result<VipsImagePtr> out = narrowCubic(in.get(), c.narrowedTo, "test");
      ASSERT_TRUE(out.ok()) << out.error().message();
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.narrowedTo; ++x) {
          for (int b = 0; b < c.bands; ++b) ASSERT_EQ(at(out->get(), x, y, b), value);
        }
      }
    }
  }
}

TEST_F(ResamplerTest, AGradientStaysMonotonicAndInItsRange) {
  struct Case {
    int width;
    int narrowedTo;
    bool rising;
  };
  // Factors of 4, 2.56, just over 1, and 100.
  const Case cases[] = {{256, 64, true}, {256, 100, false}, {90, 89, true}, {300, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " to " + std::to_string(c.narrowedTo));
    // A smooth ramp: Catmull-Rom overshoots only at steps, never on a straight line.
    VipsImagePtr in = makeImage(c.width, 3, 3, [&](int x, int, int b) {
      // Integer division keeps the ramp within 0 to 255 but makes its steps uneven: at width 300
      // the first two columns are both 0, at width 90 they are 0 and 2. Hence the checks below
      // allow equal neighbours.
      const int ramp = x * 255 / (c.width - 1);
      const int value = c.rising ? ramp : 255 - ramp;
      return b == 1 ? 255 - value : value;  // the middle band runs the other way
    });
    base::Result<VipsImagePtr> out = narrowCubic(in.get(), c.narrowedTo, "test");
    ASSERT_TRUE(out.ok()) << out.error().message();
    for (int y = 0; y < 3; ++y) {
      for (int x = 1; x < c.narrowedTo; ++x) {
        const int step = at(out->get(), x, y, 0) - at(out->get(), x - 1, y, 0);
        const int other = at(out->get(), x, y, 1) - at(out->get(), x - 1, y, 1);
        if (c.rising) {
          ASSERT_GE(step, 0) << "x " << x;
          ASSERT_LE(other, 0) << "x " << x;
        } else {
          ASSERT_LE(step, 0) << "x " << x;
          ASSERT_GE(other, 0) << "x " << x;
        }
      }
    }
  }
}

// The vertical reduce, fed `batch` rows at a time, against narrowCubic over the transposed
// picture: the same kernel and rounding, so every sample must agree exactly, however the rows
// arrive and wherever the kernel meets an edge.
TEST_F(ResamplerTest, RowsReducedAsTheyArriveMatchTheReduceOfTheWholePicture) {
  struct Case {
    const char* name;
    int width;
    int height;
    int bands;
    int reducedTo;
    int batch;
  };
  // In the deep reduce one output row stands for about 33 input rows, more than two batches of 16,
  // so its sum has to carry over several calls of arrived.
  const Case cases[] = {
      {"one row at a time", 5, 40, 3, 28, 1}, {"decoder batches", 9, 756, 3, 540, 16},
      {"all at once", 4, 30, 1, 7, 30},       {"to one row", 6, 25, 3, 1, 4},
      {"barely reduced", 3, 100, 1, 99, 16},  {"deep reduce", 2, 300, 3, 9, 16},
      {"two rows to one", 7, 2, 1, 1, 2},     {"same height", 3, 12, 3, 12, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The square makes the difference between neighbouring rows change down the picture (7, then
    // 21, then 35, before the modulo), so a result built from the wrong rows does not match by a
    // constant offset.
    const auto sample = [](int x, int y, int b) { return (x * 53 + y * y * 7 + b * 80) % 256; };
    // The transpose: its columns are the picture's rows.
    VipsImagePtr turned =
        makeImage(c.height, c.width, c.bands, [&](int x, int y, int b) { return sample(y, x, b); });
    base::Result<VipsImagePtr> expected = narrowCubic(turned.get(), c.reducedTo, "test");
    ASSERT_TRUE(expected.ok()) << expected.error().message();

    // Samples are single bytes, so the reducer sees a row as plain bytes and needs no band count:
    // 9 pixels of 3 bands are 27 columns to it.
    const int rowBytes = c.width * c.bands;
    RowReducer reducer(rowBytes, c.height, c.reducedTo, c.batch);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rowBytes) * c.reducedTo);
    int written = 0;
    // Gives the reducer the place to write output row y. The vector already has its full size, so
    // these pointers stay valid.
    const auto into = [&](int y) {
      EXPECT_EQ(y, written++) << "output rows in order, each once";
      return &out[static_cast<std::size_t>(y) * rowBytes];
    };
    for (int first = 0; first < c.height; first += c.batch) {
      // The last batch may be short: 756 rows in batches of 16 make 47 full ones and a last one of
      // 4.
      const int last = std::min(first + c.batch, c.height);
      for (int y = first; y < last; ++y) {
        std::uint8_t* row = reducer.inputRow(y);
        for (int x = 0; x < c.width; ++x) {
          for (int b = 0; b < c.bands; ++b) {
            row[x * c.bands + b] = static_cast<std::uint8_t>(sample(x, y, b));
          }
        }
      }
      // Takes the number of rows filled since the start, not the size of this batch: 16, 32 and so
      // on up to 752, then 756.
      reducer.arrived(last, into);
    }
    // A missing row would otherwise be compared as the zeros the vector began with.
    ASSERT_EQ(written, c.reducedTo);
    for (int y = 0; y < c.reducedTo; ++y) {
      for (int x = 0; x < c.width; ++x) {
        for (int b = 0; b < c.bands; ++b) {
          // The reference is turned, so its column is the output row y and its row is the
          // picture's column x.
          ASSERT_EQ(out[static_cast<std::size_t>(y) * rowBytes + x * c.bands + b],
                    at(expected->get(), y, x, b))
              << "row " << y << ", column " << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dd::platform::linux_desktop
