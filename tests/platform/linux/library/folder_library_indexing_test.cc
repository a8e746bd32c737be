// The first indexing of a library, which runs on the library's worker after open: fetches
// answer the whole assets committed so far, the observers and the progress follow it, a
// deletion goes through meanwhile, a program stopped mid-way resumes without losing or
// doubling an asset, a disk that fills mid-way keeps the rest in memory, and the batches never
// split the files of one picture.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

// Holds every file until let(), then those of the folders named there until release(); tells
// nothing of a file but a clip's short duration, which pairs it with its still.
class GateProbe final : public MediaProbe {
 public:
  MediaFacts probe(const fs::path& file, int mediaType) const override {
    std::unique_lock lock(mutex_);
    changed_.wait(
        lock, [&] { return open_ && held_.count(file.parent_path().filename().string()) == 0; });
    MediaFacts facts;
    if (mediaType == media_type::kVideo) facts.duration = 2;
    return facts;
  }
  void let(std::set<std::string> held = {}) {
    std::lock_guard lock(mutex_);
    open_ = true;
    held_ = std::move(held);
    changed_.notify_all();
  }
  void release() { let(); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  std::set<std::string> held_;
};

// Counts the notices and lets a test wait for the next one.
struct Notices {
  std::mutex mutex;
  std::condition_variable told;
  int count = 0;

  void operator()() {
    std::lock_guard lock(mutex);
    ++count;
    told.notify_all();
  }
  void waitForMoreThan(int seen) {
    std::unique_lock lock(mutex);
    told.wait(lock, [&] { return count > seen; });
  }
};

class FirstIndexingTest : public FolderLibraryTest {
 protected:
  // Enough files in A that a batch of A is committed while Z is held, and in Z for more than
  // one batch of its own after that.
  static constexpr int kFilesPerFolder = 2500;

  void SetUp() override {
    FolderLibraryTest::SetUp();
    for (const char* folder : {"A", "Z"}) {
      fs::create_directories(root() / folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::ofstream(root() / folder / ("IMG_" + std::to_string(i) + ".jpg")) << "x";
      }
    }
  }

  // Opens with Z held and returns once the observers heard of what was taken in from A.
  void openUntilTheFirstBatch() {
    FolderPhotoLibraryOptions options = defaults();
    options.probe = gate_;
    openIndexing(options);
    library_->registerChangeObserver([this] { notices_(); });
    gate_->let({"Z"});
    notices_.waitForMoreThan(0);
  }

  // Every asset the library holds now, by folder and name; each once.
  std::map<std::string, std::string> identifiersByFile() {
    std::map<std::string, std::string> found;
    library_->fetchAssets({})->enumerateObjects([&](const Asset& asset, std::size_t) {
      for (const AssetResource& resource : library_->assetResources(asset)) {
        const std::string file = resource.folder.value_or("") + "/" + resource.originalFilename;
        EXPECT_TRUE(found.emplace(file, asset.localIdentifier).second) << "twice: " << file;
      }
    });
    return found;
  }

  std::shared_ptr<GateProbe> gate_ = std::make_shared<GateProbe>();
  Notices notices_;
};

TEST_F(FirstIndexingTest, FetchesAnswerWholeBatchesWhileTheRestIsRead) {
  openUntilTheFirstBatch();
  const std::optional<IndexingProgress> midway = library_->indexingProgress();
  ASSERT_TRUE(midway);
  EXPECT_EQ(midway->estimate, 2 * kFilesPerFolder);
  const std::map<std::string, std::string> seen = identifiersByFile();
  EXPECT_GT(seen.size(), 0u);
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), midway->done);
  for (const auto& [file, identifier] : seen) EXPECT_EQ(file.substr(0, 2), "A/") << file;
  // Lookups and a deletion go through between batches, the rest still held.
  const std::string deleted = seen.begin()->second;
  ASSERT_EQ(library_->fetchAssetsWithLocalIdentifiers({deleted})->count(), 1u);
  const auto [success, error] = change([&](ChangeRequests& requests) {
    requests.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers({deleted}));
  });
  EXPECT_TRUE(success) << error;
  EXPECT_TRUE(library_->indexingProgress());

  const int before = notices_.count;
  gate_->release();
  library_->waitForFirstIndexing();
  EXPECT_FALSE(library_->indexingProgress());
  notices_.waitForMoreThan(before);
  const std::map<std::string, std::string> all = identifiersByFile();
  EXPECT_EQ(all.size(), 2u * kFilesPerFolder - 1);
  for (const auto& [file, identifier] : seen) {
    if (identifier == deleted) continue;
    EXPECT_EQ(all.at(file), identifier) << file;
  }
}

TEST_F(FirstIndexingTest, AProgramStoppedMidwayResumesWithoutLossOrDoubles) {
  openUntilTheFirstBatch();
  const std::map<std::string, std::string> seen = identifiersByFile();
  ASSERT_GT(seen.size(), 0u);
  // Whatever the worker gets to commit before it sees the stop is kept; the rest is not.
  std::thread closing([this] { close(); });
  gate_->release();
  closing.join();

  open();
  const std::map<std::string, std::string> all = identifiersByFile();
  EXPECT_EQ(all.size(), 2u * kFilesPerFolder);
  for (const auto& [file, identifier] : seen) EXPECT_EQ(all.at(file), identifier) << file;
}

TEST_F(FirstIndexingTest, BatchesTheDiskRefusesLiveInMemoryAndReachTheFileLater) {
  openUntilTheFirstBatch();
  std::map<std::string, std::string> all;
  {
    FullDisk full;
    gate_->release();
    library_->waitForFirstIndexing();
    EXPECT_TRUE(library_->unsaved());
    all = identifiersByFile();
    EXPECT_EQ(all.size(), 2u * kFilesPerFolder);
  }
  close();
  open();
  EXPECT_FALSE(library_->unsaved());
  EXPECT_EQ(identifiersByFile(), all);
}

// A still and its clip are one asset even where a folder is read in several batches; a folder
// with sidecars is read whole.
TEST_F(FolderLibraryTest, BatchesNeverSplitTheFilesOfOnePicture) {
  constexpr int kPictures = 3000;
  fs::create_directories(root() / "Live");
  fs::create_directories(root() / "Edited");
  for (int i = 0; i < kPictures; ++i) {
    const std::string stem = "IMG_" + std::to_string(i);
    std::ofstream(root() / "Live" / (stem + ".JPG")) << "x";
    std::ofstream(root() / "Live" / (stem + ".MOV")) << "x";
    std::ofstream(root() / "Edited" / (stem + ".JPG")) << "x";
    std::ofstream(root() / "Edited" / (stem + ".JPG.xmp")) << "x";
  }
  auto gate = std::make_shared<GateProbe>();
  gate->release();
  FolderPhotoLibraryOptions options = defaults();
  options.probe = gate;
  open(options);
  std::map<std::string, std::size_t> resourcesPerFolder;
  std::size_t assets = 0;
  library_->fetchAssets({})->enumerateObjects([&](const Asset& asset, std::size_t) {
    ++assets;
    const std::vector<AssetResource> resources = library_->assetResources(asset);
    ASSERT_EQ(resources.size(), 2u) << resources.front().originalFilename;
    ++resourcesPerFolder[resources.front().folder.value_or("")];
  });
  EXPECT_EQ(assets, 2u * kPictures);
  EXPECT_EQ(resourcesPerFolder["Live"], static_cast<std::size_t>(kPictures));
  EXPECT_EQ(resourcesPerFolder["Edited"], static_cast<std::size_t>(kPictures));
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
