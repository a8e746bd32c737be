/*
 * Chooses the port to serve on and keeps it in a small file for the next run.
 * listenOnRememberedPort reads the file, tries the ports of portsToTry in turn and writes the file
 * only when the port taken differs from the one read.
 */
#include "app/remembered_port.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "storage/atomic_file.h"

namespace dd::app {

namespace fs = std::filesystem;

std::optional<std::uint16_t> readRememberedPort(const fs::path& file) {
  const storage::FileContents contents = storage::readWholeFile(file);
  if (contents.status != storage::ReadStatus::kRead) return std::nullopt;
  std::string_view text = contents.bytes;
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  // from_chars takes a leading minus and stops at the first non-digit: both are damage here.
  if (text.empty() || text.size() > 5 || text.front() < '1' || text.front() > '9')
    return std::nullopt;
  // At most five digits are left, so the number fits; what remains to refuse is a stray character
  // or a value from 65536 to 99999.
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool rememberPort(const fs::path& file, std::uint16_t port) {
  return storage::replaceFileAtomically(file, std::to_string(port) + "\n");
}

std::vector<std::uint16_t> portsToTry(const PortRequest& request,
                                      std::optional<std::uint16_t> remembered) {
  if (request.fixed) return {request.port};
  std::vector<std::uint16_t> ports;
  if (remembered) ports.push_back(*remembered);
  // With 9000 remembered and 8741 requested the list is 9000, 8741; with 8741 remembered it is
  // 8741 alone.
  if (std::find(ports.begin(), ports.end(), request.port) == ports.end())
    ports.push_back(request.port);
  return ports;
}

Listening listenOnRememberedPort(server::ServerSettings settings, const PortRequest& request,
                                 const fs::path& file, std::string& error) {
  const std::optional<std::uint16_t> remembered = readRememberedPort(file);
  Listening listening;
  for (const std::uint16_t port : portsToTry(request, remembered)) {
    settings.port = port;
    // Drops the failure of the port before, so that a later success leaves no message behind.
    error.clear();
    listening.server = server::BridgeServer::listen(settings, error);
    if (listening.server) break;
  }
  if (!listening.server) return listening;
  // Asked of the server, because for a requested port 0 only it knows the number the system
  // picked.
  const std::uint16_t taken = listening.server->port();
  if (remembered && *remembered != taken) listening.movedFrom = remembered;
  // An empty `remembered` differs from every port, so a first run writes the file too.
  if (taken != remembered) rememberPort(file, taken);
  return listening;
}

}  // namespace dd::app
