// The web bridge over HTTP/1.1 on a loopback address: the page the server hands out calls
// plugin methods with POST /bridge/PLUGIN/METHOD, loads thumbnails and previews under
// /files/, and hears of the library's changes on GET /events (server/library_events.h). The I/O
// thread (server/http_server.h) is the bridge's calling thread, so calls are dispatched in the
// order they arrive. Requests are decided by route() (server/route.h); the files are opened beneath
// folders held open since start (server/served_folder.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "server/http_server.h"
#include "server/library_events.h"

namespace dd::server {

struct ServerSettings {
  // A loopback address literal ("127.0.0.1", "::1"); anything else is refused by listen().
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  std::filesystem::path webRoot;
  // The folders whose files /files/ may serve (the app's caches); each must be a folder of
  // this user's, not a link. One that is not is left out and named in warnings().
  std::vector<std::filesystem::path> fileRoots;
  // Whether /files/ may read a cached file now (RouteContext::fileReadable); asked on the I/O
  // thread, so it must answer at once. Absent, always.
  std::function<bool(const std::filesystem::path& file)> fileReadable;
  // Connections, deadlines and sizes; the defaults are the ones the page is built for.
  HttpLimits limits;
  // Event streams open at once; one more is refused (503) until one ends.
  std::size_t maxEventStreams = kMaxEventStreams;
};

class BridgeServer {
 public:
  // Binds and listens at once, so that a taken port is reported here, before anything is
  // shown; requests wait in the backlog until serve(). Nothing and a reason on failure.
  static std::unique_ptr<BridgeServer> listen(const ServerSettings& settings, std::string& error);

  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;
  // Stops serving, then stops the I/O thread. Answers of calls still running are dropped, so
  // whatever answers them (the plugin's queues) must be finished before this runs.
  ~BridgeServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:8741"
  std::string origin() const;
  // The address to open: the origin with the token in the fragment ("/#token=..."), which
  // the browser keeps to itself and the page takes in.
  std::string launchUrl() const;
  const std::string& token() const;
  // The cache folders that are not served, and why.
  const std::vector<std::string>& warnings() const;
  // What tells every open page that the library changed: for the library's change observer.
  // It may outlive the server (it then tells nobody) and be called from any thread.
  std::function<void()> libraryChanged() const;

  // Starts accepting connections and dispatching their calls to `bridge`. Once.
  void serve(std::shared_ptr<bridge::Bridge> bridge);

  // Closes the listening socket and every connection and lets go of the bridge; returns once
  // the I/O thread has done so. No call is dispatched afterwards; calls already running
  // answer into closed connections. Idempotent.
  void stopServing();

 private:
  struct State;
  explicit BridgeServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dd::server
