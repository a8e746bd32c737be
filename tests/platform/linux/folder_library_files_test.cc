// Files are read as the catalog knows them: what stands at an asset's path is opened only when
// it is the regular file that was indexed, the indexer passes over whatever is no photo
// (FIFOs, sockets, devices, links, unreadable files) without ever blocking, and a reader that
// finds a file changed makes the catalog read it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "demo_media.h"
#include "platform/linux/asset_file.h"
#include "platform/linux/file_resource_manager.h"
#include "platform/linux/folder_library_fixture.h"
#include "platform/linux/vips_image_manager.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

bool photo(const fs::path& file, int width = 16) {
  return demo::writeJpeg(file, width, 12, static_cast<int>(file.string().size()));
}

FileFacts factsAt(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return factsOf(info);
}

// A listening Unix socket at `file`, closed (the name stays) when the test ends.
bool makeSocket(const fs::path& file) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = file.string();
  if (name.size() >= sizeof address.sun_path) {
    ::close(fd);
    return false;
  }
  std::copy(name.begin(), name.end(), address.sun_path);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(FolderLibraryTest, AnAssetFileOpensOnlyAsItWasIndexed) {
  ASSERT_TRUE(photo(root() / "photo.jpg"));
  const FileFacts indexed = factsAt(root() / "photo.jpg");
  ASSERT_TRUE(photo(base_ / "outside.jpg"));
  ASSERT_EQ(::symlink((base_ / "outside.jpg").c_str(), (root() / "link.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((root() / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directories(root() / "folder.jpg");
  FileFacts longer = indexed;
  ++longer.size;
  FileFacts touched = indexed;
  touched.mtimeNs += 1;
  FileFacts otherInode = indexed;
  otherInode.inode += 1;

  const struct {
    const char* name;
    fs::path file;
    std::optional<FileFacts> expected;
    bool opens;
  } cases[] = {
      {"as indexed", root() / "photo.jpg", indexed, true},
      {"any regular file", root() / "photo.jpg", std::nullopt, true},
      {"size differs", root() / "photo.jpg", longer, false},
      {"modification time differs", root() / "photo.jpg", touched, false},
      {"another file", root() / "photo.jpg", otherInode, false},
      {"a link to a readable file", root() / "link.jpg", std::nullopt, false},
      {"a FIFO (would block a plain open)", root() / "pipe.jpg", std::nullopt, false},
      {"a folder", root() / "folder.jpg", std::nullopt, false},
      {"gone", root() / "gone.jpg", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetFileOutcome outcome = openAssetFile(c.file, c.expected);
    EXPECT_EQ(outcome.file.has_value(), c.opens) << outcome.error;
    if (c.opens) {
      EXPECT_EQ(outcome.file->facts, indexed);
      // Reads block as usual once open.
      EXPECT_EQ(::fcntl(outcome.file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_FALSE(outcome.error.empty());
      EXPECT_TRUE(outcome.stale);
    }
  }
}

TEST_F(FolderLibraryTest, TheIndexerSkipsWhatIsNoPhotoWithoutBlocking) {
  ASSERT_TRUE(photo(root() / "photo.jpg"));
  ASSERT_TRUE(photo(base_ / "outside.jpg"));
  ASSERT_EQ(::symlink((base_ / "outside.jpg").c_str(), (root() / "link.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((root() / "pipe.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root() / "pipe.mp4").c_str(), 0600), 0);
  ASSERT_TRUE(makeSocket(root() / "socket.png"));
  std::set<std::string> expected = {"photo.jpg"};
  // Mode 000 keeps out everyone but root, which reads it like any other file.
  ASSERT_TRUE(photo(root() / "locked.jpg"));
  ASSERT_EQ(::chmod((root() / "locked.jpg").c_str(), 0), 0);
  if (::geteuid() == 0) expected.insert("locked.jpg");
  // Only root may make a device; opening one can have effects of its own.
  if (::mknod((root() / "device.jpg").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    EXPECT_NE(::geteuid(), 0u);
  }

  open();
  std::set<std::string> names;
  for (const auto& [name, asset] : assetsByName()) names.insert(name);
  EXPECT_EQ(names, expected);
  ::chmod((root() / "locked.jpg").c_str(), 0600);
}

// What the app's locator does (app/platform_setup.cc): the library's answer, with the hook
// that asks it to read a file again.
AssetLocator locatorOf(FolderPhotoLibrary& library) {
  return [&library](const std::string& id) {
    std::optional<LocatedAsset> located = library.locate(id);
    if (located) located->reread = [&library, id] { library.rereadAsset(id); };
    return located;
  };
}

TEST_F(FolderLibraryTest, ALinkSwappedInAfterIndexingIsNeverCopiedAndLeavesTheCatalog) {
  ASSERT_TRUE(photo(root() / "photo.jpg"));
  const std::string secret = "a file of the user's outside the library";
  ASSERT_TRUE(writeBytes(base_ / "secret.txt", secret));
  FolderPhotoLibrary& library = open();
  const std::string id = assetNamed("photo.jpg").localIdentifier;
  ASSERT_FALSE(id.empty());

  fs::remove(root() / "photo.jpg");
  ASSERT_EQ(::symlink((base_ / "secret.txt").c_str(), (root() / "photo.jpg").c_str()), 0);
  FileResourceManager resources(locatorOf(library));
  AssetResource resource;
  resource.assetLocalIdentifier = id;
  std::optional<std::string> error = "no completion";
  resources.writeData(resource, base_ / "export.jpg", {},
                      [&](std::optional<std::string> e) { error = std::move(e); });
  resources.waitUntilIdleForTesting();
  EXPECT_TRUE(error);
  EXPECT_FALSE(fs::exists(base_ / "export.jpg"));

  // The catalog has caught up by itself: no fetch ran in between.
  library.waitUntilIdleForTesting();
  EXPECT_FALSE(library.locate(id));
}

TEST_F(FolderLibraryTest, AFileChangedAfterIndexingFailsOnceAndIsReadAgain) {
  ASSERT_TRUE(photo(root() / "photo.jpg", 16));
  FolderPhotoLibrary& library = open();
  const std::string id = assetNamed("photo.jpg").localIdentifier;
  const std::optional<LocatedAsset> before = library.locate(id);
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->indexed);

  // Rewritten in place, larger: same inode, other size and time.
  ASSERT_TRUE(photo(base_ / "larger.jpg", 40));
  ASSERT_TRUE(writeBytes(root() / "photo.jpg", readBytes(base_ / "larger.jpg")));
  ASSERT_EQ(factsAt(root() / "photo.jpg").inode, before->indexed->inode);

  VipsImageManager images(locatorOf(library));
  const auto renderNow = [&] {
    ImageRequestOptions options;
    options.synchronous = true;
    std::shared_ptr<const Image> rendered;
    std::string why;
    Asset asset;
    asset.localIdentifier = id;
    images.requestImage(asset, {100, 100}, ContentMode::kAspectFit, options,
                        [&](std::shared_ptr<const Image> image, const ImageResultInfo& info) {
                          rendered = std::move(image);
                          why = info.error;
                        });
    return std::pair{rendered, why};
  };
  const auto [stale, why] = renderNow();
  EXPECT_EQ(stale, nullptr);
  EXPECT_NE(why.find("changed since it was indexed"), std::string::npos) << why;

  library.waitUntilIdleForTesting();
  const std::optional<LocatedAsset> after = library.locate(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->indexed, factsAt(root() / "photo.jpg"));
  const auto [fresh, error] = renderNow();
  ASSERT_NE(fresh, nullptr) << error;
  EXPECT_EQ(fresh->width(), 40);
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
