/*
 * Builds the photo folders and catalogs the library benchmarks read, and times child programs and
 * this process. The functions that make a tree or catalog give keptTree a folder name and a fill
 * function; keptTree runs the fill only when no folder of that name exists. The count is part of
 * the name, so sizes sit side by side and a second call with the same count does no writing.
 * tinyFileCatalog chains two such folders, indexing the result of tinyFileTree through
 * openLibrary. Failures found here end in fail, so callers get a usable path or no return at all.
 */
#include "library_trees.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include "demo_media.h"

// POSIX leaves this declaration to the program; runProgramSeconds passes it on so that the child
// gets this process's environment, PATH included.
extern char** environ;

namespace dd::bench {
namespace {

namespace fs = std::filesystem;
namespace ld = platform::linux_desktop;

// Aborting runs no destructors, so a fill that fails leaves its .partial folder in the temporary
// folder, never under the final name.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

// Pads with zeros to at least `digits`: ("IMG_", 42, 6, ".jpg") gives IMG_000042.jpg. A longer
// number widens the name instead of losing digits, but the whole name is cut at 63 characters.
std::string numbered(const char* prefix, std::size_t number, int digits, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%0*zu%s", prefix, digits, number, suffix);
  return name;
}

// Writes the tree into a private folder next to `root`, then renames it into place: a second
// benchmark started meanwhile either finds the whole tree or writes its own.
fs::path keptTree(const std::string& name, const std::function<void(const fs::path&)>& fill) {
  const fs::path root = fs::temp_directory_path() / name;
  std::error_code error;
  // Existence is the whole test; the contents are not looked at. A change to what a fill writes
  // therefore needs a new folder name, or machines with the old folder go on using it.
  if (fs::is_directory(root, error)) return root;
  // The partial folder shares the parent of `root`, which keeps the rename within one directory.
  // mkdtemp overwrites the X's in this string, so from then on `pattern` is the real path.
  std::string pattern = root.string() + ".partial-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot create " + pattern);
  fill(pattern);
  // Renaming onto a folder that has files in it fails, which is how a lost race shows. The copy
  // made here is then dropped and the winner's returned; it is an error only if there is still no
  // folder at `root`.
  if (::rename(pattern.c_str(), root.c_str()) != 0) {
    fs::remove_all(pattern, error);
    if (!fs::is_directory(root, error)) fail("cannot create " + root.string());
  }
  return root;
}

}  // namespace

fs::path tinyFileTree(std::size_t count) {
  constexpr std::size_t kFolders = 100;
  return keptTree("dedodurur-bench-tiny-" + std::to_string(count), [count](const fs::path& into) {
    for (std::size_t folder = 0; folder < kFolders; ++folder) {
      // The folders come first because open with O_CREAT makes the file but not its parent.
      fs::create_directory(into / numbered("Album ", folder, 3, ""));
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Files are dealt out in turn: number 250 becomes Album 050/IMG_000250.jpg.
      const fs::path file =
          into / numbered("Album ", i % kFolders, 3, "") / numbered("IMG_", i, 6, ".jpg");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      // close is checked too, since some file systems report a failed write only there.
      if (fd < 0 || ::write(fd, "x", 1) != 1 || ::close(fd) != 0)
        fail("cannot write " + file.string());
    }
  });
}

fs::path tinyFileCatalog(std::size_t count) {
  const fs::path root = tinyFileTree(count);
  // Named after the catalog's schema: a build of another version must neither use nor
  // upgrade this one.
  const fs::path folder =
      keptTree(root.filename().string() + ".catalog-v4",
               [&](const fs::path& into) { openLibrary(root, into / "catalog.sqlite3"); });
  return folder / "catalog.sqlite3";
}

// Apart from the identifiers from makeAssetIdentifier, a row depends only on its number and the
// fixed seed, so equal counts give equal paths, sizes and dates. A count of 50,000 is applied as
// 20,000, 20,000 and 10,000 rows; 0 applies nothing.
void writeSyntheticRows(platform::linux_desktop::Catalog& catalog, std::size_t count) {
  // The top folders of a phone's storage and a card's, the most of it the camera's.
  static const char* const kTops[] = {"DCIM/Camera",
                                      "DCIM/Camera",
                                      "DCIM/Camera",
                                      "Pictures/Screenshots",
                                      "WhatsApp/Media/WhatsApp Images",
                                      "Telegram/Telegram Images",
                                      "Download",
                                      "Card/DCIM/100MEDIA"};
  constexpr std::size_t kChunk = 20000;
  // 2015-01-01, then an asset every 150 s on average: about five years. Bursts share a
  // second, as a camera's do, so that dates tie.
  constexpr double kStart = 1420070400;
  // The state of a xorshift generator. It must not start at zero, as shifts and xors would keep it
  // there.
  std::uint64_t seed = 88172645463325252ull;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (std::size_t start = 0; start < count; start += kChunk) {
    ld::IndexChanges changes;
    for (std::size_t i = start; i < std::min(count, start + kChunk); ++i) {
      ld::CatalogEntry entry;
      // One draw settles kind, folder and size, so adding another call to next() changes the rows
      // that follow.
      const std::uint64_t roll = next();
      const bool video = roll % 10 == 0;
      // Skips the low eight bits and picks one of eight entries; DCIM/Camera is listed three
      // times, so it gets about three rows in eight.
      const std::string top = kTops[(roll >> 8) % std::size(kTops)];
      const std::string name = numbered(video ? "VID_" : "IMG_", i, 7, video ? ".mp4" : ".jpg");
      // Forty folders a top, by month.
      entry.identity.relativePath = top + "/" + numbered("", (i / 25000) % 40, 2, "") + "/" + name;
      entry.identity.device = 1;
      // Numbered from 1, so no two rows share a device and inode.
      entry.identity.inode = static_cast<std::int64_t>(i) + 1;
      // Videos get 20,000,000 to 99,999,999 bytes, photos 1,000,000 to 6,999,999.
      entry.identity.size = video ? 20'000'000 + static_cast<std::int64_t>(roll % 80'000'000)
                                  : 1'000'000 + static_cast<std::int64_t>(roll % 6'000'000);
      // Converted to an integer before scaling: nanoseconds since 1970 are about 1.4e18 here,
      // beyond what a double holds exactly.
      entry.identity.mtimeNs =
          static_cast<std::int64_t>(kStart + static_cast<double>(i) * 150) * 1'000'000'000;
      entry.localIdentifier = ld::makeAssetIdentifier();
      entry.mediaType = video ? platform::media_type::kVideo : platform::media_type::kImage;
      // The integer division makes the ties: rows 0 to 3 get kStart, rows 4 to 7 get kStart + 600,
      // which averages 150 s a row.
      entry.facts.creationDate = kStart + static_cast<double>((i / 4) * 600);
      entry.facts.pixelWidth = 4000;
      entry.facts.pixelHeight = 3000;
      entry.facts.duration = video ? 12.5 : 0;
      if (top == "Pictures/Screenshots") {
        entry.facts.mediaSubtypes = platform::media_subtype::kPhotoScreenshot;
      }
      entry.uti = video ? "public.mpeg-4" : "public.jpeg";
      entry.fileName = name;
      entry.resourceType =
          video ? platform::resource_type::kVideo : platform::resource_type::kPhoto;
      changes.added.push_back(std::move(entry));
    }
    if (!catalog.applyIndexChanges(changes)) fail("cannot write the catalog");
  }
}

fs::path syntheticCatalog(std::size_t count) {
  // `opened` is local to the fill, so it is destroyed before keptTree renames the folder its
  // database lies in.
  const fs::path folder = keptTree(
      "dedodurur-bench-catalog-v4-" + std::to_string(count), [count](const fs::path& into) {
        auto opened = ld::Catalog::open(into / "catalog.sqlite3");
        if (!opened) fail(opened.error().message());
        writeSyntheticRows(**opened, count);
        if (!(*opened)->setStatus(platform::authorization::kAuthorized)) fail("cannot set access");
      });
  return folder / "catalog.sqlite3";
}

fs::path photoTree(std::size_t count) {
  constexpr std::size_t kFolders = 20;
  return keptTree("dedodurur-bench-photos-" + std::to_string(count), [count](const fs::path& into) {
    // 2023-05-01 09:00:00 UTC, then one photo every 17 minutes.
    constexpr std::time_t kStart = 1682931600;
    for (std::size_t i = 0; i < count; ++i) {
      // Photo 1 is dated 09:17; photo 53, 901 minutes in, is the first of the next day, at 00:01.
      const std::time_t when = kStart + static_cast<std::time_t>(i) * 1020;
      std::tm parts{};
      // UTC, so the dates written do not vary with the machine's time zone.
      gmtime_r(&when, &parts);
      char date[32];
      std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &parts);
      demo::ExifTags exif;
      exif.dateTimeOriginal = date;
      const fs::path file =
          into / numbered("Trip ", i % kFolders, 2, "") / numbered("IMG_", i, 5, ".jpg");
      if (!demo::writeJpeg(file, 160, 120, static_cast<int>(i % 97), exif)) {
        fail("cannot write " + file.string());
      }
    }
  });
}

fs::path stillAndClipTree(std::size_t pictures, bool paired) {
  constexpr std::size_t kFolders = 20;
  // `paired` is part of the name, or the two layouts would be taken for each other.
  const std::string name = std::string("dedodurur-bench-") + (paired ? "pairs-" : "unpaired-") +
                           std::to_string(pictures);
  return keptTree(name, [pictures, paired](const fs::path& into) {
    const fs::path still = into / "still.jpg";
    const fs::path clip = into / "clip.mov";
    demo::VideoClip spec;
    spec.width = 32;
    spec.height = 24;
    spec.seconds = 0.3;
    if (!demo::writeJpeg(still, 32, 24, 1) || !demo::writeVideo(clip, spec)) {
      fail("cannot write the still and the clip to copy");
    }
    for (std::size_t i = 0; i < pictures; ++i) {
      const fs::path folder = into / numbered("Roll ", i % kFolders, 2, "");
      fs::create_directories(folder);
      // Picture 21 goes to Roll 01 as IMG_00021.JPG. copy_file throws if the target exists.
      fs::copy_file(still, folder / numbered("IMG_", i, 5, ".JPG"));
      fs::copy_file(clip, folder / numbered(paired ? "IMG_" : "CLIP_", i, 5, ".MOV"));
    }
    // The two originals lie inside the tree, so they must go before the rename or they would be
    // indexed as well.
    fs::remove(still);
    fs::remove(clip);
  });
}

std::unique_ptr<ld::FolderPhotoLibrary> openLibrary(const fs::path& root, const fs::path& catalog) {
  ld::FolderPhotoLibraryOptions options;
  options.root = root;
  options.catalog = catalog;
  options.access = platform::authorization::kAuthorized;
  options.showProgress = false;
  auto library = ld::FolderPhotoLibrary::open(std::move(options));
  if (!library) fail(library.error().message());
  (*library)->waitForFirstIndexing();
  return *std::move(library);
}

// `arguments` must not be empty, as its first element names the program.
double runProgramSeconds(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // These pointers borrow the strings of `arguments`; the cast only meets the signature of
  // posix_spawnp, which does not write through them.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  // Returns the error number itself instead of setting errno. A program that cannot be run may
  // also show up as exit status 127, which the check after waitpid catches.
  const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot run " + arguments.front());
  int status = 0;
  // A child killed by a signal has no exit status, hence WIFEXITED before WEXITSTATUS.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(arguments.front() + " failed");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One reading means little alone; subtract two to get the CPU time of the work between them.
double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace dd::bench
