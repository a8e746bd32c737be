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

extern char** environ;

namespace dd::bench {
namespace {

namespace fs = std::filesystem;
namespace ld = platform::linux_desktop;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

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
  if (fs::is_directory(root, error)) return root;
  std::string pattern = root.string() + ".partial-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot create " + pattern);
  fill(pattern);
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
      fs::create_directory(into / numbered("Album ", folder, 3, ""));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path file =
          into / numbered("Album ", i % kFolders, 3, "") / numbered("IMG_", i, 6, ".jpg");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
      keptTree(root.filename().string() + ".catalog-v3",
               [&](const fs::path& into) { openLibrary(root, into / "catalog.sqlite3"); });
  return folder / "catalog.sqlite3";
}

fs::path photoTree(std::size_t count) {
  constexpr std::size_t kFolders = 20;
  return keptTree("dedodurur-bench-photos-" + std::to_string(count), [count](const fs::path& into) {
    // 2023-05-01 09:00:00 UTC, then one photo every 17 minutes.
    constexpr std::time_t kStart = 1682931600;
    for (std::size_t i = 0; i < count; ++i) {
      const std::time_t when = kStart + static_cast<std::time_t>(i) * 1020;
      std::tm parts{};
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
      fs::copy_file(still, folder / numbered("IMG_", i, 5, ".JPG"));
      fs::copy_file(clip, folder / numbered(paired ? "IMG_" : "CLIP_", i, 5, ".MOV"));
    }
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

double runProgramSeconds(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot run " + arguments.front());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(arguments.front() + " failed");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace dd::bench
