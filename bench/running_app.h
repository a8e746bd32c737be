// The program's services, plugin and bridge server in this process, and clients that call it
// over loopback HTTP as the page does: the benchmarks of what the page waits for.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/program_options.h"
#include "bridge/plugin_call.h"
#include "dispatch/main_queue.h"
#include "platform/analysis.h"
#include "platform/services.h"

namespace dd::server {
class BridgeServer;
}
namespace dd::bridge {
class Bridge;
}

namespace dd::bench {

// One keep-alive connection to the bridge. Not for more than one thread at a time.
class BridgeClient {
 public:
  BridgeClient(unsigned short port, std::string token);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // The answer's bytes as the page receives them, before it parses them; aborts unless the
  // answer is 200.
  std::string raw(const std::string& method, const bridge::Json& options = bridge::Json::object());
  // The answer's "data".
  bridge::Json call(const std::string& method,
                    const bridge::Json& options = bridge::Json::object());

 private:
  struct Connection;
  unsigned short port_;
  std::string token_;
  std::unique_ptr<Connection> connection_;
};

// The program on `library` with its state in `container`, access granted, serving on a port of
// its own, with one client connected.
class RunningApp {
 public:
  RunningApp(const std::filesystem::path& library, const std::filesystem::path& container);
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  ~RunningApp();

  unsigned short port() const;
  const std::string& token() const;
  const platform::Services& services() const { return *services_; }
  // The similarity analysis' services on this library, as the program makes them.
  platform::AnalysisServices analysisServices() const;

  std::string raw(const std::string& method, const bridge::Json& options = bridge::Json::object()) {
    return client_->raw(method, options);
  }
  bridge::Json call(const std::string& method,
                    const bridge::Json& options = bridge::Json::object()) {
    return client_->call(method, options);
  }

 private:
  app::ProgramOptions options_;
  dispatch::MainQueue mainQueue_;
  std::optional<platform::Services> services_;
  std::unique_ptr<server::BridgeServer> server_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<BridgeClient> client_;
};

}  // namespace dd::bench
