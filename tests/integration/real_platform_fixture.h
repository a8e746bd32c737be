// The program's own Linux services (folder library, libvips, FFmpeg, SQLite) over a library
// folder of the test's own, made as the program makes them, so that the integration tests see
// what the fakes cannot. The queues are driven to completion as the program's main loop would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "dispatch/main_queue.h"
#include "fakes/call_capture.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "platform/analysis.h"
#include "platform/photo_types.h"
#include "platform/services.h"

namespace dd::testing {

class RealPlatformTest : public ::testing::Test {
 protected:
  // A private folder holding the library, the container and a data home (XDG_DATA_HOME, for
  // the desktop trash) that is not created: as on a fresh account, the first removal makes it.
  RealPlatformTest();
  // Stops the services if they still run. A test's own plugin, a member of the derived class,
  // is gone by then.
  ~RealPlatformTest() override;

  std::filesystem::path library() const { return temp_.file("Photos"); }
  std::filesystem::path container() const { return temp_.file("container"); }
  std::filesystem::path dataHome() const { return temp_.file("data"); }
  std::filesystem::path catalogFile() const {
    return container() / "PhotoLibrary" / "catalog.sqlite3";
  }

  // Copies everything in `from` into library() with its file times, which the dates of
  // undated files come from. Fails the test when the copy fails.
  void copyIntoLibrary(const std::filesystem::path& from);

  // Makes the services over library() on a new main queue, the library indexed before this
  // returns; `access` and `albums` as the program's --access and --albums. Fails the test
  // when the catalog cannot be opened, and services() then stays empty.
  void startServices(
      std::optional<platform::AuthorizationStatus> access = platform::authorization::kAuthorized,
      std::optional<std::vector<std::string>> albums = std::nullopt);
  // The analysis services beside services(); fails the test when either is missing.
  platform::AnalysisServices analysisServices();
  // Everything goes, as when the program ends: the services, then the main queue once its
  // remaining tasks have run. A plugin made on the services must be destroyed before.
  void stopServices();

  const platform::Services& services() const { return services_; }
  dispatch::MainQueue& mainQueue() { return *mainQueue_; }

  // Starts `method` of `plugin` on this (the main) thread and leaves the answer to be
  // awaited; an unknown method fails the test and reads as answered without data.
  std::unique_ptr<CallCapture> begin(const bridge::Plugin& plugin, const std::string& method,
                                     bridge::Json options = bridge::Json::object());
  // Runs the main queue until `capture` is answered (the answer may come from any thread and
  // wakes the loop), then until it is idle; the answer's result map.
  bridge::Json await(const CallCapture& capture);
  // begin() and await() in one.
  bridge::Json call(const bridge::Plugin& plugin, const std::string& method,
                    bridge::Json options = bridge::Json::object());

 private:
  const TempFolder temp_{"real-platform"};
  const ScopedEnv dataHomeEnv_;
  std::unique_ptr<dispatch::MainQueue> mainQueue_;
  platform::Services services_;
};

}  // namespace dd::testing
