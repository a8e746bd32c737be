// The floor of a first indexing: what listing a tree and touching the head of each of its files
// costs, with nothing of ours in between.
//
// `header_floor ROOT` runs `find ROOT -type f -printf '%s %T@ %p\n'` (the walk with a stat of
// every file, as the indexer's walk does), reads its output, then opens each listed file, reads
// its first 64 KiB and closes it, on std::thread::hardware_concurrency() threads taking files
// in turn from the list. It prints the files read and the seconds from starting find to the
// last close. The indexer reads less than 64 KiB of most small photos, and writes a catalog,
// which this does not: the ratio of the two is what our walk, probe, pairing and writes add.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// find's lines, each "SIZE MTIME PATH"; the path is the rest of the line.
std::vector<std::string> listFiles(const char* root) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execlp("find", "find", root, "-type", "f", "-printf", "%s %T@ %p\n",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::vector<std::string> files;
  std::string pending;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::size_t first = pending.find(' ', start);
      const std::size_t second = first == std::string::npos ? first : pending.find(' ', first + 1);
      if (second != std::string::npos && second < end) {
        files.emplace_back(pending, second + 1, end - second - 1);
      }
    }
    pending.erase(0, start);
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: header_floor ROOT\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> files = listFiles(argv[1]);
  if (files.empty()) {
    std::fprintf(stderr, "header_floor: find listed nothing under %s\n", argv[1]);
    return 1;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> read{0};
  const auto work = [&] {
    std::vector<char> head(64 * 1024);
    for (std::size_t n; (n = next.fetch_add(1)) < files.size();) {
      const int fd = ::open(files[n].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (::read(fd, head.data(), head.size()) >= 0) read.fetch_add(1);
      ::close(fd);
    }
  };
  std::vector<std::thread> threads;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.6f\n", read.load(), seconds);
  return read.load() == files.size() ? 0 : 1;
}
