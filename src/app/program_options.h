// The command line of the dedodurur program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/photo_types.h"

namespace dd::app {

inline constexpr std::uint16_t kDefaultPort = 8741;

struct ProgramOptions {
  std::filesystem::path library;                   // absolute; an existing folder
  std::optional<std::filesystem::path> container;  // absolute
  std::string host = "127.0.0.1";
  // Without --port N (N > 0) the port served last comes first (app/remembered_port.h).
  std::uint16_t port = kDefaultPort;
  bool portFixed = false;  // --port N with N > 0: that port or none
  // Given only with --access; otherwise the library keeps the user's last answer.
  std::optional<platform::AuthorizationStatus> access;
  std::optional<std::vector<std::string>> limitedAlbums;
  std::optional<std::filesystem::path> readyFile;
  bool openBrowser = true;
  std::filesystem::path webRoot;  // absolute; an existing folder
  // Bytes the cache folders may hold together; without --cache-budget, the smaller of 2 GiB
  // and 5% of their disk.
  std::optional<std::uintmax_t> cacheBudget;
  // Links given after the options: they reach the shell as the links it was opened with.
  std::vector<std::string> links;
};

struct ParseOutcome {
  std::optional<ProgramOptions> options;  // set when the program should run
  std::string output;                     // --help or --version text for standard output
  std::string error;                      // one line for standard error; exit status 2
};

// Reads the environment; `getenv` is std::getenv in the program.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup processEnvironment();

ParseOutcome parseProgramOptions(const std::vector<std::string>& arguments,
                                 const EnvironmentLookup& environment,
                                 const std::filesystem::path& defaultWebRoot);

// The user's pictures folder as `xdg-user-dir PICTURES` finds it: XDG_PICTURES_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config without it), "$HOME/..." expanded; else
// $HOME/Pictures.
std::filesystem::path picturesDirectory(const EnvironmentLookup& environment);

// A size as --cache-budget takes it: a whole number of bytes, or of KiB, MiB or GiB with the
// suffix K, M or G (either case, "B" or "iB" after it allowed), above 0. Nothing for anything
// else, a size past what 64 bits hold included.
std::optional<std::uintmax_t> parseByteSize(std::string_view text);

std::string usageText();

}  // namespace dd::app
