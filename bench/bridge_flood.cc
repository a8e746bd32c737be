// What floods of hostile local clients do to the real program: the round trip of a normal
// call (a new connection, as after the browser's idle ones were closed) alone, during slow
// clients that drip their heads a byte at a time, during idle connections that never send,
// and the program's memory while bodies it refused stall half-sent.
//
//   bridge_flood [PROGRAM] [--slow N] [--idle N] [--bodies N]
//
// PROGRAM defaults to the dedodurur beside this program's folder. Absolute times on shared
// machines are noise; compare each flood's figures with the calm ones of the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fakes/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

using dd::bench::Program;

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One checkAccess on a new connection; milliseconds, or a negative number when it failed.
double roundTrip(const Program& program) {
  const auto begin = Clock::now();
  const int fd = connectTo(program.port);
  if (fd < 0) return -1;
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = "POST /bridge/DedoDurur/checkAccess HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(program.port) + "\r\nAuthorization: Bearer " +
                              program.token +
                              "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::string answer;
  if (sendAll(fd, request)) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

struct Figures {
  double median = 0;
  double worst = 0;
  int failed = 0;
};

Figures roundTrips(const Program& program, int count) {
  std::vector<double> times;
  Figures figures;
  for (int i = 0; i < count; ++i) {
    const double ms = roundTrip(program);
    if (ms < 0) {
      ++figures.failed;
    } else {
      times.push_back(ms);
    }
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    figures.median = times[times.size() / 2];
    figures.worst = times.back();
  }
  return figures;
}

void report(const char* what, const Figures& figures) {
  std::printf("%-44s median %8.2f ms  worst %8.2f ms  failed %d\n", what, figures.median,
              figures.worst, figures.failed);
}

// Of `fds`, how many the program still keeps open (a read would wait rather than end).
int stillOpen(const std::vector<int>& fds) {
  int open = 0;
  for (int fd : fds) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  return open;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

long rssKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path executable = fs::canonical("/proc/self/exe").parent_path().parent_path() / "dedodurur";
  int slow = 3000;
  int idle = 20000;
  int bodies = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--slow" && i + 1 < argc) {
      slow = std::atoi(argv[++i]);
    } else if (argument == "--idle" && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    } else if (argument == "--bodies" && i + 1 < argc) {
      bodies = std::atoi(argv[++i]);
    } else {
      executable = argument;
    }
  }
  // Every flood connection is a descriptor of ours too.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(std::max(slow, idle) + 1024);
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // permitted to root only
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  slow = std::min<int>(slow, static_cast<int>(limit.rlim_cur) - 64);

  const dd::testing::TempFolder temp("dedodurur-flood");
  const fs::path& folder = temp.path();
  const Program program = dd::bench::startProgram(executable, folder);
  std::printf("program %s, pid %d\n", executable.c_str(), program.pid);

  report("calm", roundTrips(program, 50));

  // Slow clients: a head begun, then a byte now and then, never finished.
  {
    std::vector<int> fds;
    const std::string begun = "POST /bridge/DedoDurur/checkAccess HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(program.port) + "\r\nX-Slow: ";
    for (int i = 0; i < slow; ++i) {
      const int fd = connectTo(program.port);
      if (fd < 0) break;
      sendAll(fd, begun);
      fds.push_back(fd);
    }
    Figures during;
    std::vector<double> times;
    for (int round = 0; round < 10; ++round) {
      for (int fd : fds) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      const Figures some = roundTrips(program, 5);
      during.failed += some.failed;
      during.worst = std::max(during.worst, some.worst);
      times.push_back(some.median);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::sort(times.begin(), times.end());
    during.median = times[times.size() / 2];
    char what[64];
    std::snprintf(what, sizeof what, "during %zu slow clients", fds.size());
    report(what, during);
    std::printf("%-44s %d of %zu\n", "  slow clients still open", stillOpen(fds), fds.size());
    closeAll(fds);
  }

  // Idle connections: opened, then nothing. Beyond our own descriptor limit, helper
  // processes hold the rest.
  {
    const int perProcess = static_cast<int>(limit.rlim_cur) - 64;
    std::vector<pid_t> helpers;
    int held = 0;
    const auto begin = Clock::now();
    while (idle - held > perProcess) {
      int ready[2];
      if (::pipe(ready) != 0) break;
      const pid_t helper = ::fork();
      if (helper == 0) {
        ::close(ready[0]);
        std::vector<int> fds;
        for (int i = 0; i < perProcess; ++i) {
          const int fd = connectTo(program.port);
          if (fd < 0) break;
          fds.push_back(fd);
        }
        const int count = static_cast<int>(fds.size());
        if (::write(ready[1], &count, sizeof count) != sizeof count) _exit(1);
        ::pause();
        _exit(0);
      }
      ::close(ready[1]);
      int count = 0;
      if (::read(ready[0], &count, sizeof count) != sizeof count) count = 0;
      ::close(ready[0]);
      helpers.push_back(helper);
      held += count;
      if (count < perProcess) break;
    }
    std::vector<int> fds;
    for (int i = held; i < idle; ++i) {
      const int fd = connectTo(program.port);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    held += static_cast<int>(fds.size());
    const double opening = std::chrono::duration<double>(Clock::now() - begin).count();
    char what[64];
    std::snprintf(what, sizeof what, "during %d idle connections", held);
    report(what, roundTrips(program, 50));
    std::printf("%-44s %d of the %zu opened here (all opened in %.1f s)\n",
                "  idle connections still open", stillOpen(fds), fds.size(), opening);
    closeAll(fds);
    for (pid_t helper : helpers) {
      kill(helper, SIGTERM);
      waitpid(helper, nullptr, 0);
    }
  }

  // Bodies announced at the 16 MiB limit and stalled: without the token all of it but the
  // last byte is sent, with the token 1 MiB (the program keeps what a token holder sends).
  for (const bool withToken : {false, true}) {
    std::vector<int> fds;
    const long before = rssKiB(program.pid, "VmRSS:");
    std::string head = "POST /bridge/DedoDurur/setBag HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(program.port) + "\r\n";
    if (withToken) head += "Authorization: Bearer " + program.token + "\r\n";
    head += "Content-Length: 16777216\r\n\r\n";
    const std::string part(withToken ? 1 << 20 : (16 << 20) - 1, ' ');
    for (int i = 0; i < bodies; ++i) {
      const int fd = connectTo(program.port);
      if (fd < 0) break;
      sendAll(fd, head);
      timeval timeout{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      sendAll(fd, part);
      fds.push_back(fd);
    }
    const Figures during = roundTrips(program, 20);
    const long after = rssKiB(program.pid, "VmRSS:");
    char what[80];
    std::snprintf(what, sizeof what, "during %zu stalled bodies (%s)", fds.size(),
                  withToken ? "token, 1 MiB sent" : "no token, 16 MiB - 1 sent");
    report(what, during);
    std::printf("%-44s %ld MiB before, %ld MiB during\n", "  program's RSS", before / 1024,
                after / 1024);
    closeAll(fds);
  }
  std::printf("%-44s %ld MiB\n", "program's peak RSS (VmHWM)",
              rssKiB(program.pid, "VmHWM:") / 1024);

  kill(program.pid, SIGTERM);
  int status = 0;
  waitpid(program.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
