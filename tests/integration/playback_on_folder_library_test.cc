// The Playback plugin on the real Linux services: sources of every kind a phone or camera
// leaves, each answered with the mode it needs and a file that libavformat reads back as
// something a browser plays.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo_media.h"
#include "fakes/call_capture.h"
#include "fakes/temp_folder.h"
#include "integration/real_platform_fixture.h"
#include "library/asset_identity.h"
#include "playback/playback_plugin.h"
#include "storage/folders.h"

namespace dd::integration {
namespace {

namespace fs = std::filesystem;
using bridge::Json;

// Length of each generated clip; renditions must match it to within one frame.
constexpr double kSeconds = 1;
constexpr int kRate = 24;

// One file to generate. The extension in its name picks the container, since ffmpeg is given no
// output format.
struct Source {
  std::string name;
  std::vector<std::string> encode;  // ffmpeg arguments between the inputs and the file
  // When false, no tone is added as an input, so the file has no audio track.
  bool sound = true;
};

// ffmpeg draws the test pattern itself, so no input file is needed. std::to_string turns the
// double into "1.000000", which ffmpeg reads as one second.
std::vector<std::string> videoInput(int width, int height) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
              ":rate=" + std::to_string(kRate) + ":duration=" + std::to_string(kSeconds)};
}

// ffmpeg applies options to the next file named, so the order counts: the inputs, then the
// encoding options, and the output path last.
bool writeSource(const fs::path& folder, const Source& source, int width, int height) {
  std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-y"};
  for (const std::string& argument : videoInput(width, height)) arguments.push_back(argument);
  if (source.sound) {
    // The tone's length is written out, so it has to be changed along with kSeconds; a longer tone
    // would outlast the picture.
    for (const char* argument : {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}) {
      arguments.push_back(argument);
    }
  }
  for (const std::string& argument : source.encode) arguments.push_back(argument);
  // Placed after the inputs, so that it applies to the output's encoders.
  arguments.push_back("-threads");
  arguments.push_back("2");
  arguments.push_back((folder / source.name).string());
  return demo::runProgram(arguments);
}

// What libavformat reads back from a rendition.
struct Rendition {
  std::string codec;
  std::string pixelFormat;
  int width = 0;
  int height = 0;
  double seconds = 0;
  // Degrees from the stream's display matrix, or 0 when it has none.
  double rotation = 0;
  bool audio = false;
};

// Empty when the file cannot be opened, its streams cannot be read or it has no video. A result
// describes the streams; it does not prove that every frame decodes.
std::optional<Rendition> readRendition(const fs::path& file) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) != 0) return std::nullopt;
  // Closes the input on every return from here on. When opening fails, libavformat has already
  // freed the context itself.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
      raw, [](AVFormatContext* context) { avformat_close_input(&context); });
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return std::nullopt;
  const AVStream* stream = input->streams[video];
  Rendition rendition;
  rendition.codec = avcodec_get_name(stream->codecpar->codec_id);
  // The name is null for an unknown format, and a std::string must not be built from null.
  const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(stream->codecpar->format));
  rendition.pixelFormat = format != nullptr ? format : "";
  rendition.width = stream->codecpar->width;
  rendition.height = stream->codecpar->height;
  // WebM keeps no duration per stream, only the file's.
  rendition.seconds = stream->duration != AV_NOPTS_VALUE
                          ? static_cast<double>(stream->duration) * av_q2d(stream->time_base)
                          : static_cast<double>(input->duration) / AV_TIME_BASE;
  if (const std::uint8_t* matrix =
          av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    rendition.rotation = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  }
  rendition.audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
  return rendition;
}

// Fast start: the index comes before the media data.
bool indexFirst(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // Compares where the two box names first appear: "moov" at 36 and "mdat" at 900 passes, the
  // reverse fails, and so does a file lacking either.
  const auto index = bytes.find("moov");
  const auto data = bytes.find("mdat");
  return index != std::string::npos && data != std::string::npos && index < data;
}

// Generates the sources once for the suite, then gives each test a library filled from them,
// running services and a plugin. Tests name a source by its file name, and uris_ turns that into
// the URI the plugin takes.
class PlaybackOnFolderLibraryTest : public testing::RealPlatformTest {
 protected:
  // A failure here is only recorded; SetUp then fails each test with the reason.
  static void SetUpTestSuite() {
    generated_.emplace();
    generatedOk_ = demo::ffmpegAvailable() && writeLibrary(generated_->path());
  }
  // Deletes the generated folder now instead of when the program's statics are destroyed.
  static void TearDownTestSuite() { generated_.reset(); }

  static bool writeLibrary(const fs::path& folder) {
    const std::vector<std::string> h264 = {"-c:v",     "libx264", "-preset", "ultrafast",
                                           "-pix_fmt", "yuv420p", "-c:a",    "aac"};
    // Takes the base list by value, so hevc stays unchanged for the next entry.
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
      base.insert(base.end(), more.begin(), more.end());
      return base;
    };
    const std::vector<std::string> hevc = {"-c:v",      "libx265",      "-preset",
                                           "ultrafast", "-x265-params", "log-level=error",
                                           "-tag:v",    "hvc1"};
    // Container and codec both matter: h264.mp4 and h264.mov are encoded with the same arguments,
    // yet the first is expected to be served as it is and the second to be remuxed.
    const std::vector<Source> sources = {
        {"h264.mp4", h264},
        {"h264.mov", h264},
        {"h264.mkv", h264},
        // B-frames, which AVI stores with decoding times only.
        {"h264.avi",
         {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"}},
        {"hevc8.mp4", with(hevc, {"-pix_fmt", "yuv420p", "-c:a", "aac"})},
        {"hevc10.mov", with(hevc, {"-pix_fmt", "yuv420p10le", "-c:a", "aac"})},
        {"vp9.webm",
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}},
        {"mpeg4.avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
        // Full-range pictures, as cameras' motion JPEG has them, with PCM sound.
        {"mjpeg.avi", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-c:a", "pcm_s16le"}},
        {"silent.mp4", with(hevc, {"-pix_fmt", "yuv420p"}), false},
    };
    for (const Source& source : sources) {
      if (!writeSource(folder, source, 320, 240)) return false;
    }
    // Taller than the other sources, so that a limit of 480 really scales it down.
    if (!writeSource(folder, {"tall.mp4", h264}, 1280, 720)) return false;
    // Turned a quarter clockwise when shown, as a phone held upright records.
    const fs::path unturned = folder / "turned.part.mp4";
    // Done in two steps: the second copies the streams and sets only the rotation, so the stored
    // picture stays 320x240 while it is to be shown as 240x320.
    if (!writeSource(folder, {unturned.filename().string(), with(hevc, {"-c:a", "aac"})}, 320,
                     240) ||
        !demo::runProgram({"ffmpeg", "-v", "error", "-y", "-i", unturned.string(), "-c", "copy",
                           "-metadata:s:v:0", "rotate=90", (folder / "turned.mov").string()})) {
      return false;
    }
    // Leaves only the finished sources in the folder that SetUp copies into the library.
    fs::remove(unturned);
    // Neither of these is a video, so the plugin is expected to answer both with an empty path.
    if (!demo::writeAudio(folder / "song.m4a", 1) ||
        !demo::writeJpeg(folder / "photo.jpg", 64, 48, 1)) {
      return false;
    }
    // The start of a real file, the rest lost: no index to read.
    std::ifstream whole(folder / "h264.mov", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(whole), {});
    // ffmpeg writes a MOV's index after the media data unless told otherwise, so the first third
    // of the file has none: of 30,000 bytes, the first 10,000 are kept.
    std::ofstream(folder / "damaged.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    return true;
  }

  void SetUp() override {
    ASSERT_TRUE(generatedOk_) << "the sources could not be generated (is ffmpeg installed?)";
    // An ASSERT that fails inside a helper only leaves that helper; this wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(copyIntoLibrary(generated_->path()));
    ASSERT_NO_FATAL_FAILURE(startServices());
    plugin_ = std::make_unique<playback::PlaybackPlugin>(services());
    const auto& photos = services().photoLibrary;
    photos->fetchAssets({})->enumerateObjects([&](const platform::Asset& asset, std::size_t) {
      for (const auto& resource : photos->assetResources(asset)) {
        // An asset with several files gets one entry for each, all leading to the same URI.
        uris_[resource.originalFilename] = library::uriForLocalIdentifier(asset.localIdentifier);
      }
    });
  }

  void TearDown() override {
    // Goes first, because the plugin was built on the services that the next call stops.
    plugin_.reset();
    stopServices();
  }

  // Where remuxed and transcoded files are expected; originals are looked for in the video cache
  // folder.
  fs::path playableFolder() const { return storage::playableCacheDir(*services().environment); }

  std::unique_ptr<testing::CallCapture> begin(const std::string& method, Json options) {
    // The base class must be named, because this begin hides the one that also takes a plugin.
    return RealPlatformTest::begin(*plugin_, method, std::move(options));
  }

  Json call(const std::string& method, Json options) {
    return RealPlatformTest::call(*plugin_, method, std::move(options));
  }

  std::string uriOf(const std::string& name) {
    // ASSERT cannot be used in a function that returns a value. For an unknown name the failure is
    // recorded, the lookup adds an empty URI and the test goes on with it.
    EXPECT_EQ(uris_.count(name), 1u) << name << " is not in the library";
    return uris_[name];
  }

  static inline std::optional<testing::TempFolder> generated_;
  static inline bool generatedOk_ = false;

  std::unique_ptr<playback::PlaybackPlugin> plugin_;
  std::map<std::string, std::string> uris_;
};

// One row of the table: the source and height asked for, then what the answer and the file it
// names must show.
struct Expected {
  std::string name;
  std::int64_t maxHeight;
  std::string mode;  // "" for no answer at all
  std::string codec;
  int width;
  int height;
  bool audio;
};

TEST_F(PlaybackOnFolderLibraryTest, EverySourceGetsTheModeItNeedsAndAFileABrowserPlays) {
  // The sizes follow from the sources. tall.mp4 is 1280x720, so at 480 high its width is 853.3,
  // expected as the even 854 because yuv420p halves both sides for colour; at 144 high it is
  // exactly 256. turned.mov swaps its sides because it is shown upright.
  const std::vector<Expected> table = {
      {"h264.mp4", 1080, "original", "h264", 320, 240, true},
      {"vp9.webm", 1080, "original", "vp9", 320, 240, true},
      {"h264.mov", 1080, "remux", "h264", 320, 240, true},
      {"h264.mkv", 1080, "remux", "h264", 320, 240, true},
      {"h264.avi", 1080, "remux", "h264", 320, 240, true},
      {"hevc8.mp4", 1080, "transcode", "h264", 320, 240, true},
      {"hevc10.mov", 1080, "transcode", "h264", 320, 240, true},
      {"mpeg4.avi", 1080, "transcode", "h264", 320, 240, true},
      {"mjpeg.avi", 1080, "transcode", "h264", 320, 240, true},
      {"silent.mp4", 1080, "transcode", "h264", 320, 240, false},
      {"turned.mov", 1080, "transcode", "h264", 240, 320, true},
      {"tall.mp4", 480, "transcode", "h264", 854, 480, true},
      // Raised to the smallest height there is.
      {"tall.mp4", 10, "transcode", "h264", 256, 144, true},
      {"song.m4a", 1080, "", "", 0, 0, false},
      {"photo.jpg", 1080, "", "", 0, 0, false},
      {"damaged.mp4", 1080, "", "", 0, 0, false},
  };
  for (const Expected& expected : table) {
    SCOPED_TRACE(expected.name + " at " + std::to_string(expected.maxHeight));
    const Json answer =
        call("playable", {{"uri", uriOf(expected.name)}, {"maxHeight", expected.maxHeight}});
    if (expected.mode.empty()) {
      // The answer must be exactly this, with no mode beside the empty path. The file and progress
      // checks below do not apply.
      EXPECT_EQ(answer, (Json{{"path", ""}}));
      continue;
    }
    // A wrong mode ends the whole test, since the checks below depend on it. The default "" keeps
    // a missing mode from throwing, and the dump shows what came instead.
    ASSERT_EQ(answer.value("mode", ""), expected.mode) << answer.dump();
    const fs::path path = answer["path"].get<std::string>();
    const fs::path folder = expected.mode == "original"
                                ? storage::videoCacheDir(*services().environment)
                                : playableFolder();
    EXPECT_EQ(path.parent_path(), folder);
    const std::optional<Rendition> rendition = readRendition(path);
    ASSERT_TRUE(rendition.has_value()) << path;
    EXPECT_EQ(rendition->codec, expected.codec);
    EXPECT_EQ(rendition->width, expected.width);
    EXPECT_EQ(rendition->height, expected.height);
    // One frame at 24 per second is about 0.042 s, so 0.96 to 1.04 passes.
    EXPECT_NEAR(rendition->seconds, kSeconds, 1.0 / kRate);
    EXPECT_EQ(rendition->audio, expected.audio);
    // A transcode has to settle what a browser may not handle: 10-bit and full-range pictures
    // become plain yuv420p, and rotation moves into the pixels. A matrix left behind would turn
    // the picture a second time.
    if (expected.mode == "transcode") {
      EXPECT_EQ(rendition->pixelFormat, "yuv420p");
      EXPECT_TRUE(std::isnan(rendition->rotation) || rendition->rotation == 0)
          << rendition->rotation;
    }
    // Originals are exempt because they are served as they came: ffmpeg was not asked to put the
    // index of h264.mp4 first, and WebM has no such boxes.
    if (expected.mode != "original") {
      EXPECT_TRUE(indexFirst(path));
    }
    // Asked with the same height as well as the same URI, since tall.mp4 appears in the table at
    // two heights.
    EXPECT_EQ(call("progress", {{"uri", uriOf(expected.name)}, {"maxHeight", expected.maxHeight}}),
              (Json{{"state", "ready"}, {"fraction", 1.0}}));
  }
}

TEST_F(PlaybackOnFolderLibraryTest, ConcurrentCallsForOneRenditionShareOneFile) {
  const Json options = {{"uri", uriOf("hevc8.mp4")}, {"maxHeight", 720}};
  // Both calls are started before either is awaited, so the second can arrive while the first is
  // still converting.
  auto first = begin("playable", options);
  auto second = begin("playable", options);
  await(*first);
  await(*second);
  EXPECT_EQ(first->result().value("mode", ""), "transcode");
  // Compares the whole answers, path included.
  EXPECT_EQ(first->result(), second->result());
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(playableFolder())) files.push_back(entry.path());
  // A second rendition or a leftover partial file would raise the count. As an ASSERT it also
  // guards front() below against an empty list.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.front().string(), first->result()["path"].get<std::string>());
  // Asked again, the file is answered as it is.
  EXPECT_EQ(call("playable", options), first->result());
}

}  // namespace
}  // namespace dd::integration
