// A private folder for one test or benchmark, gone with the object. Header-only so that the
// benchmarks, which do not link the fakes, share it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace dd::testing {

class TempFolder {
 public:
  // Makes a fresh folder, readable by this user alone, under $TMPDIR (or /tmp), named after
  // `prefix`; throws std::runtime_error when it cannot.
  explicit TempFolder(std::string_view prefix = "dedodurur-test")
      : TempFolder(prefix, std::filesystem::temp_directory_path()) {}
  // The same under `parent`, for a test that needs another file system than $TMPDIR's.
  TempFolder(std::string_view prefix, const std::filesystem::path& parent) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder at " + pattern);
    }
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Removes the folder and everything in it; a failure is ignored, since a test's answer
  // must not hang on its clean-up.
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  // `name` inside the folder; nothing is created.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace dd::testing
