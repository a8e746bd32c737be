/*
 * Gives each test a library of its own in a temporary folder and turns the library's answers into
 * plain values a test can compare. SetUp makes the folders and points XDG_DATA_HOME into them
 * before a library can open. Opening stores the library in library_, which the name lookups and
 * change() read, so a test has to open first. TearDown takes it all down in reverse.
 */
#include "platform/linux/library/folder_library_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace dd::platform::linux_desktop::testing {

namespace fs = std::filesystem;

// Parent folders are made first. An error there is dropped, because the stream then fails to open
// and the flush returns false.
bool writeBytes(const fs::path& file, const std::string& bytes) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void FolderLibraryTest::SetUp() {
  temp_.emplace("folder_library");
  base_ = temp_->path();
  fs::create_directories(root());
  fs::create_directories(dataHome());
  dataHomeEnv_.emplace("XDG_DATA_HOME", dataHome().string());
}

// The library goes while its folder and XDG_DATA_HOME still stand; left to the members' own
// destruction, the variable would be restored first.
void FolderLibraryTest::TearDown() {
  library_.reset();
  dataHomeEnv_.reset();
  temp_.reset();
}

FolderPhotoLibraryOptions FolderLibraryTest::defaults() const {
  FolderPhotoLibraryOptions options;
  options.root = root();
  options.catalog = catalogFile();
  options.access = authorization::kAuthorized;
  options.terminal = std::make_shared<ScriptedTerminal>(false);
  options.showProgress = false;
  return options;
}

FolderPhotoLibrary& FolderLibraryTest::open(FolderPhotoLibraryOptions options) {
  openIndexing(std::move(options));
  if (library_) library_->waitForFirstIndexing();
  return *library_;
}

FolderPhotoLibrary& FolderLibraryTest::openIndexing(FolderPhotoLibraryOptions options) {
  // An empty root swaps in defaults() whole, dropping any other field set, so start from
  // defaults() to change one.
  if (options.root.empty()) options = defaults();
  // Closes the old library before another opens the same catalog.
  library_.reset();
  auto opened = FolderPhotoLibrary::open(std::move(options));
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  if (opened.ok()) library_ = *std::move(opened);
  return *library_;
}

std::string FolderLibraryTest::nameOf(const Asset& asset) {
  const auto resources = library_->assetResources(asset);
  return resources.empty() ? std::string() : resources.front().originalFilename;
}

std::vector<std::string> FolderLibraryTest::namesOf(const AssetFetchResult& result) {
  std::vector<std::string> names;
  result.enumerateObjects([&](const Asset& asset, std::size_t) { names.push_back(nameOf(asset)); });
  return names;
}

std::map<std::string, Asset> FolderLibraryTest::assetsByName() {
  std::map<std::string, Asset> assets;
  FetchOptions options;
  options.sortDescriptors = {SortDescriptor{}};
  library_->fetchAssets(options)->enumerateObjects(
      [&](const Asset& asset, std::size_t) { assets.emplace(nameOf(asset), asset); });
  return assets;
}

// An unknown name fails the test but returns a default Asset, so the test runs on.
Asset FolderLibraryTest::assetNamed(const std::string& name) {
  const auto assets = assetsByName();
  const auto found = assets.find(name);
  EXPECT_NE(found, assets.end()) << name;
  return found == assets.end() ? Asset{} : found->second;
}

std::pair<bool, std::string> FolderLibraryTest::change(const PhotoLibrary::ChangeBody& body) {
  // Shared with the callback, so a completion that came after the return would still have
  // somewhere to write.
  auto captured = std::make_shared<Captured<std::pair<bool, std::string>>>();
  library_->performChanges(body, [captured](bool success, std::string error) {
    (*captured)({success, std::move(error)});
  });
  library_->waitUntilIdleForTesting();
  std::lock_guard lock(captured->mutex);
  EXPECT_EQ(captured->calls, 1);
  EXPECT_NE(captured->thread, std::this_thread::get_id());
  return captured->value.value_or(std::pair<bool, std::string>{false, "no completion"});
}

}  // namespace dd::platform::linux_desktop::testing
