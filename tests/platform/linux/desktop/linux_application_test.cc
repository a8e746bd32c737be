#include "platform/linux/desktop/linux_application.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "dispatch/main_queue.h"
#include "fakes/temp_folder.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// GIO reads the XDG folders and the handler tables once per process, on first use. So the
// desktop this binary sees is laid out before any test runs: one handler, for the ddtest
// scheme, that runs /bin/true, and nothing else, so no test can reach the machine's real
// handlers (a browser above all).
class DesktopHandlersEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Under --gtest_repeat this runs again after TearDown; GIO keeps the folders it read
    // first, so the same ones are laid out anew.
    if (root_.empty()) {
      temp_.emplace("dd_desktop_handlers");
      root_ = temp_->path();
    }

    const fs::path applications = root_ / "data" / "applications";
    for (const char* folder : {"system-data", "config", "system-config"}) {
      fs::create_directories(root_ / folder);
    }
    fs::create_directories(applications);
    std::ofstream(applications / "ddtest-handler.desktop") << R"([Desktop Entry]
Type=Application
Name=x
Exec=/bin/true %u
MimeType=x-scheme-handler/ddtest;
)";
    std::ofstream(applications / "mimeapps.list") << R"([Default Applications]
x-scheme-handler/ddtest=ddtest-handler.desktop
)";

    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "system-data").c_str(), 1);
    // The user's own mimeapps.list lives under the config folders.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "system-config").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // No session bus and no portal: whatever GIO cannot resolve locally must fail, not be
    // handed to a desktop service that might open it for real.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    unsetenv("GTK_USE_PORTAL");
    setenv("GIO_USE_VFS", "local", 1);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  std::optional<dd::testing::TempFolder> temp_;
  fs::path root_;
};

// Registered during static initialisation, so its SetUp runs before the first test of this
// binary and so before any GIO call; gtest owns it from here on.
[[maybe_unused]] ::testing::Environment* const kDesktopHandlers =
    ::testing::AddGlobalTestEnvironment(new DesktopHandlersEnvironment);

class LinuxApplicationTest : public ::testing::Test {
 protected:
  ~LinuxApplicationTest() override { queue_.runUntilIdleForTesting(); }

  // Spins the main loop, blocking on its events, until `done` holds.
  template <typename Predicate>
  void spinUntil(Predicate done) {
    while (!done()) g_main_context_iteration(queue_.context(), TRUE);
  }

  dispatch::MainQueue queue_;
  LinuxApplication application_{queue_};
};

TEST_F(LinuxApplicationTest, HasNoSettingsPage) {
  EXPECT_EQ(application_.openSettingsURLString(), "");
}

TEST_F(LinuxApplicationTest, RunOnMainThreadPostsToTheMainQueue) {
  bool ran = false;
  bool onMainQueue = false;
  application_.runOnMainThread([&] {
    ran = true;
    onMainQueue = queue_.isCurrent();
  });
  EXPECT_FALSE(ran) << "the task ran inside runOnMainThread";
  queue_.runUntilIdleForTesting();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onMainQueue);
}

TEST_F(LinuxApplicationTest, RunOnMainThreadFromAnotherThreadRunsOnTheMainThread) {
  const std::thread::id mainThread = std::this_thread::get_id();
  bool ran = false;
  std::thread::id ranOn;
  std::thread poster([&] {
    application_.runOnMainThread([&] {
      ran = true;
      ranOn = std::this_thread::get_id();
    });
  });
  spinUntil([&] { return ran; });
  poster.join();
  EXPECT_EQ(ranOn, mainThread);
}

struct CanOpenCase {
  const char* name;
  const char* url;
  bool expected;

  friend void PrintTo(const CanOpenCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }
};

class CanOpenURLTest : public LinuxApplicationTest,
                       public ::testing::WithParamInterface<CanOpenCase> {};

TEST_P(CanOpenURLTest, AnswersWhetherTheSchemeHasAHandler) {
  EXPECT_EQ(application_.canOpenURL(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, CanOpenURLTest,
    ::testing::Values(CanOpenCase{"SchemeWithHandler", "ddtest://x", true},
                      CanOpenCase{"SchemeWithHandlerAndPath", "ddtest:some/path?q=1", true},
                      CanOpenCase{"SchemeWithoutHandler", "ddnohandler://x", false},
                      CanOpenCase{"Garbage", "not a url at all", false},
                      CanOpenCase{"SchemeOnlyPrefix", "://x", false},
                      CanOpenCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<CanOpenCase>& info) { return std::string(info.param.name); });

TEST_F(LinuxApplicationTest, OpenURLReportsWhetherTheHandlerWasLaunched) {
  struct Attempt {
    const char* url;
    bool expected;
  };
  for (const Attempt& attempt : {Attempt{"ddtest://x", true}, Attempt{"ddnohandler://x", false}}) {
    SCOPED_TRACE(attempt.url);
    int completions = 0;
    std::optional<bool> opened;
    bool completedOnMainQueue = false;
    application_.openURL(attempt.url, [&](bool success) {
      ++completions;
      opened = success;
      completedOnMainQueue = queue_.isCurrent();
    });
    EXPECT_EQ(completions, 0) << "the completion ran inside openURL";
    spinUntil([&] { return opened.has_value(); });
    queue_.runUntilIdleForTesting();
    EXPECT_EQ(opened, attempt.expected);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(completedOnMainQueue);
  }
}

}  // namespace
}  // namespace dd::platform::linux_desktop
