// The Playback plugin's conversions against the ffmpeg program doing the same work in the same
// run: a transcode of a 30 s 1080p HEVC clip to 720 rows with the same libx264 preset, and a
// remux of a 30 s H.264 MOV into fast-start MP4. Ratios only ("x_ffmpeg": our wall time over
// the program's); each side runs warm, taking turns, with the same thread count.
//
// BM_ProgressiveHevc1080p60s times the first seconds of a progressive conversion against the
// whole of it.
//
// BM_PeakResident4kTranscode reports the peak resident size of a 4K HEVC transcode to the
// default 1080 rows ("peak_MB", the process's own VmHWM; "ffmpeg_peak_MB", the program's).
//
//   playback_bench convert SRC DEST MAXHEIGHT [remux]   one conversion, for Valgrind and checks
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fakes/temp_folder.h"
#include "platform/linux/media/ffmpeg_video_converter.h"

namespace {

namespace fs = std::filesystem;
using dd::platform::ConversionKind;
using dd::platform::ConversionRequest;
using dd::platform::linux_desktop::convertVideoFile;
using dd::platform::linux_desktop::VideoEncoderSettings;

// The converter's own default, given to the program too.
const std::string kThreads = std::to_string(VideoEncoderSettings{}.threads);
// Read from the converter's default settings, so a changed default reaches both sides and the
// comparison stays between equal presets.
const std::string kPreset = VideoEncoderSettings{}.preset;

VideoEncoderSettings settings() { return {}; }

// The fields left alone here, such as growing and written, keep their defaults; the progressive
// benchmark fills those two in itself.
ConversionRequest requestFor(ConversionKind kind, std::int64_t maxHeight) {
  ConversionRequest request;
  request.kind = kind;
  request.maxHeight = maxHeight;
  return request;
}

// Runs ffmpeg to its end, with the output path appended last because ffmpeg applies the options
// before a path to that path. The -y flag lets it overwrite a file left by an earlier attempt
// instead of asking.
void make(const fs::path& file, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(file.string());
  std::fprintf(stderr, "making %s ...\n", file.c_str());
  dd::bench::waitFor(dd::bench::spawn(command));
}

// Arguments for a generated test picture with a sine tone as sound. What follows the second -i
// holds for the output, so a caller can append its video codec options directly; the sound is
// already settled as stereo AAC. For example, size "1920x1080" and 60 seconds give
// testsrc2=size=1920x1080:rate=30:duration=60.
std::vector<std::string> source(const char* size, int seconds) {
  const std::string length = std::to_string(seconds);
  return {"-f",       "lavfi",
          "-i",       std::string("testsrc2=size=") + size + ":rate=30:duration=" + length,
          "-f",       "lavfi",
          "-i",       "sine=frequency=440:sample_rate=48000:duration=" + length,
          "-ac",      "2",
          "-c:a",     "aac",
          "-threads", kThreads};
}

struct Sources {
  fs::path hevc1080;
  fs::path h264Mov;
  fs::path hevc4k;
};

// The clips are made on the first call and kept for the life of the process. A benchmark calls
// this before its timed loop, so the making is not part of a measurement.
const Sources& sources() {
  static const Sources made = [] {
    const dd::bench::ReusableFolder folder = dd::bench::reusableFolder("playback-v1");
    Sources files{folder.path / "hevc-1080p-30s.mov", folder.path / "h264-1080p-30s.mov",
                  folder.path / "hevc-2160p-3s.mov"};
    if (!folder.complete) {
      // Takes the arguments by value and returns them extended, so each call to source() gives a
      // list of its own. Here pools=4 sets the size of x265's own thread pool, apart from the
      // -threads value that source() passes.
      auto hevc = [](std::vector<std::string> arguments) {
        for (const char* more : {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                 "log-level=error:pools=4", "-tag:v", "hvc1"}) {
          arguments.push_back(more);
        }
        return arguments;
      };
      make(files.hevc1080, hevc(source("1920x1080", 30)));
      // H.264 video and AAC sound both fit into MP4 as they are, so the remux benchmark can copy
      // the streams without encoding.
      std::vector<std::string> h264 = source("1920x1080", 30);
      for (const char* more : {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}) {
        h264.push_back(more);
      }
      make(files.h264Mov, h264);
      make(files.hevc4k, hevc(source("3840x2160", 3)));
      // Marked after all three clips are made: if the making is cut short, the folder stays
      // incomplete and the next run makes them again.
      dd::bench::markComplete(folder.path);
    }
    return files;
  }();
  return made;
}

// Sums or single runs, both in the same unit. For our side cpu is this process's own time; for the
// program it is that of child processes.
struct Times {
  double wall = 0;
  double cpu = 0;
};

// One conversion in this process. The old output is removed before the clock starts, so neither
// its deletion nor an overwrite is timed. A failure aborts the whole run, since a ratio with a
// failed conversion in it would mean nothing.
Times ours(const fs::path& from, const fs::path& to, const ConversionRequest& request) {
  std::error_code ignored;
  fs::remove(to, ignored);
  const auto start = dd::bench::Clocks::now();
  if (!convertVideoFile(from, request, to, {}, settings())) {
    std::fprintf(stderr, "conversion of %s failed\n", from.c_str());
    std::abort();
  }
  const auto spent = dd::bench::Clocks::now() - start;
  return {spent.wall, spent.self};
}

// The same measurement for the external program. The command comes by value, so appending the
// output path leaves the caller's list as it was for the next round. The time spans spawn to the
// end of the wait, so process start-up counts as the program's cost.
Times program(const fs::path& to, std::vector<std::string> command) {
  std::error_code ignored;
  fs::remove(to, ignored);
  command.push_back(to.string());
  const auto start = dd::bench::Clocks::now();
  dd::bench::waitFor(dd::bench::spawn(command));
  const auto spent = dd::bench::Clocks::now() - start;
  return {spent.wall, spent.children};
}

// Runs both sides once per iteration and reports the ratios of their summed times. The command
// must come without an output path, as program() adds it.
void compare(benchmark::State& state, const fs::path& from, const ConversionRequest& request,
             const std::vector<std::string>& command) {
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& folder = temp.path();
  const fs::path mine = folder / "ours.mp4";
  const fs::path theirs = folder / "ffmpeg.mp4";
  Times ourTime;
  Times theirTime;
  std::size_t round = 0;
  auto add = [](Times& sum, const Times& more) {
    sum.wall += more.wall;
    sum.cpu += more.cpu;
  };
  for (auto _ : state) {
    Times mineNow;
    // Swaps who goes first: rounds 0 and 2 start with ours, rounds 1 and 3 with the program. An
    // even number of iterations gives each side the first turn equally often, so an effect of the
    // order falls on both.
    if (round++ % 2 == 0) {
      mineNow = ours(from, mine, request);
      add(theirTime, program(theirs, command));
    } else {
      add(theirTime, program(theirs, command));
      mineNow = ours(from, mine, request);
    }
    // Only our wall time becomes the benchmark's reported time; the program's enters through the
    // counters alone.
    state.SetIterationTime(mineNow.wall);
    add(ourTime, mineNow);
  }
  // A ratio of sums, not a mean of ratios: 8 s of ours against 6.4 s of the program's gives 1.25,
  // and below 1 we are faster.
  state.counters["x_ffmpeg"] = ourTime.wall / theirTime.wall;
  // Less moved by other work on the machine than wall time.
  state.counters["x_cpu_ffmpeg"] = ourTime.cpu / theirTime.cpu;
  // Both files are from the last round, as each round removes and rewrites them. They show whether
  // a time was won by producing a larger or smaller file.
  state.counters["ours_MB"] = static_cast<double>(fs::file_size(mine)) / (1 << 20);
  state.counters["ffmpeg_MB"] = static_cast<double>(fs::file_size(theirs)) / (1 << 20);
}

// The first -threads stands before -i and holds for decoding, the second for encoding. In
// scale=-2:720 the width follows the aspect ratio, rounded to an even number: 1920x1080 becomes
// 1280x720.
void BM_TranscodeHevc1080pTo720(benchmark::State& state) {
  const fs::path from = sources().hevc1080;
  compare(state, from, requestFor(ConversionKind::kTranscode, 720),
          {"ffmpeg",      "-v",     "error",        "-y",   "-threads",  kThreads,    "-i",
           from.string(), "-vf",    "scale=-2:720", "-c:v", "libx264",   "-preset",   kPreset,
           "-threads",    kThreads, "-c:a",         "aac",  "-movflags", "+faststart"});
}
BENCHMARK(BM_TranscodeHevc1080pTo720)->Iterations(4)->UseManualTime()->Unit(benchmark::kSecond);

// With -c copy the program only moves packets into a new container, so this measures reading,
// writing and the fast-start rewrite rather than a codec. The requested 1080 rows equal the clip's
// own height.
void BM_RemuxMovToMp4(benchmark::State& state) {
  const fs::path from = sources().h264Mov;
  compare(state, from, requestFor(ConversionKind::kRemux, 1080),
          {"ffmpeg", "-v", "error", "-y", "-i", from.string(), "-c", "copy", "-movflags",
           "+faststart"});
}
BENCHMARK(BM_RemuxMovToMp4)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// A progressive conversion, as a page asking for the first seconds gets it: how soon the first
// fragment of the growing file is whole ("first_x_whole", the time to it over the whole
// conversion's), and how long the finished file plays against its source ("duration_x_source",
// for the whole MP4 and "growing_x_source" for the fragmented one).
void BM_ProgressiveHevc1080p60s(benchmark::State& state) {
  // Kept in a folder apart from sources(), so running this benchmark alone does not make the other
  // three clips.
  static const fs::path from = [] {
    const dd::bench::ReusableFolder folder = dd::bench::reusableFolder("playback-progressive-v1");
    const fs::path file = folder.path / "hevc-1080p-60s.mov";
    if (!folder.complete) {
      std::vector<std::string> arguments = source("1920x1080", 60);
      for (const char* more : {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                               "log-level=error:pools=4", "-tag:v", "hvc1"}) {
        arguments.push_back(more);
      }
      make(file, arguments);
      dd::bench::markComplete(folder.path);
    }
    return file;
  }();
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path whole = temp.path() / "whole.mp4";
  const fs::path growing = temp.path() / "growing.mp4";
  double first = 0;
  double total = 0;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove(whole, ignored);
    fs::remove(growing, ignored);
    ConversionRequest request = requestFor(ConversionKind::kTranscode, 1080);
    // Naming a growing path asks for the fragmented file beside the whole one, so one conversion
    // yields both.
    request.growing = growing;
    const auto start = dd::bench::Clocks::now();
    double firstNow = 0;
    // Keeps the time of the first report above zero seconds; firstNow == 0 means none has come
    // yet. Say reports of 0, 2 and 4 seconds arrive: the one of 2 is timed and the others change
    // nothing. The callback refers to start and firstNow, locals of this iteration, so it must not
    // be called after the iteration ends.
    request.written = [&](double seconds) {
      if (firstNow == 0 && seconds > 0) firstNow = (dd::bench::Clocks::now() - start).wall;
    };
    if (!convertVideoFile(from, request, whole, {}, settings())) {
      std::fprintf(stderr, "conversion of %s failed\n", from.c_str());
      std::abort();
    }
    const double totalNow = (dd::bench::Clocks::now() - start).wall;
    state.SetIterationTime(totalNow);
    first += firstNow;
    total += totalNow;
  }
  // Inspected after the loop, outside the timed part. A file that cannot be read aborts, as the
  // duration ratios need all three.
  const auto facts = dd::platform::linux_desktop::inspectVideoFile(from);
  const auto made = dd::platform::linux_desktop::inspectVideoFile(whole);
  const auto grown = dd::platform::linux_desktop::inspectVideoFile(growing);
  if (!facts || !made || !grown) std::abort();
  // With one iteration whose first fragment came at 1.5 s of 30 s, this is 0.05 and first_s is
  // 1.5. Duration ratios near 1 mean that nothing of the clip was lost.
  state.counters["first_x_whole"] = first / total;
  state.counters["first_s"] = first / static_cast<double>(state.iterations());
  state.counters["duration_x_source"] = made->duration / facts->duration;
  state.counters["growing_x_source"] = grown->duration / facts->duration;
}
BENCHMARK(BM_ProgressiveHevc1080p60s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The program's peak resident size, from the kernel's accounting of the waited-for child.
double programPeakMegabytes(std::vector<std::string> command) {
  // execvp wants a null-terminated array of mutable pointers. These point into the strings of
  // command, which therefore must not change until the child has started.
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  // execvp returns only when it fails. The child then leaves through _exit, which skips the exit
  // handlers and stdio buffers it inherited from the parent; the 127 makes the parent abort below.
  if (child == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would mix in every child waited for
  // earlier, such as the ffmpeg runs of other benchmarks.
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return static_cast<double>(usage.ru_maxrss) / 1024;  // kilobytes
}

void BM_PeakResident4kTranscode(benchmark::State& state) {
  const fs::path from = sources().hevc4k;
  const dd::testing::TempFolder temp("dedodurur-bench");
  const fs::path& folder = temp.path();
  double peak = 0;
  for (auto _ : state) {
    // The peak is a high-water mark, so without a reset an earlier benchmark's larger peak would
    // hide this conversion's.
    dd::bench::resetPeakResident();
    const std::size_t before = dd::bench::peakResidentBytes();
    ours(from, folder / "ours.mp4", requestFor(ConversionKind::kTranscode, 1080));
    // Includes what the process held before the conversion; baseline_MB is reported beside it and
    // not subtracted.
    peak = static_cast<double>(dd::bench::peakResidentBytes()) / (1 << 20);
    state.counters["baseline_MB"] = static_cast<double>(before) / (1 << 20);
  }
  state.counters["peak_MB"] = peak;
  // Runs once after the loop, so it adds nothing to the benchmark's time.
  state.counters["ffmpeg_peak_MB"] = programPeakMegabytes(
      {"ffmpeg", "-v", "error", "-y", "-threads", kThreads, "-i", from.string(), "-vf",
       "scale=-2:1080", "-c:v", "libx264", "-preset", kPreset, "-threads", kThreads, "-c:a", "aac",
       (folder / "ffmpeg.mp4").string()});
}
BENCHMARK(BM_PeakResident4kTranscode)->Iterations(1)->Unit(benchmark::kSecond);

// Returns the exit status: 2 for missing arguments, 1 for a failed conversion, 0 for success. With
// "convert a.mov b.mp4 720" argc is 5, so there is no argv[5] and the kind is a transcode; the
// argc test must come before strcmp, which may not be given a null pointer.
int convertOnce(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s convert SRC DEST MAXHEIGHT [remux]\n", argv[0]);
    return 2;
  }
  ConversionRequest request;
  request.kind = argc > 5 && std::strcmp(argv[5], "remux") == 0 ? ConversionKind::kRemux
                                                                : ConversionKind::kTranscode;
  request.maxHeight = std::atoll(argv[4]);
  if (!convertVideoFile(argv[2], request, argv[3], {}, settings())) {
    std::fprintf(stderr, "conversion failed\n");
    return 1;
  }
  std::printf("peak resident %.1f MB\n",
              static_cast<double>(dd::bench::peakResidentBytes()) / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, which would otherwise be reported as
  // unrecognized. No clips are made on this path.
  if (argc > 1 && std::strcmp(argv[1], "convert") == 0) return convertOnce(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
