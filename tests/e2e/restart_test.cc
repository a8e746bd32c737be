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

// A preferences folder that cannot hold the lock (here a link where the lock file goes, which
// is never followed) still keeps a second run out, through the runtime folder, and the first
// says so once.
TEST_F(ProgramTest, ALockThePreferencesCannotHoldIsHeldInTheRuntimeFolder) {
  const fs::path preferences = root_ / "container" / "Library" / "Preferences";
  fs::create_directories(preferences);
  fs::create_symlink(root_ / "elsewhere", preferences / "dedodurur.lock");
  const fs::path runtime = root_ / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime.string()};

  program_ = std::make_unique<Program>(root_, arguments(), environment);
  ASSERT_FALSE(program_->firstLine().empty());
  Program second(root_, arguments({"--ready-file", (root_ / "second.json").string()}), environment);
  const Finished refusedRun = second.finish();
  EXPECT_EQ(refusedRun.status, 2) << refusedRun.standardError;
  EXPECT_NE(refusedRun.standardError.find("already uses"), std::string::npos)
      << refusedRun.standardError;

  const Finished first = stop();
  EXPECT_EQ(first.status, 0) << first.standardError;
  const std::string notice = "cannot hold the instance lock; it is held in " + runtime.string();
  const auto at = first.standardError.find(notice);
  EXPECT_NE(at, std::string::npos) << first.standardError;
  EXPECT_EQ(first.standardError.find(notice, at + 1), std::string::npos) << first.standardError;
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

}  // namespace
