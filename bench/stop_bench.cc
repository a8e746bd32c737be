// How long the real program takes from SIGTERM to its exit while long work runs: an analysis
// pass over many photos, a Playback transcode of a long clip, thumbnail renders in flight.
// The goal is 2 s whatever runs; "of_goal" is the time to exit over those 2 s (at most 1).
//
// PROGRAM defaults to the dedodurur beside this program's folder. Run on a release build.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "demo_media.h"
#include "fakes/temp_folder.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr double kGoalMs = 2000;

fs::path programPath() {
  if (const char* given = std::getenv("PROGRAM")) return given;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "dedodurur";
}

using dd::bench::Program;

// Sends one call on a new connection; with `wait`, reads and returns the answer's data, else
// leaves the connection open (its descriptor returned in "fd") for the call to stay in flight.
Json call(const Program& program, const std::string& path, const Json& options, bool wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(program.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return Json();
  }
  const std::string body = options.dump();
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port) +
      "\r\nAuthorization: Bearer " + program.token +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return Json();
  }
  if (!wait) return Json{{"fd", fd}};
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  ::close(fd);
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return Json();
  const Json parsed = Json::parse(answer.substr(split + 4), nullptr, false);
  return parsed.is_object() ? parsed.value("data", Json()) : Json();
}

enum class Work { kAnalysis, kTranscode, kThumbnails };

void fill(const fs::path& library, Work work) {
  const int photos = work == Work::kAnalysis ? 2000 : work == Work::kThumbnails ? 200 : 3;
  const int width = work == Work::kThumbnails ? 4000 : 640;
  for (int i = 0; i < photos; ++i) {
    dd::demo::writeJpeg(library / "Camera" / ("IMG_" + std::to_string(i) + ".jpg"), width,
                        width * 3 / 4, i % 64);
  }
  if (work == Work::kTranscode) {
    dd::demo::VideoClip clip;
    clip.width = 1920;
    clip.height = 1080;
    clip.seconds = 120;
    dd::demo::writeVideo(library / "Camera" / "VID_long.mp4", clip);
  }
}

// Gets the work in flight; the descriptors of calls left open are closed after the exit.
std::vector<int> begin(const Program& program, Work work) {
  std::vector<int> open;
  if (work == Work::kAnalysis) {
    for (int i = 0; i < 100'000; ++i) {
      const Json status = call(program, "/bridge/Similarity/status", Json::object(), true);
      if (status.value("analysed", 0) > 0 || !status.value("running", true)) break;
    }
    return open;
  }
  const Json items = call(program, "/bridge/DedoDurur/scan", Json::object(), true)["items"];
  for (const Json& item : items) {
    const std::string name = item.value("name", "");
    if (work == Work::kTranscode && name == "VID_long.mp4") {
      const Json request = {{"uri", item["uri"]}, {"maxHeight", 144}};
      open.push_back(call(program, "/bridge/Playback/playable", request, false).value("fd", -1));
      for (int i = 0; i < 100'000; ++i) {
        const Json progress = call(program, "/bridge/Playback/progress", request, true);
        if (progress.value("fraction", 0.0) > 0 || progress.value("state", "") == "ready") break;
      }
    } else if (work == Work::kThumbnails) {
      open.push_back(call(program, "/bridge/DedoDurur/thumbnail",
                          {{"uri", item["uri"]}, {"width", 512}, {"height", 512}}, false)
                         .value("fd", -1));
    }
  }
  return open;
}

void BM_SigtermToExit(benchmark::State& state) {
  const auto work = static_cast<Work>(state.range(0));
  dd::testing::TempFolder folder;
  fill(folder.path() / "library", work);
  double worst = 0;
  for (auto _ : state) {
    fs::remove_all(folder.path() / "container");
    const Program program = dd::bench::startProgram(programPath(), folder.path());
    const std::vector<int> open = begin(program, work);
    const auto signalled = Clock::now();
    ::kill(program.pid, SIGTERM);
    int status = 0;
    ::waitpid(program.pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    for (int fd : open) ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("exit status not 0");
    state.SetIterationTime(ms / 1000);
    worst = std::max(worst, ms);
  }
  state.counters["worst_ms"] = worst;
  state.counters["of_goal"] = worst / kGoalMs;
}
BENCHMARK(BM_SigtermToExit)
    ->ArgName("analysis0_transcode1_thumbnails2")
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
