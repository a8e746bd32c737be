// A photo library fake with a few assets, and a way to call a library method and capture its
// answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

  // With `changeSucceeds`, checks that exactly one library change is waiting and `capture` is
  // not answered before it completes, then completes it so; without, that no change was asked.
  void settleChange(const CallCapture& capture, std::optional<bool> changeSucceeds) {
    if (changeSucceeds) {
      ASSERT_EQ(photos_->pendingChanges(), 1u);
      EXPECT_FALSE(capture.answered()) << "answered before the change completed";
      photos_->completeNextChange(*changeSucceeds);
    } else {
      EXPECT_EQ(photos_->pendingChanges(), 0u);
    }
  }

  std::shared_ptr<FakePhotoLibrary> photos_;
};

}  // namespace dd::testing
