// make_library ROOT COUNT [--folders N]: a photo library of COUNT small JPEGs for the
// large-library measurements (bench/large_library.mjs).
//
// Encoding a million JPEGs would take longer than the measurements themselves, so a few
// templates are encoded once and every file is a copy of one with its EXIF DateTimeOriginal
// rewritten in place: the date is a fixed-length ASCII field, so the bytes around it never
// move. Dates are distinct and ascend with the file's number over twenty years; the files are
// spread over N top folders named after the sources the app tells apart (Camera, Screenshots,
// WhatsApp, ...) with one subfolder per year, so that no folder holds a million names.
//
// The library is written into ROOT.tmp and renamed to ROOT when complete, then ROOT.ready is
// created: whoever waits for the library watches for that file, never for ROOT itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo_media.h"

namespace {

namespace fs = std::filesystem;

// 2006-01-01 00:00:00 UTC to 2026-01-01 00:00:00 UTC.
constexpr std::time_t kFirstDate = 1136073600;
constexpr std::time_t kEndDate = 1767225600;
// The date a template carries, replaced in every copy.
constexpr std::string_view kTemplateDate = "2000:01:01 00:00:00";
constexpr int kTemplatesPerFolder = 4;
constexpr std::size_t kChunk = 1000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "make_library: %s\n", what.c_str());
  std::exit(1);
}

void usage() { fail("usage: make_library ROOT COUNT [--folders N]"); }

std::size_t parseCount(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) usage();
  return value;
}

std::string folderName(int folder) {
  static constexpr const char* kNames[] = {"Camera",   "Screenshots", "WhatsApp", "Trips",
                                           "Telegram", "Downloads",   "Family",   "Scans"};
  if (folder < static_cast<int>(std::size(kNames))) return kNames[folder];
  char name[32];
  std::snprintf(name, sizeof name, "Folder %02d", folder + 1);
  return name;
}

struct Template {
  std::string bytes;
  std::size_t dateAt = 0;  // offset of the DateTimeOriginal text
};

// One JPEG encoded by the demo library writer, read back with the place of its date.
Template encodeTemplate(const fs::path& scratch, int folder, int variant) {
  dd::demo::ExifTags exif;
  exif.dateTimeOriginal = std::string(kTemplateDate);
  // The Screenshots folder's photos say they are screenshots, as a phone's do, so that the
  // library's screenshot album is not empty.
  if (folderName(folder) == "Screenshots") exif.userComment = "Screenshot";
  const bool portrait = variant % 2 == 1;
  const fs::path file =
      scratch / ("template-" + std::to_string(folder) + "-" + std::to_string(variant) + ".jpg");
  const int tint = folder * kTemplatesPerFolder + variant;
  if (!dd::demo::writeJpeg(file, portrait ? 240 : 320, portrait ? 320 : 240, tint, exif)) {
    fail("cannot encode " + file.string());
  }
  std::ifstream in(file, std::ios::binary);
  Template out;
  out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(file);
  out.dateAt = out.bytes.find(kTemplateDate);
  if (out.dateAt == std::string::npos) fail("the template's date is not in its bytes");
  return out;
}

int yearOf(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  return parts.tm_year + 1900;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) usage();
  const fs::path root = fs::absolute(argv[1]).lexically_normal();
  const std::size_t count = parseCount(argv[2]);
  int folders = 4;
  if (argc == 5) {
    if (std::string_view(argv[3]) != "--folders") usage();
    folders = static_cast<int>(parseCount(argv[4]));
    if (folders < 1 || folders > 99) fail("--folders takes 1 to 99");
  }
  const auto span = static_cast<std::size_t>(kEndDate - kFirstDate);
  if (count == 0 || count > span) fail("COUNT must be 1 to " + std::to_string(span));
  // Whole seconds apart, so that no two dates are equal.
  const std::time_t step = static_cast<std::time_t>(span / count);

  std::error_code error;
  if (fs::exists(root, error)) fail(root.string() + " exists already");
  const fs::path partial = root.string() + ".tmp";
  const fs::path ready = root.string() + ".ready";
  fs::remove_all(partial, error);  // an interrupted run's
  fs::remove(ready, error);
  if (!fs::create_directories(partial, error)) fail("cannot create " + partial.string());

  const auto started = std::chrono::steady_clock::now();
  std::vector<Template> templates;
  for (int folder = 0; folder < folders; ++folder) {
    for (int variant = 0; variant < kTemplatesPerFolder; ++variant) {
      templates.push_back(encodeTemplate(partial, folder, variant));
    }
  }
  const int firstYear = yearOf(kFirstDate);
  const int lastYear = yearOf(kFirstDate + static_cast<std::time_t>(count - 1) * step);
  for (int folder = 0; folder < folders; ++folder) {
    for (int year = firstYear; year <= lastYear; ++year) {
      fs::create_directories(partial / folderName(folder) / std::to_string(year), error);
      if (error) fail("cannot create the folders under " + partial.string());
    }
  }

  std::vector<std::string> folderNames;
  for (int folder = 0; folder < folders; ++folder) folderNames.push_back(folderName(folder));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::string bytes;
    for (;;) {
      const std::size_t begin = next.fetch_add(kChunk);
      if (begin >= count || failed) return;
      const std::size_t end = std::min(count, begin + kChunk);
      for (std::size_t i = begin; i < end; ++i) {
        const int folder = static_cast<int>(i % static_cast<std::size_t>(folders));
        const Template& source =
            templates[static_cast<std::size_t>(folder * kTemplatesPerFolder) +
                      (i / static_cast<std::size_t>(folders)) % kTemplatesPerFolder];
        const std::time_t when = kFirstDate + static_cast<std::time_t>(i) * step;
        std::tm parts{};
        gmtime_r(&when, &parts);
        char date[32];
        std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &parts);
        bytes = source.bytes;
        bytes.replace(source.dateAt, kTemplateDate.size(), date, kTemplateDate.size());
        char name[64];
        std::snprintf(name, sizeof name, "/%d/IMG_%07zu.jpg", parts.tm_year + 1900, i);
        const std::string file =
            partial.string() + "/" + folderNames[static_cast<std::size_t>(folder)] + name;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // The modification time agrees with the photo's date, as a copied camera roll's does.
        const timespec times[2] = {{when, 0}, {when, 0}};
        const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) ==
                                            static_cast<ssize_t>(bytes.size());
        const bool timed = fd >= 0 && ::futimens(fd, times) == 0;
        if (fd < 0 || ::close(fd) != 0 || !written || !timed) {
          std::fprintf(stderr, "make_library: cannot write %s\n", file.c_str());
          failed = true;
          return;
        }
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned core = 0; core < cores; ++core) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  if (failed) fail("stopped; " + partial.string() + " is incomplete");

  if (::rename(partial.c_str(), root.c_str()) != 0) fail("cannot rename into " + root.string());
  const int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::close(fd) != 0) fail("cannot create " + ready.string());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu photos in %d folders, %d to %d, in %.1f s on %u threads: %s\n", count, folders,
              firstYear, lastYear, seconds, cores, root.c_str());
  return 0;
}
