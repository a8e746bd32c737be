// Files are read as the catalog knows them: what stands at an asset's path is opened only when
// it is the regular file that was indexed, the indexer passes over whatever is no photo
// (FIFOs, sockets, devices, links, unreadable files) without ever blocking, and a reader that
// finds a file changed makes the catalog read it again. Removal moves the indexed files and
// nothing else, whatever is swapped in under the library meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "demo_media.h"
#include "platform/linux/files/asset_file.h"
#include "platform/linux/library/folder_library_fixture.h"
#include "platform/linux/media/ffmpeg_video_converter.h"
#include "platform/linux/media/file_resource_manager.h"
#include "platform/linux/media/vips_grey_source.h"
#include "platform/linux/media/vips_image_manager.h"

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
  ASSERT_TRUE(photo(base_ / "outside.jpg"));
  std::set<std::string> expected;
  // In a small folder, looked at by the walk itself, and in one large enough for its looks to
  // be shared out among threads (orphan sidecars: listed and looked at, then left out).
  const struct {
    fs::path folder;
    std::string prefix;
    int fillers;
  } folders[] = {{root(), "", 0}, {root() / "Large", "large-", 3000}};
  for (const auto& f : folders) {
    fs::create_directories(f.folder);
    for (int i = 0; i < f.fillers; ++i)
      std::ofstream(f.folder / ("orphan-" + std::to_string(i) + ".xmp"));
    const auto at = [&](const std::string& name) { return f.folder / (f.prefix + name); };
    ASSERT_TRUE(photo(at("photo.jpg")));
    expected.insert(f.prefix + "photo.jpg");
    ASSERT_EQ(::symlink((base_ / "outside.jpg").c_str(), at("link.jpg").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("pipe.jpg").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("pipe.mp4").c_str(), 0600), 0);
    ASSERT_TRUE(makeSocket(at("socket.png")));
    // Mode 000 keeps out everyone but root, which reads it like any other file.
    ASSERT_TRUE(photo(at("locked.jpg")));
    ASSERT_EQ(::chmod(at("locked.jpg").c_str(), 0), 0);
    if (::geteuid() == 0) expected.insert(f.prefix + "locked.jpg");
    // Only root may make a device; opening one can have effects of its own.
    if (::mknod(at("device.jpg").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
      EXPECT_NE(::geteuid(), 0u);
    }
  }

  open();
  std::set<std::string> names;
  for (const auto& [name, asset] : assetsByName()) names.insert(name);
  EXPECT_EQ(names, expected);
  for (const auto& f : folders) ::chmod((f.folder / (f.prefix + "locked.jpg")).c_str(), 0600);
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

TEST_F(FolderLibraryTest, TheConverterAndTheAnalysisReadOnlyTheIndexedFile) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "needs the ffmpeg program";
  // Each change has files of its own, and nothing watches the folder, so that no reader is
  // answered from a catalog that has caught up already.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } changes[] = {
      {"replaced by a link to a copy outside",
       [this](const fs::path& file) {
         const fs::path copy = base_ / file.filename();
         ASSERT_TRUE(fs::copy_file(file, copy));
         fs::remove(file);
         ASSERT_EQ(::symlink(copy.c_str(), file.c_str()), 0);
       }},
      {"grown in place after indexing",
       [](const fs::path& file) {
         ASSERT_TRUE(writeBytes(file, readBytes(file) + std::string(64, '\0')));
       }},
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const std::string stem = "case" + std::to_string(i);
    ASSERT_TRUE(photo(root() / (stem + ".jpg"), 40));
    ASSERT_TRUE(demo::writeVideo(root() / (stem + "-clip.mp4"), {}));
  }
  FolderPhotoLibraryOptions options = defaults();
  options.watch = false;
  FolderPhotoLibrary& library = open(std::move(options));
  std::vector<std::pair<Asset, Asset>> assets;
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const std::string stem = "case" + std::to_string(i);
    assets.emplace_back(assetNamed(stem + ".jpg"), assetNamed(stem + "-clip.mp4"));
    ASSERT_FALSE(assets.back().first.localIdentifier.empty());
    ASSERT_FALSE(assets.back().second.localIdentifier.empty());
  }
  // The catalog's answer without asking it to catch up, so that every reader meets the stale
  // facts; the calls are counted instead.
  int rereads = 0;
  const AssetLocator locator = [&](const std::string& id) {
    std::optional<LocatedAsset> located = library.locate(id);
    if (located) located->reread = [&rereads] { ++rereads; };
    return located;
  };
  FfmpegVideoConverter converter(locator);
  VipsGreySource analysis(locator, nullptr);
  int destinations = 0;
  const auto resourceOf = [](const Asset& asset) {
    AssetResource resource;
    resource.assetLocalIdentifier = asset.localIdentifier;
    return resource;
  };
  ConversionRequest remux;
  remux.kind = ConversionKind::kRemux;
  // Each reader on a photo and a video: true when it read the file.
  const struct {
    const char* name;
    std::function<bool(const Asset& photo, const Asset& video)> reads;
  } readers[] = {
      {"inspect",
       [&](const Asset&, const Asset& video) {
         return converter.inspect(resourceOf(video)).has_value();
       }},
      {"remux",
       [&](const Asset&, const Asset& video) {
         const fs::path to = base_ / ("rendition" + std::to_string(destinations++) + ".mp4");
         const bool converted = converter.convert(resourceOf(video), remux, to, {});
         EXPECT_EQ(fs::exists(to), converted);
         // Private from its first byte, whatever the umask allows.
         if (converted) {
           EXPECT_EQ(fs::status(to).permissions(), fs::perms::owner_read | fs::perms::owner_write);
         }
         return converted;
       }},
      {"fingerprint",
       [&](const Asset& photo, const Asset&) { return analysis.fingerprint(photo).has_value(); }},
      {"grey picture", [&](const Asset& photo,
                           const Asset&) { return analysis.decodeGrey(photo, 32).has_value(); }},
      {"digest",
       [&](const Asset& photo, const Asset&) { return analysis.contentDigest(photo).has_value(); }},
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const auto& c = changes[i];
    SCOPED_TRACE(c.name);
    const std::string stem = "case" + std::to_string(i);
    const auto& [photo, video] = assets[i];
    rereads = 0;
    for (const auto& reader : readers) {
      EXPECT_TRUE(reader.reads(photo, video)) << reader.name << " before the change";
    }
    EXPECT_EQ(rereads, 0);
    c.change(root() / (stem + ".jpg"));
    c.change(root() / (stem + "-clip.mp4"));
    for (const auto& reader : readers) {
      rereads = 0;
      EXPECT_FALSE(reader.reads(photo, video)) << reader.name;
      EXPECT_EQ(rereads, 1) << reader.name;
    }
  }
}

// The files of a folder below `folder`, by name, with their bytes.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
  std::map<std::string, std::string> found;
  std::error_code ignored;
  for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    if (!it->is_symlink() && it->is_regular_file()) {
      found[it->path().filename().string()] = readBytes(it->path());
    }
  }
  return found;
}

// A library folder "A" of photos and, outside the library, a folder of files by the same names,
// which a folder swapped for a link to it would offer to the move instead.
class RemovalTest : public FolderLibraryTest {
 protected:
  void fill(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = std::to_string(i) + ".jpg";
      ASSERT_TRUE(photo(root() / "A" / name));
      ASSERT_TRUE(writeBytes(outside() / name, "not the library's " + name));
    }
    FolderPhotoLibraryOptions options = defaults();
    // Nothing reads the folder again between the fetch and the change.
    options.watch = false;
    open(options);
    all_ = library_->fetchAssets({});
    ASSERT_EQ(all_->count(), static_cast<std::size_t>(count));
    outsideBefore_ = filesIn(outside());
  }
  std::pair<bool, std::string> removeAll() {
    return change([this](ChangeRequests& r) { r.deleteAssets(*all_); });
  }
  fs::path outside() const { return base_ / "outside"; }
  fs::path trashed() const { return dataHome() / "Trash" / "files"; }

  AssetFetchResultPtr all_;
  std::map<std::string, std::string> outsideBefore_;
};

struct SwapCase {
  const char* name;
  // What happens under the library between the fetch and the change.
  std::function<void(const fs::path& root, const fs::path& outside)> swap;
  // Where the library's photos are afterwards, relative to the root.
  const char* kept;
  // A photo no longer there, or there with other bytes; none when "".
  std::string changed;
  std::optional<std::string> changedBytes;
};

void PrintTo(const SwapCase& swap, std::ostream* out) { *out << swap.name; }

class RemovalSwapTest : public RemovalTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(RemovalSwapTest, WhatIsNoLongerTheIndexedFileIsNeverMovedAndFailsTheBatch) {
  fill(3);
  const auto before = filesIn(root() / "A");
  GetParam().swap(root(), outside());
  auto expected = before;
  if (const SwapCase& swap = GetParam(); !swap.changed.empty()) {
    if (swap.changedBytes) {
      expected[swap.changed] = *swap.changedBytes;
    } else {
      expected.erase(swap.changed);
    }
  }
  const auto [ok, error] = removeAll();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(filesIn(outside()), outsideBefore_);
  EXPECT_EQ(filesIn(root() / GetParam().kept), expected);
  EXPECT_TRUE(filesIn(trashed()).empty());
  // The catalog refused the change with the batch: every asset fetched is still there.
  std::size_t left = 0;
  all_->enumerateObjects([&left](const Asset&, std::size_t) { ++left; });
  EXPECT_EQ(left, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalSwapTest,
    ::testing::Values(SwapCase{"theFolderSwappedForALinkOutside",
                               [](const fs::path& root, const fs::path& outside) {
                                 fs::rename(root / "A", root / "A.old");
                                 fs::create_directory_symlink(outside, root / "A");
                               },
                               "A.old", "", std::nullopt},
                      SwapCase{"aFileReplacedUnderItsName",
                               [](const fs::path& root, const fs::path&) {
                                 ASSERT_TRUE(writeBytes(root / "A" / "new", "another file"));
                                 fs::rename(root / "A" / "new", root / "A" / "1.jpg");
                               },
                               "A", "1.jpg", "another file"},
                      SwapCase{"aFileSwappedForALinkOutside",
                               [](const fs::path& root, const fs::path& outside) {
                                 fs::rename(root / "A" / "1.jpg", root / "1.jpg.old");
                                 fs::create_symlink(outside / "1.jpg", root / "A" / "1.jpg");
                               },
                               "A", "1.jpg", std::nullopt}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

TEST_F(RemovalTest, AFolderSwappedBackAndForthDuringTheBatchNeverSendsOutsideFilesAway) {
  constexpr int kFiles = 300;
  fill(kFiles);
  const auto library = filesIn(root() / "A");
  // The folder and a link to the outside trade places atomically, again and again, until the
  // batch is over: every move sees one or the other.
  fs::create_directory_symlink(outside(), root() / "link");
  std::atomic<bool> done{false};
  std::atomic<bool> stopped{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    constexpr long kMaxSwaps = 2'000'000;
    while (!done.load() && swaps.load() < kMaxSwaps) {
      const fs::path a = root() / "A";
      const fs::path link = root() / "link";
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) break;
      ++swaps;
    }
    stopped = true;
  });
  // The batch starts once the swapping has.
  while (swaps.load() == 0 && !stopped.load()) std::this_thread::yield();
  const auto [ok, error] = removeAll();
  done = true;
  swapper.join();
  if (swaps % 2 != 0) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (root() / "A").c_str(), AT_FDCWD, (root() / "link").c_str(),
                          RENAME_EXCHANGE),
              0);
  }
  EXPECT_EQ(filesIn(outside()), outsideBefore_);
  // Each photo is in the trash or back in its folder, as the batch's answer says.
  auto found = filesIn(root() / "A");
  const auto inTrash = filesIn(trashed());
  if (ok) {
    EXPECT_TRUE(found.empty()) << error;
  }
  found.insert(inTrash.begin(), inTrash.end());
  EXPECT_EQ(found, library) << error;
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
