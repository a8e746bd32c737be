// A photo library fake with a few assets, and a way to call a library method and capture its
// answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/call_capture.h"
#include "fakes/fake_photo_library.h"

namespace dd::testing {

class LibraryFixture : public ::testing::Test {
 protected:
  LibraryFixture() { resetLibrary(); }

  // A fresh library holding images "A", "B" (a favorite) and "C", in that order.
  void resetLibrary() {
    photos_ = std::make_shared<FakePhotoLibrary>();
    for (const char* id : {"A", "B", "C"}) {
      platform::Asset asset;
      asset.localIdentifier = id;
      asset.mediaType = platform::media_type::kImage;
      asset.isFavorite = std::string(id) == "B";
      photos_->addAsset(asset);
    }
  }

  // Calls `method` on a fresh call with `options`; the capture tells when it was answered.
  template <typename Method>
  std::unique_ptr<CallCapture> start(Method method, bridge::Json options) {
    auto capture = std::make_unique<CallCapture>(std::move(options));
    method(capture->call());
    return capture;
  }

  // Calls `method` and returns its answer, which must have been given before it returned.
  template <typename Method>
  bridge::Json call(Method method, bridge::Json options) {
    auto capture = start(method, std::move(options));
    EXPECT_TRUE(capture->answered()) << "answered only later";
    return capture->result();
  }

  std::shared_ptr<FakePhotoLibrary> photos_;
};

}  // namespace dd::testing
