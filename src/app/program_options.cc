/*
 * Turns the command line into a ParseOutcome that carries either options, text to print or an
 * error. parseProgramOptions walks the arguments once from left to right and stops at the first
 * refusal, --help or --version. The default folders are filled in and checked only after the walk.
 * The environment is reached through the lookup passed in, which picturesDirectory uses to find
 * the default photo folder.
 */
#include "app/program_options.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

#ifndef DEDODURUR_VERSION
// Used when the build defines no version; --version then prints "dedodurur dev".
#define DEDODURUR_VERSION "dev"
#endif

namespace dd::app {
namespace {

namespace fs = std::filesystem;

struct AccessName {
  std::string_view name;
  platform::AuthorizationStatus status;
};
// The words --access takes. The usage text and the refusal message spell out the same list by
// hand, so a new word has to be added there too.
constexpr AccessName kAccessNames[] = {
    {"prompt", platform::authorization::kNotDetermined},
    {"granted", platform::authorization::kAuthorized},
    {"limited", platform::authorization::kLimited},
    {"denied", platform::authorization::kDenied},
    {"restricted", platform::authorization::kRestricted},
};

// Splits at commas and drops empty items: "A,,B," gives A and B, and an empty text gives an empty
// list. Spaces are kept as part of a name.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// The value of a user-dirs.dirs line: a double-quoted shell word, either absolute or
// "$HOME/..." (the only forms xdg-user-dirs writes).
std::optional<fs::path> userDirValue(std::string_view quoted, const fs::path& home) {
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  std::string value;
  bool closed = false;
  for (std::size_t i = 1; i < quoted.size() && !closed; ++i) {
    // A backslash makes the next character literal, so an escaped quote does not end the word.
    // Whatever follows the closing quote is ignored.
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      value.push_back(quoted[++i]);
    } else if (quoted[i] == '"') {
      closed = true;
    } else {
      value.push_back(quoted[i]);
    }
  }
  if (!closed) return std::nullopt;
  if (value == "$HOME") return home;
  // With home /home/u, "$HOME/Bilder" becomes /home/u/Bilder. The six characters dropped include
  // the slash: joining "/Bilder" would replace home, as an absolute right side does.
  if (value.starts_with("$HOME/")) return home / value.substr(6);
  if (!value.empty() && value.front() == '/') return fs::path(value);
  return std::nullopt;
}

bool isExistingFolder(const fs::path& path) {
  // The overload with an error code does not throw, so a path that cannot be examined counts as no
  // folder.
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

std::optional<std::uintmax_t> parseByteSize(std::string_view text) {
  std::uintmax_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars skips no spaces and takes no sign for an unsigned number, so " 5" and "-1" end
  // here, as does a number too large for 64 bits.
  if (error != std::errc() || end == text.data()) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  // The unit's power of two: "500M" gives 500 << 20 = 524288000, and a bare number is shifted by
  // 0.
  int shift = 0;
  if (!unit.empty()) {
    switch (unit.front()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
    unit.remove_prefix(1);
    // Only the rest after the letter is compared, so "2G", "2GB" and "2GiB" mean the same. "10B"
    // has already been refused above, as B is not a unit letter.
    if (unit != "" && unit != "B" && unit != "iB") return std::nullopt;
  }
  // Tested before shifting, because a left shift silently drops the high bits. For G the largest
  // number let through is 17179869183; one more would shift to 2^64.
  if (number == 0 || number > (std::numeric_limits<std::uintmax_t>::max() >> shift))
    return std::nullopt;
  return number << shift;
}

EnvironmentLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so callers fall back to their defaults.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

fs::path picturesDirectory(const EnvironmentLookup& environment) {
  // Without HOME the root folder stands in, which makes the final default /Pictures.
  const fs::path home = environment("HOME").value_or("/");
  fs::path config = home / ".config";
  // A relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
  if (auto value = environment("XDG_CONFIG_HOME"); value && fs::path(*value).is_absolute())
    config = *value;
  std::ifstream file(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  // When the file is missing the loop ends at once and the default below applies. A line whose
  // value cannot be read leaves an earlier good one in place.
  while (std::getline(file, line)) {
    std::string_view text = line;
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    text.remove_prefix(start);
    if (!text.starts_with(kKey)) continue;
    // The last assignment wins, as when the shell sources the file.
    if (auto value = userDirValue(text.substr(kKey.size()), home)) found = *value;
  }
  return found.value_or(home / "Pictures");
}

std::string usageText() {
  // The defaults are written out here, the port of kDefaultPort among them, so a changed default
  // has to be changed in this text as well.
  return R"(usage: dedodurur [OPTIONS] [LINK]...

Serves the photo-cleanup web app on a loopback address and opens it in the browser.
Links given after the options are handed to the app as the links it was opened with.

  --library DIR          the photo folder (default: the XDG pictures folder)
  --container DIR        keep the application's files inside DIR (default: the XDG folders)
  --host ADDR            loopback address to listen on: 127.0.0.1 (default) or ::1
  --port N               port to listen on, and only that one (default: the port served
                         last when it is free, else 8741; 0: the port served last when it
                         is free, else any free one)
  --access STATE         set the library access: prompt, granted, limited, denied, restricted
                         (default: the last answer; asked on the consent page at the first
                         request)
  --limited-albums A,B   the albums a limited access shows at start (changed on the consent
                         page later)
  --ready-file FILE      once listening, write {"url", "port", "token", "consentUrl"} to FILE
                         (mode 0600)
  --no-browser           do not open the browser (for the app or the consent page)
  --web DIR              the web app's folder (default: the project's web/ folder)
  --cache-budget SIZE    bytes the thumbnail, preview and playable caches keep together,
                         with K, M or G for KiB, MiB, GiB (default: the smaller of 2G and 5%
                         of their disk); the files used longest ago go first
  --help                 show this text
  --version              show the version
)";
}

ParseOutcome parseProgramOptions(const std::vector<std::string>& arguments,
                                 const EnvironmentLookup& environment,
                                 const fs::path& defaultWebRoot) {
  ParseOutcome outcome;
  ProgramOptions options;
  std::optional<fs::path> library;
  std::optional<fs::path> webRoot;
  // Returns a copy of the outcome with only the error set; the options parsed so far are never
  // moved into it.
  auto refuse = [&outcome](std::string message) {
    outcome.error = std::move(message);
    return outcome;
  };
  bool linksOnly = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Links and options may be mixed: an option after a link is still read as one. After "--"
    // everything is a link, even with a leading dash.
    if (linksOnly || !argument.starts_with("-")) {
      options.links.push_back(argument);
      continue;
    }
    if (argument == "--") {
      linksOnly = true;
      continue;
    }
    if (argument == "--help") {
      outcome.output = usageText();
      return outcome;
    }
    if (argument == "--version") {
      outcome.output = std::string("dedodurur ") + DEDODURUR_VERSION + "\n";
      return outcome;
    }
    if (argument == "--no-browser") {
      options.openBrowser = false;
      continue;
    }
    // A new option with a value needs its name here and a branch below. Without the name it is
    // refused as unknown.
    static const char* const kWithValue[] = {"--library", "--container",  "--host",
                                             "--port",    "--access",     "--limited-albums",
                                             "--web",     "--ready-file", "--cache-budget"};
    bool known = false;
    for (const char* name : kWithValue) known = known || argument == name;
    if (!known) return refuse("unknown option " + argument + " (see --help)");
    if (i + 1 >= arguments.size()) return refuse(argument + " needs a value");
    // The next argument is taken as the value whatever it looks like, so "--library --help" names
    // a folder called --help. Advancing i keeps it from being parsed again.
    const std::string& value = arguments[++i];
    if (argument == "--library") {
      library = fs::absolute(value);
    } else if (argument == "--container") {
      options.container = fs::absolute(value);
    } else if (argument == "--host") {
      boost::system::error_code error;
      // Only literal addresses parse, so a name such as localhost is refused. The address is
      // stored in its normal spelling: 0:0:0:0:0:0:0:1 becomes ::1.
      const auto address = boost::asio::ip::make_address(value, error);
      if (error || !address.is_loopback())
        return refuse("--host must be a loopback address such as 127.0.0.1 or ::1, not " + value +
                      ": the bridge would be open to other machines");
      options.host = address.to_string();
    } else if (argument == "--port") {
      // Wider than the 16 bits stored, so that 70000 is seen and refused instead of wrapping to
      // 4464. The test of `end` refuses trailing text, as in "80a".
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535)
        return refuse("--port needs a number from 0 to 65535, not " + value);
      options.port = static_cast<std::uint16_t>(port);
      // Port 0 is not fixed, which lets portsToTry put the remembered port ahead of it.
      options.portFixed = port != 0;
    } else if (argument == "--access") {
      bool found = false;
      for (const auto& [name, status] : kAccessNames) {
        if (value == name) {
          options.access = status;
          found = true;
        }
      }
      if (!found)
        return refuse("--access takes prompt, granted, limited, denied or restricted, not " +
                      value);
    } else if (argument == "--limited-albums") {
      options.limitedAlbums = splitList(value);
    } else if (argument == "--web") {
      webRoot = fs::absolute(value);
    } else if (argument == "--ready-file") {
      options.readyFile = fs::absolute(value);
    } else if (argument == "--cache-budget") {
      options.cacheBudget = parseByteSize(value);
      if (!options.cacheBudget)
        return refuse(
            "--cache-budget needs a size above 0 in bytes, or with K, M or G (such as "
            "500M or 2G), not " +
            value);
    }
  }
  // The folders are checked after the loop because either may be a default, and so that --help and
  // --version work without them.
  options.library = library.value_or(picturesDirectory(environment));
  if (!isExistingFolder(options.library))
    return refuse("the photo folder " + options.library.string() +
                  " does not exist (choose one with --library)");
  options.webRoot = webRoot.value_or(defaultWebRoot);
  if (!isExistingFolder(options.webRoot))
    return refuse("the web app folder " + options.webRoot.string() +
                  " does not exist (choose one with --web)");
  // Set only here, once everything has passed, so that a caller finding options can run with them.
  outcome.options = std::move(options);
  return outcome;
}

}  // namespace dd::app
