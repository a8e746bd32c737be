// What hostile files cost the image manager: decoding bombs (a 35-byte GIF claiming
// 65535x65535, a 389 KB PNG of 400 MP of zeros) must cost far less memory than the pixel
// budget they are refused by, and a still just under the budget must render without a
// full-size buffer, in about the time vipsthumbnail takes for it.
//
//   x_budget     peak resident growth over the start / the budget's own cost (3 B a pixel)
//   x_floor      wall time of the render / wall time of vipsthumbnail on the same file
#include <benchmark/benchmark.h>
#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "fakes/temp_folder.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/vips_image_manager.h"
#include "platform/linux/media/vips_runtime.h"

namespace {

namespace fs = std::filesystem;
using dd::platform::linux_desktop::LocatedAsset;
using dd::platform::linux_desktop::VipsImageManager;

std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return bigEndian(static_cast<std::uint32_t>(data.size())) + body + bigEndian(crc);
}

// A grey PNG of `side` x `side` zero pixels, compressed for real.
std::string zeroPng(std::uint32_t side) {
  z_stream stream{};
  deflateInit(&stream, 9);
  std::string row(side + 1, '\0');
  std::string out;
  char buffer[1 << 16];
  for (std::uint32_t y = 0; y < side; ++y) {
    stream.next_in = reinterpret_cast<Bytef*>(row.data());
    stream.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", bigEndian(side) + bigEndian(side) + std::string("\x08\x00\x00\x00\x00", 5)) +
         chunk("IDAT", out) + chunk("IEND", "");
}

std::string gifBomb() {
  const unsigned char bytes[] = {'G',  'I',  'F',  '8',  '9',  'a',  0xFF, 0xFF, 0xFF,
                                 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                 0xFF, 0x2C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0x00, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The inputs, made once and kept between runs.
const fs::path& inputs() {
  static const fs::path folder = [] {
    const dd::bench::ReusableFolder reusable = dd::bench::reusableFolder("decode-bounds");
    if (!reusable.complete) {
      std::ofstream(reusable.path / "bomb.gif", std::ios::binary) << gifBomb();
      std::ofstream(reusable.path / "bomb.png", std::ios::binary) << zeroPng(20000);
      std::ofstream(reusable.path / "near.png", std::ios::binary) << zeroPng(14000);
      dd::bench::markComplete(reusable.path);
    }
    return reusable.path;
  }();
  return folder;
}

bool render(VipsImageManager& manager, const std::string& name) {
  dd::platform::ImageRequestOptions options;
  options.synchronous = true;
  dd::platform::Asset asset;
  asset.localIdentifier = name;
  bool rendered = false;
  manager.requestImage(asset, {300, 300}, dd::platform::ContentMode::kAspectFit, options,
                       [&](std::shared_ptr<const dd::platform::Image> image,
                           const dd::platform::ImageResultInfo&) { rendered = image != nullptr; });
  return rendered;
}

VipsImageManager makeManager() {
  return VipsImageManager([](const std::string& name) -> std::optional<LocatedAsset> {
    return LocatedAsset{inputs() / name, dd::platform::media_type::kImage};
  });
}

constexpr double kBudgetBytes = static_cast<double>(dd::platform::linux_desktop::kPixelBudget) * 3;

// Memory of a refused bomb against the budget it is refused by.
void BM_BombPeakResident(benchmark::State& state, const char* name) {
  dd::platform::linux_desktop::ensureVipsStarted();
  inputs();
  VipsImageManager manager = makeManager();
  double growth = 0;
  for (auto _ : state) {
    if (!dd::bench::resetPeakResident()) state.SkipWithError("cannot reset VmHWM");
    const double base = static_cast<double>(dd::bench::peakResidentBytes());
    if (render(manager, name)) state.SkipWithError("the bomb rendered");
    growth = std::max(growth, static_cast<double>(dd::bench::peakResidentBytes()) - base);
  }
  state.counters["growth_MB"] = growth / (1 << 20);
  state.counters["x_budget"] = growth / kBudgetBytes;
}
BENCHMARK_CAPTURE(BM_BombPeakResident, gif_65535x65535, "bomb.gif")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BombPeakResident, png_400mp_zeros, "bomb.png")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A 196 MP still just under the budget: rendered, with memory and time against the floor.
void BM_JustUnderTheBudget(benchmark::State& state) {
  dd::platform::linux_desktop::ensureVipsStarted();
  const fs::path file = inputs() / "near.png";
  VipsImageManager manager = makeManager();
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& out = temp.path();
  double ours = 0;
  double floor = 0;
  double growth = 0;
  for (auto _ : state) {
    if (!dd::bench::resetPeakResident()) state.SkipWithError("cannot reset VmHWM");
    const double base = static_cast<double>(dd::bench::peakResidentBytes());
    const dd::bench::Clocks start = dd::bench::Clocks::now();
    if (!render(manager, "near.png")) state.SkipWithError("the still did not render");
    const dd::bench::Clocks rendered = dd::bench::Clocks::now();
    growth = std::max(growth, static_cast<double>(dd::bench::peakResidentBytes()) - base);
    dd::bench::waitFor(dd::bench::spawn(
        {"vipsthumbnail", file.string(), "--size", "300x300", "-o", (out / "%s.jpg").string()}));
    const dd::bench::Clocks done = dd::bench::Clocks::now();
    ours += (rendered - start).wall;
    floor += (done - rendered).wall;
    state.SetIterationTime((rendered - start).wall);
  }
  state.counters["growth_MB"] = growth / (1 << 20);
  state.counters["x_budget"] = growth / kBudgetBytes;
  state.counters["x_floor"] = floor > 0 ? ours / floor : 0;
}
BENCHMARK(BM_JustUnderTheBudget)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
