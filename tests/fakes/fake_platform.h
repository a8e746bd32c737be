// Every platform service as an in-memory fake, made in one call.
#pragma once

#include <filesystem>
#include <memory>

#include "fakes/fake_analysis.h"
#include "fakes/fake_application.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_media.h"
#include "fakes/fake_photo_library.h"
#include "fakes/fake_preferences_store.h"
#include "fakes/fake_video_converter.h"
#include "fakes/temp_folder.h"
#include "platform/services.h"
#include "platform/view_controller.h"

namespace dd::testing {

struct FakePlatform {
  std::shared_ptr<FakePhotoLibrary> photos;
  std::shared_ptr<FakeImageManager> images;
  std::shared_ptr<FakeResourceManager> resources;
  std::shared_ptr<FakeApplication> application;
  std::shared_ptr<FakePreferencesStore> preferences;
  std::shared_ptr<FailingPreferencesStore> failingPreferences;  // wraps `preferences`
  std::shared_ptr<FakeEnvironment> environment;
  std::shared_ptr<platform::TypeRegistry> typeRegistry;
  std::shared_ptr<FakeVideoConverter> videos;
  std::shared_ptr<platform::SaveStatus> saveStatus;
  std::shared_ptr<platform::ServedFiles> servedFiles;
  std::shared_ptr<FakeAnalysisSource> analysisSource;
  std::shared_ptr<FakeAnalysisStore> analysisStore;

  // The services as a plugin receives them; preferences go through the failing wrapper.
  platform::Services services() const;
  platform::AnalysisServices analysisServices() const { return {analysisSource, analysisStore}; }
};

// Fakes rooted in `root` (the home folder), the library authorized and empty, and the
// photo library's main-thread checks tied to the fake application.
FakePlatform makeFakePlatform(const std::filesystem::path& root);

class FakeViewController final : public platform::ViewController {};

}  // namespace dd::testing
