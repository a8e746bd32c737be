// The port the program served last, kept per container. The browser keeps a page's storage
// (the changes not saved yet among it) per origin, and the origin holds the port: a run on
// another port than the last one finds that storage empty, so each run takes the last run's
// port again whenever it can.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/bridge_server.h"

namespace dd::app {

// The file's name in the container's preferences folder.
inline constexpr char kPortFileName[] = "dedodurur.port";

// The port `file` holds: one number from 1 to 65535 and a newline. Nothing when the file is
// missing, unreadable or holds anything else (a damaged file is as good as none). Any thread.
std::optional<std::uint16_t> readRememberedPort(const std::filesystem::path& file);

// Replaces `file` with `port`, atomically and mode 0600. False when it could not be written;
// the file is then as it was. Any thread.
bool rememberPort(const std::filesystem::path& file, std::uint16_t port);

// What the command line asks of the port.
struct PortRequest {
  std::uint16_t port = 0;  // 0: any free port
  bool fixed = false;      // --port N with N > 0: that port or none
};

// The ports to try, in order: a fixed one alone; else the remembered one, then the requested
// one (0 for whichever the system picks). No port twice.
std::vector<std::uint16_t> portsToTry(const PortRequest& request,
                                      std::optional<std::uint16_t> remembered);

struct Listening {
  std::unique_ptr<server::BridgeServer> server;  // nothing when no port could be taken
  // The port served last, when this run could not take it again: the app's origin changed.
  std::optional<std::uint16_t> movedFrom;
};

// Listens with `settings` on the first of portsToTry() that can be taken, then remembers the
// port in `file` (a file that cannot be written costs the next run its origin, not this one
// its start). Without a server, `error` says why the last port tried failed. Any thread.
Listening listenOnRememberedPort(server::ServerSettings settings, const PortRequest& request,
                                 const std::filesystem::path& file, std::string& error);

}  // namespace dd::app
