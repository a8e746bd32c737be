/*
 * Makes one set of fakes and lists them in the order platform::Services takes them. The factory
 * has to follow an order too: the preferences store comes before the wrapper built on it, and the
 * application before the photo library's main-thread check, which asks it.
 */
#include "fakes/fake_platform.h"

namespace dd::testing {

platform::Services FakePlatform::services() const {
  return platform::Services{photos,      images,       resources, application, failingPreferences,
                            environment, typeRegistry, videos,    saveStatus,  servedFiles,
                            nullptr};
}

FakePlatform makeFakePlatform(const std::filesystem::path& root) {
  FakePlatform fake;
  fake.photos = std::make_shared<FakePhotoLibrary>();
  fake.images = std::make_shared<FakeImageManager>();
  fake.resources = std::make_shared<FakeResourceManager>();
  fake.application = std::make_shared<FakeApplication>();
  fake.preferences = std::make_shared<FakePreferencesStore>();
  fake.failingPreferences = std::make_shared<FailingPreferencesStore>(fake.preferences);
  fake.environment = std::make_shared<FakeEnvironment>(root);
  fake.typeRegistry = platform::makeBuiltInTypeRegistry();
  fake.videos = std::make_shared<FakeVideoConverter>();
  fake.saveStatus = std::make_shared<platform::SaveStatus>();
  fake.servedFiles = std::make_shared<platform::ServedFiles>();
  fake.analysisSource = std::make_shared<FakeAnalysisSource>();
  fake.analysisStore = std::make_shared<FakeAnalysisStore>();
  // Held weakly, so the check stored in the photo library does not keep the application alive.
  // Once the application is gone, the check answers false.
  std::weak_ptr<FakeApplication> application = fake.application;
  fake.photos->setMainThreadCheck([application] {
    auto app = application.lock();
    return app && app->onMainThread();
  });
  return fake;
}

}  // namespace dd::testing
