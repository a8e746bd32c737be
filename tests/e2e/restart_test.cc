// A run killed outright leaves its ready file, with a token nobody answers to. The next run
// takes it away as soon as the instance lock is its own, whether or not it gets as far as
// writing its own, and takes its own away when it ends.
#include <fstream>

#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;

TEST_F(ProgramTest, AKilledRunsReadyFileIsGoneOnceTheNextRunStarts) {
  const fs::path readyFile = root_ / "ready.json";
  const Running killed = start();
  ASSERT_FALSE(killed.token.empty());
  program_->finish(SIGKILL);
  ASSERT_TRUE(fs::exists(readyFile)) << "a kill leaves the ready file";

  // The next run fails after the lock (its port is taken), so it never writes its own file.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Finished failed = refused({"--port", std::to_string(taken.local_endpoint().port())});
  EXPECT_EQ(failed.status, 2) << failed.standardError;
  EXPECT_FALSE(fs::exists(readyFile));

  // A run that ends as asked takes its own away.
  const Running next = start();
  EXPECT_NE(next.token, killed.token);
  const Finished stopped = stop();
  EXPECT_EQ(stopped.status, 0) << stopped.standardError;
  EXPECT_FALSE(fs::exists(readyFile));
}

// Another run holding the lock keeps its ready file: it may be this file.
TEST_F(ProgramTest, ARunRefusedByTheLockLeavesTheHoldersReadyFile) {
  const Running first = start();
  ASSERT_FALSE(first.token.empty());
  const Finished second = refused({});
  EXPECT_EQ(second.status, 2) << second.standardError;
  std::ifstream file(root_ / "ready.json");
  EXPECT_EQ(Json::parse(file, nullptr, false).value("token", ""), first.token);
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
