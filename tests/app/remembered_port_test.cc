/*
 * Checks how the program chooses its port so that the web origin, and the browser storage tied to
 * it, stays the same from run to run. listenOnRememberedPort weighs the request against the port
 * file, opens the server and records the port it got; `movedFrom` holds the earlier port when the
 * origin changed. The servers are real and keep their port as long as their object lives, so
 * scopes decide when a port is free again.
 */
#include "app/remembered_port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fakes/temp_folder.h"

namespace dd::app {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncating matters because the same file is rewritten with shorter text; binary mode keeps the
// bytes exactly as given.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Real listeners on loopback: whether a port can be taken again is the system's answer.
class RememberedPortTest : public ::testing::Test {
 protected:
  RememberedPortTest() {
    fs::create_directory(temp_.file("web"));
    settings_.webRoot = temp_.file("web");
  }

  // Each call also checks the contract of the function: the error text is empty exactly when there
  // is a server. The caller keeps the port taken by keeping the result.
  Listening listen(PortRequest request) {
    std::string error;
    Listening listening = listenOnRememberedPort(settings_, request, portFile_, error);
    EXPECT_EQ(listening.server == nullptr, !error.empty()) << error;
    return listening;
  }

  // A port nobody listens on now: the system's pick, let go at once.
  std::uint16_t freePort() {
    std::string error;
    server::ServerSettings any = settings_;
    any.port = 0;
    // The temporary server is destroyed at the end of this statement, after its port was read,
    // which is what frees the port.
    return server::BridgeServer::listen(any, error)->port();
  }

  testing::TempFolder temp_;
  // Built from `temp_`, so it must stay declared after it.
  const fs::path portFile_ = temp_.file(kPortFileName);
  server::ServerSettings settings_;
};

TEST_F(RememberedPortTest, AnyPortRequestedTakesTheLastOneAgainWhenFree) {
  std::uint16_t first = 0;
  {
    const Listening listening = listen({0, false});
    ASSERT_TRUE(listening.server);
    first = listening.server->port();
    EXPECT_FALSE(listening.movedFrom);
  }
  EXPECT_EQ(contentsOf(portFile_), std::to_string(first) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(portFile_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "where this user's app listens is no one else's";

  // Both the default request and --port 0 come back to it.
  for (const PortRequest request : {PortRequest{0, false}, PortRequest{freePort(), false}}) {
    // The second request names a free port but does not fix it, so the remembered one still comes
    // first. `again` goes at the end of each round and frees the port for the next.
    const Listening again = listen(request);
    ASSERT_TRUE(again.server);
    EXPECT_EQ(again.server->port(), first) << "asked for " << request.port;
    EXPECT_FALSE(again.movedFrom);
  }
}

TEST_F(RememberedPortTest, TakenLastPortGivesAnotherAndSaysTheOriginMoved) {
  const std::uint16_t last = freePort();
  ASSERT_TRUE(rememberPort(portFile_, last));
  std::string error;
  server::ServerSettings blocking = settings_;
  blocking.port = last;
  // Kept until the end of the test, so that the remembered port stays taken while the program
  // looks for one.
  const std::unique_ptr<server::BridgeServer> other = server::BridgeServer::listen(blocking, error);
  ASSERT_TRUE(other) << error;

  const Listening listening = listen({0, false});
  ASSERT_TRUE(listening.server);
  EXPECT_NE(listening.server->port(), last);
  EXPECT_EQ(listening.movedFrom, last);
  EXPECT_EQ(readRememberedPort(portFile_), listening.server->port())
      << "the next run's origin is this one's, where its storage is now";
}

TEST_F(RememberedPortTest, FixedPortWinsOverTheRememberedOneAndHasNoFallback) {
  const std::uint16_t last = freePort();
  ASSERT_TRUE(rememberPort(portFile_, last));
  const std::uint16_t fixed = freePort();
  // freePort lets its port go at once, so two calls could return the same number; the test would
  // then say nothing about which port wins.
  ASSERT_NE(fixed, last);
  {
    const Listening listening = listen({fixed, true});
    ASSERT_TRUE(listening.server);
    EXPECT_EQ(listening.server->port(), fixed);
    // A move is reported for a deliberate change as well, not only when the old port was taken.
    EXPECT_EQ(listening.movedFrom, last);
    EXPECT_EQ(readRememberedPort(portFile_), fixed);

    // Taken, it is an error rather than another port: whoever fixed it expects that address.
    const Listening refused = listen({fixed, true});
    EXPECT_FALSE(refused.server);
  }
  // The refused attempt did not disturb the file: it still names the port that was served.
  EXPECT_EQ(readRememberedPort(portFile_), fixed);
}

TEST_F(RememberedPortTest, DamagedFileIsIgnoredAndReplaced) {
  // Only the exact written form counts: a number from 1 to 65535 without leading zeros, then one
  // line break and nothing more. The line break marks a complete write: without that rule, "80"
  // left from a cut-off "8080" would pass as a port.
  const struct {
    const char* bytes;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080\n", 8080},
      {"65535\n", 65535},
      {"", std::nullopt},
      {"8080", std::nullopt},
      {"0\n", std::nullopt},
      {"65536\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"08080\n", std::nullopt},
      {" 8080\n", std::nullopt},
      {"80x\n", std::nullopt},
      {"8080\n9090\n", std::nullopt},
      {"99999999999999999999\n", std::nullopt},
      {"\x01\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(portFile_, c.bytes);
    EXPECT_EQ(readRememberedPort(portFile_), c.port) << '"' << c.bytes << '"';
  }
  EXPECT_FALSE(readRememberedPort(temp_.file("missing")));

  writeFile(portFile_, "not a port\n");
  const Listening listening = listen({0, false});
  ASSERT_TRUE(listening.server);
  EXPECT_FALSE(listening.movedFrom) << "nothing was remembered, so nothing moved";
  EXPECT_EQ(readRememberedPort(portFile_), listening.server->port());
}

}  // namespace
}  // namespace dd::app
