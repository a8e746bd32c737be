// What the benchmarks share: folders to work in, process clocks, and the programs run as
// floors. The floors run as child processes so that their CPU time is counted apart from ours.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dd::bench {

// $TMPDIR/dedodurur-bench-NAME, kept between runs: generated inputs are costly to make and
// identical every time. `complete` tells whether a previous run finished filling it.
struct ReusableFolder {
  std::filesystem::path path;
  bool complete = false;
};
ReusableFolder reusableFolder(std::string_view name);
// Marks the folder as filled, for the next run.
void markComplete(const std::filesystem::path& folder);

// Wall time, and the CPU time (user + system) of this process and of its waited-for children.
struct Clocks {
  double wall = 0;
  double self = 0;
  double children = 0;

  static Clocks now();
  Clocks operator-(const Clocks& earlier) const;
};

// Starts `arguments` (no shell) with standard input and output on /dev/null; aborts when the
// program cannot be started.
pid_t spawn(const std::vector<std::string>& arguments);
// Waits for `child`; aborts unless it exits with 0, since a failed floor would read as fast.
void waitFor(pid_t child);
// Runs every command, at most `parallel` at once, and returns when all have exited.
void runAll(const std::vector<std::vector<std::string>>& commands, std::size_t parallel);

// The process's peak resident size (VmHWM) in bytes, and a reset of it to the current size.
std::size_t peakResidentBytes();
bool resetPeakResident();
// The process's resident size now (VmRSS) in bytes.
std::size_t residentBytes();

// The real program, started by startProgram.
struct Program {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;
};
// Starts the dedodurur at `executable` on FOLDER/library (made when missing) with the
// container FOLDER/container, access granted and no browser, its standard output on
// /dev/null; returns once its ready file tells where it listens. Exits the benchmark when the
// program cannot start.
Program startProgram(const std::filesystem::path& executable, const std::filesystem::path& folder);

}  // namespace dd::bench
