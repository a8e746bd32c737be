// A store queue, the fakes, and a way to call a storage method and wait for its answer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dispatch/worker_pool.h"
#include "fakes/call_capture.h"
#include "fakes/fake_platform.h"

namespace dd::testing {

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture()
      : fake_(makeFakePlatform(folder_.path())),
        storeQueue_(std::make_unique<dispatch::SerialQueue>("org.dedodurur.app.store",
                                                            dispatch::Priority::kUtility)) {}

  // Calls `method` with `options`, drains the store queue and returns the answer.
  template <typename Method>
  bridge::Json call(Method method, bridge::Json options = bridge::Json::object()) {
    CallCapture capture(std::move(options));
    method(capture.call());
    storeQueue_->waitUntilIdleForTesting();
    return capture.result();
  }

  std::filesystem::path supportFolder() const {
    return folder_.path() / "Library" / "Application Support" / "Quillmere";
  }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  TempFolder folder_;
  FakePlatform fake_;
  std::unique_ptr<dispatch::SerialQueue> storeQueue_;
};

}  // namespace dd::testing
