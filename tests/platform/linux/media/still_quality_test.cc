// How close a rendered still is to the ideal picture at the size it is shown: the ideal being
// every pixel of the photo decoded and reduced with lanczos3, the renders being ours and plain
// vips_thumbnail's, which shrinks less on load.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fakes/temp_folder.h"
#include "platform/linux/media/vips_image_manager.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

using OwnedImage = VipsImagePtr;

template <typename Call>
OwnedImage make(Call call) {
  VipsImage* out = nullptr;
  const int result = call(&out);
  EXPECT_EQ(result, 0) << vips_error_buffer();
  return OwnedImage(result == 0 ? out : nullptr);
}

// Something like a camera's picture: texture at every scale (blurred noise, fine to coarse)
// and hard edges, which is where a cheaper filter would show first.
OwnedImage photoLike(int width, int height) {
  OwnedImage sum;
  for (const double sigma : {1.0, 4.0, 24.0}) {
    OwnedImage noise = make([&](VipsImage** out) {
      return vips_gaussnoise(out, width, height, "sigma", 60.0, "mean", 0.0, nullptr);
    });
    OwnedImage bands = make([&](VipsImage** out) {
      VipsImage* three[] = {noise.get(), noise.get(), noise.get()};
      return vips_bandjoin(three, out, 3, nullptr);
    });
    OwnedImage blurred =
        make([&](VipsImage** out) { return vips_gaussblur(bands.get(), out, sigma, nullptr); });
    if (!sum) {
      sum = std::move(blurred);
    } else {
      sum = make([&](VipsImage** out) { return vips_add(sum.get(), blurred.get(), out, nullptr); });
    }
  }
  OwnedImage shifted = make([&](VipsImage** out) {
    const double scale[] = {1.5, 1.2, 1.0};
    const double offset[] = {128, 110, 140};
    return vips_linear(sum.get(), out, scale, offset, 3, "uchar", TRUE, nullptr);
  });
  OwnedImage canvas(vips_image_copy_memory(shifted.get()));
  // Hard-edged bars, one pixel to a few dozen wide.
  for (int i = 0; i < 40; ++i) {
    double ink[] = {i % 2 ? 250.0 : 5.0, i % 3 ? 240.0 : 10.0, 20.0};
    vips_draw_rect(canvas.get(), ink, 3, 100 + i * 97, 200, 1 + i, 2400, "fill", TRUE, nullptr);
  }
  return make([&](VipsImage** out) {
    return vips_copy(canvas.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
}

struct Difference {
  double psnr;     // dB over the whole picture, every band
  double largest;  // the largest difference of one sample, of 255
};

Difference compare(VipsImage* a, VipsImage* b) {
  EXPECT_EQ(vips_image_get_width(a), vips_image_get_width(b));
  EXPECT_EQ(vips_image_get_height(a), vips_image_get_height(b));
  OwnedImage diff = make([&](VipsImage** out) { return vips_subtract(a, b, out, nullptr); });
  OwnedImage square =
      make([&](VipsImage** out) { return vips_multiply(diff.get(), diff.get(), out, nullptr); });
  OwnedImage magnitude = make([&](VipsImage** out) { return vips_abs(diff.get(), out, nullptr); });
  double mse = 0;
  double largest = 0;
  EXPECT_EQ(vips_avg(square.get(), &mse, nullptr), 0);
  EXPECT_EQ(vips_max(magnitude.get(), &largest, nullptr), 0);
  return {10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)), largest};
}

OwnedImage decode(const std::string& jpeg) {
  VipsImage* lazy = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  EXPECT_NE(lazy, nullptr) << vips_error_buffer();
  OwnedImage owned(lazy);
  return OwnedImage(lazy ? vips_image_copy_memory(lazy) : nullptr);
}

TEST(StillQualityTest, ThumbnailOfAPhotoIsAsCloseToTheIdealAsVipsThumbnails) {
  ensureVipsStarted();
  const dd::testing::TempFolder temp("still_quality");
  const fs::path& folder = temp.path();
  const fs::path photo = folder / "photo.jpg";
  {
    // Half a 12 MP photo each way, with the target halved too: the same shrink on load and
    // the same reduce after it, in a quarter of the test's time.
    OwnedImage picture = photoLike(2016, 1512);
    ASSERT_EQ(vips_jpegsave(picture.get(), photo.c_str(), "Q", 92, nullptr), 0)
        << vips_error_buffer();
  }
  // Half the plugin's default size; the web app shows thumbnails at it or smaller.
  constexpr int kWidth = 360;
  constexpr int kHeight = 540;

  OwnedImage whole = make([&](VipsImage** out) {
    VipsImage* lazy = vips_image_new_from_file(photo.c_str(), nullptr);
    if (lazy == nullptr) return -1;
    *out = vips_image_copy_memory(lazy);
    g_object_unref(lazy);
    return *out ? 0 : -1;
  });
  OwnedImage ideal = make([&](VipsImage** out) {
    return vips_thumbnail_image(whole.get(), out, kWidth, "height", kHeight, nullptr);
  });
  OwnedImage plain = make([&](VipsImage** out) {
    VipsImage* lazy = nullptr;
    if (vips_thumbnail(photo.c_str(), &lazy, kWidth, "height", kHeight, nullptr) != 0) return -1;
    // Read once from the file; encoded twice below.
    *out = vips_image_copy_memory(lazy);
    g_object_unref(lazy);
    return *out ? 0 : -1;
  });

  VipsImageManager manager([&](const std::string&) {
    return std::optional<LocatedAsset>(LocatedAsset{photo, media_type::kImage});
  });
  ImageRequestOptions options;
  options.synchronous = true;
  std::shared_ptr<const Image> rendered;
  manager.requestImage(Asset{}, {kWidth, kHeight}, ContentMode::kAspectFit, options,
                       [&](std::shared_ptr<const Image> image, const ImageResultInfo&) {
                         rendered = std::move(image);
                       });
  ASSERT_NE(rendered, nullptr);

  // Each through the encoder, as the web app receives it: at its best, to see the reduce
  // alone, and at the cache's quality.
  struct Figures {
    Difference ours;
    Difference theirs;
  };
  auto figuresAt = [&](int quality) {
    const std::optional<std::string> jpeg = rendered->jpegData(quality / 100.0);
    EXPECT_TRUE(jpeg);
    void* buffer = nullptr;
    size_t length = 0;
    EXPECT_EQ(
        vips_jpegsave_buffer(plain.get(), &buffer, &length, "Q", quality, "strip", TRUE, nullptr),
        0);
    OwnedImage ours = decode(jpeg.value_or(""));
    OwnedImage theirs = decode(std::string(static_cast<char*>(buffer), length));
    g_free(buffer);
    return Figures{compare(ours.get(), ideal.get()), compare(theirs.get(), ideal.get())};
  };
  const Figures best = figuresAt(100);
  const Figures cached = figuresAt(86);
  for (const auto& [name, figures] : {std::pair{"Q100", best}, std::pair{"Q86", cached}}) {
    std::printf(
        "%s, PSNR to the ideal: ours %.2f dB (largest difference %.0f of 255), "
        "vips_thumbnail %.2f dB (largest %.0f)\n",
        name, figures.ours.psnr, figures.ours.largest, figures.theirs.psnr, figures.theirs.largest);
  }
  // Alone, the reduce stays well inside what reads as the same picture (35 dB and more) ...
  EXPECT_GE(best.ours.psnr, 35.0);
  EXPECT_LE(best.ours.largest, 40.0);
  // ... and at the quality the cache stores, the encode's own loss hides it entirely.
  EXPECT_GE(cached.ours.psnr, cached.theirs.psnr - 0.5);
}

}  // namespace
}  // namespace dd::platform::linux_desktop
