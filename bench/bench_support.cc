/*
 * Gives the benchmarks folders that outlive a run, clock readings, memory figures read from /proc,
 * and child processes. Clock readings are taken before and after some work and subtracted.
 * Children started by spawn must be reaped through waitFor or runAll before their CPU time shows
 * up in such a difference. A failed child aborts the benchmark, so no figure is reported from work
 * that was not done. The real program is started separately and handed back still running, for the
 * caller to stop and reap.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

extern char** environ;

namespace dd::bench {
namespace {

namespace fs = std::filesystem;
constexpr const char* kCompleteMarker = ".complete";

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

// A folder without the marker may be half filled by an interrupted run, so it is emptied and made
// anew. Errors while looking or removing are ignored, but failing to create the folder throws.
ReusableFolder reusableFolder(std::string_view name) {
  ReusableFolder folder;
  folder.path = fs::temp_directory_path() / ("dedodurur-bench-" + std::string(name));
  std::error_code ignored;
  folder.complete = fs::exists(folder.path / kCompleteMarker, ignored);
  if (!folder.complete) {
    fs::remove_all(folder.path, ignored);
    fs::create_directories(folder.path);
  }
  return folder;
}

// Call this last, after every input is written: the marker alone makes the next run skip the
// filling.
void markComplete(const fs::path& folder) { std::ofstream(folder / kCompleteMarker) << "done\n"; }

Clocks Clocks::now() {
  Clocks clocks;
  // The steady clock counts from an arbitrary point, so a single reading means nothing until
  // another is subtracted from it.
  clocks.wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  clocks.self = cpuSeconds(RUSAGE_SELF);
  clocks.children = cpuSeconds(RUSAGE_CHILDREN);
  return clocks;
}

Clocks Clocks::operator-(const Clocks& earlier) const {
  return {wall - earlier.wall, self - earlier.self, children - earlier.children};
}

// `arguments` needs at least the program's name; one without a slash is looked up on PATH.
// Standard error stays inherited, so a child's complaints remain visible.
pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::abort();
  }
  return child;
}

void waitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) std::abort();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a floor program failed (status %d)\n", status);
    std::abort();
  }
}

// Keeps up to `parallel` children going and starts the next as soon as one exits: with 5 commands
// and a limit of 2, two start, and each exit lets in another until none are left. `parallel` must
// be at least 1.
void runAll(const std::vector<std::vector<std::string>>& commands, std::size_t parallel) {
  std::set<pid_t> running;
  std::size_t next = 0;
  while (next < commands.size() || !running.empty()) {
    while (next < commands.size() && running.size() < parallel) {
      running.insert(spawn(commands[next++]));
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // waitpid(-1) reaps any child of this process, so one started elsewhere is skipped here, and
    // its status is then gone for a later waitFor.
    if (running.erase(done) == 0) continue;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a floor program failed (status %d)\n", status);
      std::abort();
    }
  }
}

std::size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel writes the figure in units of 1024 bytes: "VmHWM: 2048 kB" gives 2048 * 1024 =
    // 2097152.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 to clear_refs makes Linux reset the peak to the current size. The flush forces the
  // write now, so a refusal shows in the result.
  clear << "5";
  return static_cast<bool>(clear.flush());
}

Program startProgram(const std::filesystem::path& executable, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "library");
  const fs::path ready = folder / "ready.json";
  // A ready file left by an earlier run would end the wait below at once, with an old port and
  // token.
  fs::remove(ready);
  std::vector<std::string> arguments = {executable.string(),
                                        "--port",
                                        "0",
                                        "--no-browser",
                                        "--access",
                                        "granted",
                                        "--ready-file",
                                        ready.string(),
                                        "--container",
                                        (folder / "container").string(),
                                        "--library",
                                        (folder / "library").string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Program program;
  if (posix_spawn(&program.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The ready file appears once the program listens; it has no other signal to wait on.
  for (int i = 0; i < 600 && !fs::exists(ready); ++i) {
    // 600 waits of 100 ms give the program about a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ifstream file(ready);
  // With exceptions off, a missing, empty or malformed file yields a discarded value, which is no
  // object and so takes the exit below.
  const nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
  if (!json.is_object()) {
    std::fprintf(stderr, "the program did not start\n");
    std::exit(1);
  }
  program.port = json["port"].get<std::uint16_t>();
  program.token = json["token"].get<std::string>();
  return program;
}

}  // namespace dd::bench
