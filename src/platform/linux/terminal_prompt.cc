#include "platform/linux/terminal_prompt.h"

#include <unistd.h>

#include <cstdio>

namespace dd::platform::linux_desktop {
namespace {

class StdioPrompt final : public TerminalPrompt {
 public:
  bool interactive() const override { return ::isatty(STDIN_FILENO) == 1; }

  std::optional<std::string> ask(const std::string& question) override {
    // Standard output carries the program's answers to its callers; questions stay off it.
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
      if (c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
    if (line.empty()) return std::nullopt;
    return line;
  }
};

}  // namespace

std::unique_ptr<TerminalPrompt> makeStdioPrompt() { return std::make_unique<StdioPrompt>(); }

}  // namespace dd::platform::linux_desktop
