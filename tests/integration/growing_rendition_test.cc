// A rendition written as it grows, on the real converter: a reader that looks at the growing
// file each time a fragment is reported finds what it read before unchanged, and enough of a
// fragmented MP4 to play up to the reported time; the finished files hold the whole video.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo_media.h"
#include "fakes/temp_folder.h"
#include "platform/linux/media/ffmpeg_video_converter.h"

namespace dd::integration {
namespace {

namespace fs = std::filesystem;
using platform::ConversionKind;
using platform::ConversionRequest;
using platform::kGrowingFragmentSeconds;

constexpr double kSeconds = 7;
constexpr int kRate = 24;
constexpr double kFrame = 1.0 / kRate;

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What libavformat reads of a file to its end: the seconds its video packets cover, and how
// many video frames decode.
struct Played {
  bool opened = false;
  double videoSeconds = 0;
  int videoFrames = 0;
  bool audio = false;
};

Played play(const fs::path& file, bool decode) {
  Played played;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) != 0) return played;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
      raw, [](AVFormatContext* context) { avformat_close_input(&context); });
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return played;
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return played;
  played.opened = true;
  played.audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
  const AVStream* stream = input->streams[video];
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
      nullptr, [](AVCodecContext* context) { avcodec_free_context(&context); });
  if (decode) {
    decoder.reset(avcodec_alloc_context3(avcodec_find_decoder(stream->codecpar->codec_id)));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        avcodec_open2(decoder.get(), nullptr, nullptr) < 0) {
      return played;
    }
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double first = -1;
  auto receive = [&] {
    while (avcodec_receive_frame(decoder.get(), frame) == 0) {
      ++played.videoFrames;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(input.get(), packet) >= 0) {
    if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE) {
      const double at = static_cast<double>(packet->pts) * av_q2d(stream->time_base);
      if (first < 0 || at < first) first = at;
      // An index with an edit list gives packets no duration: a frame's is the rate's.
      const double lasts = packet->duration > 0
                               ? static_cast<double>(packet->duration) * av_q2d(stream->time_base)
                               : av_q2d(av_inv_q(stream->avg_frame_rate));
      const double end = at + lasts - first;
      played.videoSeconds = std::max(played.videoSeconds, end);
      if (decode && avcodec_send_packet(decoder.get(), packet) == 0) receive();
    }
    av_packet_unref(packet);
  }
  if (decode && avcodec_send_packet(decoder.get(), nullptr) == 0) receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  return played;
}

class GrowingRenditionTest : public ::testing::TestWithParam<ConversionKind> {
 protected:
  static void SetUpTestSuite() {
    folder_.emplace();
    // HEVC with a key frame every second, as phones record, and AAC sound.
    sourceOk_ = demo::ffmpegAvailable() &&
                demo::runProgram({"ffmpeg",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=320x240:rate=" + std::to_string(kRate) +
                                      ":duration=" + std::to_string(kSeconds),
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:duration=" + std::to_string(kSeconds),
                                  "-c:v",
                                  "libx265",
                                  "-preset",
                                  "ultrafast",
                                  "-x265-params",
                                  "log-level=error:keyint=24",
                                  "-tag:v",
                                  "hvc1",
                                  "-c:a",
                                  "aac",
                                  "-threads",
                                  "2",
                                  source().string()});
  }
  static void TearDownTestSuite() { folder_.reset(); }
  static fs::path source() { return folder_->path() / "clip.mov"; }

  void SetUp() override { ASSERT_TRUE(sourceOk_) << "the source could not be made"; }

  static inline std::optional<testing::TempFolder> folder_;
  static inline bool sourceOk_ = false;
  testing::TempFolder out_;
};

TEST_P(GrowingRenditionTest, ReadWhileWrittenItOnlyGrowsAndPlaysAsFarAsReported) {
  const fs::path whole = out_.path() / "whole.mp4";
  const fs::path growing = out_.path() / "growing.mp4";
  struct Look {
    double seconds;
    std::string bytes;
    Played played;
  };
  std::vector<Look> looks;
  ConversionRequest request;
  request.kind = GetParam();
  request.growing = growing;
  request.written = [&](double seconds) {
    // The reader is another program for all the file knows: it sees what is on disk now.
    Look look{seconds, bytesOf(growing), {}};
    const fs::path copy = out_.path() / ("look" + std::to_string(looks.size()) + ".mp4");
    std::ofstream(copy, std::ios::binary) << look.bytes;
    look.played = play(copy, false);
    looks.push_back(std::move(look));
  };
  ASSERT_TRUE(platform::linux_desktop::convertVideoFile(source(), request, whole, {}));

  const std::string last = bytesOf(growing);
  ASSERT_GE(looks.size(), 3u);
  for (std::size_t i = 0; i < looks.size(); ++i) {
    SCOPED_TRACE("look " + std::to_string(i) + " at " + std::to_string(looks[i].seconds) + " s");
    const Look& look = looks[i];
    // Appended to only: what a reader had stays as it read it.
    EXPECT_EQ(last.compare(0, look.bytes.size(), look.bytes), 0);
    if (i > 0) {
      EXPECT_GT(look.bytes.size(), looks[i - 1].bytes.size());
      EXPECT_GE(look.seconds, looks[i - 1].seconds);
    }
    // Each fragment is about the fragment length; the last one reports the whole.
    if (i + 2 < looks.size()) {
      EXPECT_NEAR(look.seconds, (i + 1) * kGrowingFragmentSeconds, 1.0 + kFrame);
    }
    ASSERT_TRUE(look.played.opened);
    EXPECT_TRUE(look.played.audio);
    // What was reported is there to play, and not much more.
    EXPECT_GE(look.played.videoSeconds, look.seconds - kFrame);
    EXPECT_LE(look.played.videoSeconds, look.seconds + kGrowingFragmentSeconds);
  }
  EXPECT_NEAR(looks.back().seconds, kSeconds, kFrame);
  EXPECT_EQ(looks.back().bytes, last);

  // Both files hold the whole video, every frame decoded, within a frame of the source.
  for (const fs::path& file : {whole, growing}) {
    SCOPED_TRACE(file.filename().string());
    const Played played = play(file, true);
    ASSERT_TRUE(played.opened);
    EXPECT_NEAR(played.videoSeconds, kSeconds, kFrame);
    EXPECT_EQ(played.videoFrames, static_cast<int>(kSeconds * kRate));
    EXPECT_TRUE(played.audio);
  }
  const std::optional<platform::VideoFacts> facts =
      platform::linux_desktop::inspectVideoFile(whole);
  ASSERT_TRUE(facts.has_value());
  EXPECT_NEAR(facts->duration, kSeconds, kFrame);
}

TEST_P(GrowingRenditionTest, StoppedHalfwayItLeavesNoWholeRendition) {
  const fs::path whole = out_.path() / "whole.mp4";
  const fs::path growing = out_.path() / "growing.mp4";
  ConversionRequest request;
  request.kind = GetParam();
  request.growing = growing;
  double reported = 0;
  request.written = [&](double seconds) { reported = seconds; };
  EXPECT_FALSE(platform::linux_desktop::convertVideoFile(
      source(), request, whole, [](double fraction) { return fraction < 0.5; }));
  EXPECT_FALSE(fs::exists(whole));
  // The growing file is its caller's to remove; it never reached the end.
  EXPECT_LT(reported, kSeconds - kGrowingFragmentSeconds / 2);
  // A growing file that is there already is never written over.
  std::ofstream(whole.parent_path() / "taken.mp4") << "someone's";
  request.growing = whole.parent_path() / "taken.mp4";
  EXPECT_FALSE(platform::linux_desktop::convertVideoFile(source(), request, whole, {}));
  EXPECT_EQ(bytesOf(request.growing), "someone's");
  EXPECT_FALSE(fs::exists(whole));
}

INSTANTIATE_TEST_SUITE_P(BothWays, GrowingRenditionTest,
                         ::testing::Values(ConversionKind::kTranscode, ConversionKind::kRemux),
                         [](const auto& info) {
                           return info.param == ConversionKind::kRemux ? "Remux" : "Transcode";
                         });

}  // namespace
}  // namespace dd::integration
