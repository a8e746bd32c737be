// The questions the folder library asks its user on the terminal it was started from.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace dd::platform::linux_desktop {

class TerminalPrompt {
 public:
  TerminalPrompt() = default;
  TerminalPrompt(const TerminalPrompt&) = delete;
  TerminalPrompt& operator=(const TerminalPrompt&) = delete;
  virtual ~TerminalPrompt() = default;

  // False when no one is there to answer (standard input is no terminal).
  virtual bool interactive() const = 0;
  // Shows `question` and waits for one line. Nothing at the end of input, or as soon as
  // `stop` is requested (the question was answered elsewhere). One question at a time;
  // blocks, so never on a queue that others wait for.
  virtual std::optional<std::string> ask(const std::string& question, std::stop_token stop) = 0;
};

// Questions on standard error, answers from standard input.
std::unique_ptr<TerminalPrompt> makeStdioPrompt();

}  // namespace dd::platform::linux_desktop
