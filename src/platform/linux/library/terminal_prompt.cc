#include "platform/linux/library/terminal_prompt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace dd::platform::linux_desktop {
namespace {

class StdioPrompt final : public TerminalPrompt {
 public:
  bool interactive() const override { return ::isatty(STDIN_FILENO) == 1; }

  std::optional<std::string> ask(const std::string& question, std::stop_token stop) override {
    if (stop.stop_requested()) return std::nullopt;
    // The wake-up of a withdrawn question: poll() sees it next to standard input.
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return std::nullopt;
    std::optional<std::string> answer;
    {
      std::stop_callback withdraw(stop, [wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
      });
      // Standard output carries the program's answers to its callers; questions stay off it.
      std::fputs(question.c_str(), stderr);
      std::fflush(stderr);
      answer = readLine(wake);
    }
    ::close(wake);
    if (stop.stop_requested()) {
      // Ends the question's line, so that what is printed next starts on its own.
      std::fputs("\n", stderr);
      return std::nullopt;
    }
    return answer;
  }

 private:
  // Read byte by byte with read(2), so that nothing past the line is taken from standard
  // input (a terminal delivers whole lines anyway).
  static std::optional<std::string> readLine(int wake) {
    std::string line;
    for (;;) {
      pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (ready[1].revents != 0) return std::nullopt;
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
};

}  // namespace

std::unique_ptr<TerminalPrompt> makeStdioPrompt() { return std::make_unique<StdioPrompt>(); }

}  // namespace dd::platform::linux_desktop
