/*
 * Builds the Linux services over a temporary folder, starts plugin methods on them and runs the
 * GLib main loop until an answer arrives. The services and the answers share one main queue, which
 * startServices() makes before the services and stopServices() drops after them. Calls need that
 * queue, so they belong between the two.
 */
#include "integration/real_platform_fixture.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "app/platform_setup.h"
#include "app/program_options.h"
#include "demo_media.h"

namespace dd::testing {

namespace fs = std::filesystem;
using bridge::Json;

// Uses dataHome() while members are still being built, which works because temp_ is declared
// before dataHomeEnv_.
RealPlatformTest::RealPlatformTest() : dataHomeEnv_("XDG_DATA_HOME", dataHome().string()) {}

RealPlatformTest::~RealPlatformTest() { stopServices(); }

void RealPlatformTest::copyIntoLibrary(const fs::path& from) {
  // Must exist before the copy; the "/." in the source then copies the folder's contents, not the
  // folder itself.
  fs::create_directories(library());
  // -a keeps the file times.
  ASSERT_TRUE(demo::runProgram({"cp", "-a", (from / ".").string(), library().string()}));
}

void RealPlatformTest::startServices(std::optional<platform::AuthorizationStatus> access,
                                     std::optional<std::vector<std::string>> albums) {
  app::ProgramOptions options;
  options.library = library();
  options.container = container();
  options.access = access;
  options.limitedAlbums = std::move(albums);
  mainQueue_ = std::make_unique<dispatch::MainQueue>();
  base::Result<platform::Services> services = app::makeLinuxServices(options, *mainQueue_);
  ASSERT_TRUE(services.ok()) << services.error().message();
  services_ = *std::move(services);
  // The tests look at the whole library from their first call.
  if (const auto folder = std::dynamic_pointer_cast<platform::linux_desktop::FolderPhotoLibrary>(
          services_.photoLibrary)) {
    folder->waitForFirstIndexing();
  }
}

platform::AnalysisServices RealPlatformTest::analysisServices() {
  app::ProgramOptions options;
  options.library = library();
  options.container = container();
  platform::AnalysisServices analysis = app::makeLinuxAnalysisServices(options, services_);
  EXPECT_TRUE(analysis.source && analysis.store);
  return analysis;
}

void RealPlatformTest::stopServices() {
  // The services hold a reference to the queue, so they go first, and tasks they leave behind run
  // before it is destroyed. On a second call there is nothing left to do.
  services_ = {};
  if (mainQueue_) mainQueue_->runUntilIdleForTesting();
  mainQueue_.reset();
}

std::unique_ptr<CallCapture> RealPlatformTest::begin(const bridge::Plugin& plugin,
                                                     const std::string& method, Json options) {
  auto capture = std::make_unique<CallCapture>(options, method);
  const auto& methods = plugin.pluginMethods();
  const auto found =
      std::find_if(methods.begin(), methods.end(), [&](const auto& m) { return m.name == method; });
  EXPECT_NE(found, methods.end()) << method;
  if (found == methods.end()) {
    // Answered without data, so that await() returns instead of waiting for ever.
    capture->call()->resolve();
    return capture;
  }
  // Posting to the main queue once answered wakes the loop await() blocks in.
  CallCapture* target = capture.get();
  // Plain pointers, so the capture and the queue must both live until the method has answered.
  dispatch::MainQueue* queue = mainQueue_.get();
  found->invoke(
      bridge::makeCall(method, std::move(options), [target, queue](std::optional<Json> result) {
        if (result) {
          target->call()->resolve(std::move(*result));
        } else {
          target->call()->resolve();
        }
        // Posted after the answer is stored, so the woken loop finds it.
        queue->post([] {});
      }));
  return capture;
}

Json RealPlatformTest::await(const CallCapture& capture) {
  while (!capture.answered()) g_main_context_iteration(mainQueue_->context(), TRUE);
  // Runs what the answer itself queued before the result is read.
  mainQueue_->runUntilIdleForTesting();
  return capture.result();
}

Json RealPlatformTest::call(const bridge::Plugin& plugin, const std::string& method, Json options) {
  return await(*begin(plugin, method, std::move(options)));
}

}  // namespace dd::testing
