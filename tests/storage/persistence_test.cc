// The persisted state on the real store and the real folders: what survives a restart, and
// what a kill at any moment leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "dispatch/worker_pool.h"
#include "fakes/fake_platform.h"
#include "platform/linux/desktop/linux_environment.h"
#include "platform/linux/sqlite/sqlite_preferences_store.h"
#include "storage/junk_bag.h"
#include "storage/kept_list.h"
#include "storage/settings.h"
#include "storage/statistics.h"

namespace dd::storage {
namespace {

using bridge::Json;
namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// The persisted-state subsystems as the program puts them together, on `container`.
class State {
 public:
  explicit State(const fs::path& container)
      : environment_(std::make_shared<platform::linux_desktop::LinuxEnvironment>(container)),
        store_(platform::linux_desktop::SqlitePreferencesStore::open(
            environment_->preferencesDirectory() / "preferences.sqlite3")),
        queue_("org.dedodurur.app.store", dispatch::Priority::kUtility),
        bag_(store_, queue_),
        kept_(environment_, queue_),
        settings_(store_, queue_),
        stats_(store_, queue_) {}

  // Calls one method and waits for its answer.
  template <typename Method>
  Json call(Method method, Json options = Json::object()) {
    std::promise<Json> answer;
    method(bridge::makeCall("test", std::move(options), [&](std::optional<Json> result) {
      answer.set_value(result.value_or(Json()));
    }));
    return answer.get_future().get();
  }

  Json setBag(Json o) {
    return call([&](auto c) { bag_.setBag(c); }, std::move(o));
  }
  Json getBag() {
    return call([&](auto c) { bag_.getBag(c); });
  }
  Json updateKept(Json o) {
    return call([&](auto c) { kept_.updateKept(c); }, std::move(o));
  }
  Json getKept() {
    return call([&](auto c) { kept_.getKept(c); });
  }
  Json setSettings(Json o) {
    return call([&](auto c) { settings_.setSettings(c); }, std::move(o));
  }
  Json getSettings() {
    return call([&](auto c) { settings_.getSettings(c); });
  }
  Json addStats(Json o) {
    return call([&](auto c) { stats_.addStats(c); }, std::move(o));
  }
  Json getStats() {
    return call([&](auto c) { stats_.getStats(c); });
  }

  platform::PreferencesStore& store() { return *store_; }

 private:
  std::shared_ptr<platform::linux_desktop::LinuxEnvironment> environment_;
  std::shared_ptr<platform::linux_desktop::SqlitePreferencesStore> store_;
  dispatch::SerialQueue queue_;
  JunkBag bag_;
  KeptList kept_;
  Settings settings_;
  Statistics stats_;
};

TEST(Persistence, EveryEntryAndTheKeptListSurviveARestartWithTheirKinds) {
  testing::TempFolder container;
  const Json settings = {{"labels", {"Camera/", "WhatsApp/"}}, {"videos", false}, {"zoom", 1.5}};
  {
    State state(container.path());
    state.setBag({{"keys", {"b", "a", "b", ""}}});
    state.updateKept({{"add", {"k1", "k2"}}});
    state.setSettings({{"settings", settings}});
    state.addStats({{"removedFiles", 3}, {"removedBytes", 2.5}, {"swipes", 7}, {"kept", 1}});
  }
  State state(container.path());
  EXPECT_EQ(state.getBag()["keys"].get<Keys>(), (Keys{"b", "a", "b", ""}));
  EXPECT_EQ(state.getKept()["keys"].get<Keys>(), (Keys{"k1", "k2"}));
  EXPECT_EQ(state.getSettings(), (Json{{"settings", settings}}));
  EXPECT_EQ(state.getStats(), (Json{{"removedFiles", 3},
                                    {"removedBytes", 2},
                                    {"swipes", 7},
                                    {"kept", 1},
                                    {"cacheBytes", 0},
                                    {"cacheRuns", 0}}));
  // The kinds, not just the values: bytes stay bytes, the byte total a double.
  EXPECT_TRUE(state.store().data("junk_settings_json").has_value());
  EXPECT_FALSE(state.store().stringArray("junk_settings_json").has_value());
  EXPECT_EQ(state.store().doubleValue("junk_stats_removedBytes"), 2.5);
  EXPECT_EQ(state.store().integer("junk_stats_swipes"), 7);
  EXPECT_EQ(state.addStats({{"removedBytes", 0.5}})["removedBytes"], 3);
}

// The page that sent a delta before a restart sends it again to the new run.
TEST(Persistence, StatisticsDeltaIdsSurviveARestart) {
  testing::TempFolder container;
  {
    State state(container.path());
    state.addStats({{"id", "before"}, {"swipes", 1}, {"kept", 1}});
  }
  State state(container.path());
  EXPECT_EQ(state.addStats({{"id", "before"}, {"swipes", 1}, {"kept", 1}})["swipes"], 1);
  EXPECT_EQ(state.addStats({{"id", "after"}, {"swipes", 1}})["swipes"], 2);
  EXPECT_EQ(state.getStats()["kept"], 1);
}

// Generation g writes the bag [g, g, g], the kept list ["g-0" .. "g-9"] and adds one swipe,
// then reports g on the pipe. Runs until killed.
[[noreturn]] void writeGenerations(const fs::path& container, int reportFd) {
  State state(container);
  for (int generation = 1;; ++generation) {
    const std::string g = std::to_string(generation);
    state.setBag({{"keys", {g, g, g}}});
    Keys kept;
    for (int i = 0; i < 10; ++i) kept.push_back(g + "-" + std::to_string(i));
    state.updateKept({{"clear", true}, {"add", kept}});
    state.addStats({{"swipes", 1}, {"kept", 1}});
    if (::write(reportFd, &generation, sizeof generation) != sizeof generation) ::_exit(1);
  }
}

// The generation a value belongs to, or -1 when it is not whole.
int bagGeneration(const Keys& bag) {
  if (bag.size() != 3 || bag[0] != bag[1] || bag[1] != bag[2]) return -1;
  return std::stoi(bag[0]);
}

int keptGeneration(const Keys& kept) {
  if (kept.size() != 10) return -1;
  const std::string g = kept[0].substr(0, kept[0].find('-'));
  for (int i = 0; i < 10; ++i) {
    if (kept[i] != g + "-" + std::to_string(i)) return -1;
  }
  return std::stoi(g);
}

TEST(Persistence, AKillAtAnyMomentLeavesAWholeEarlierOrLaterState) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempFolder container;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      writeGenerations(container.path(), pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // Kill after a varying number of whole generations: the child is then somewhere in the
    // next one, at a moment no test picks.
    const int wanted = 1 + round % 4;
    int committed = 0;
    while (committed < wanted) {
      int generation = 0;
      ASSERT_EQ(::read(pipeFds[0], &generation, sizeof generation),
                static_cast<ssize_t>(sizeof generation));
      committed = generation;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child ran on between the read and the kill: whatever it reported meanwhile is
    // committed too.
    for (int generation = 0;
         ::read(pipeFds[0], &generation, sizeof generation) == sizeof generation;) {
      committed = generation;
    }
    ::close(pipeFds[0]);

    State state(container.path());
    const int bag = bagGeneration(state.getBag()["keys"].get<Keys>());
    const int kept = keptGeneration(state.getKept()["keys"].get<Keys>());
    const Json stats = state.getStats();
    const std::int64_t swipes = stats["swipes"].get<std::int64_t>();
    // The totals of one update are written together.
    EXPECT_EQ(stats["kept"].get<std::int64_t>(), swipes);
    // Each value is whole and from the last reported generation or the one after it.
    EXPECT_THAT(bag, ::testing::AnyOf(committed, committed + 1));
    EXPECT_THAT(kept, ::testing::AnyOf(committed, committed + 1));
    EXPECT_THAT(swipes, ::testing::AnyOf(committed, committed + 1));
    // Nothing was found damaged and moved aside, and the next write of the kept list takes
    // away whatever temporary the killed one left.
    state.updateKept({{"add", {"after"}}});
    for (const auto& entry : fs::recursive_directory_iterator(container.path())) {
      EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos)
          << entry.path();
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace dd::storage
