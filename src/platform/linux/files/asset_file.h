// Opening an asset's file as the catalog knows it. A library folder is written by other
// programs while we read it: a photo may be replaced, turned into a symbolic link to a file
// outside the library, or into a FIFO that would block a reader for good. Every reader of an
// asset's bytes goes through here, so that it reads the very file the catalog indexed (or
// nothing), from a descriptor, never by name a second time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace dd::platform::linux_desktop {

// What tells one version of a file from another, as stat(2) reports it.
struct FileFacts {
  std::int64_t device = 0;
  std::int64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;

  bool operator==(const FileFacts&) const = default;
};

FileFacts factsOf(const struct stat& info);

struct OpenedAssetFile {
  base::unique_fd fd;  // read-only, blocking reads
  FileFacts facts;
};

struct AssetFileOutcome {
  std::optional<OpenedAssetFile> file;
  std::string error;  // with no file: why not
  // With no file: the file is not (any more) what the catalog says, so the catalog should
  // read it again. False for failures that say nothing about the file (out of descriptors).
  bool stale = false;
};

// Opens `path` for reading when it is a regular file reached without following a symbolic
// link at its last component, and, with `expected`, when its device, inode, size and
// modification time are those. Never blocks (a FIFO or a device is refused before it is
// opened, and opened without waiting if one is swapped in meanwhile). Any thread.
AssetFileOutcome openAssetFile(const std::filesystem::path& path,
                               const std::optional<FileFacts>& expected);

}  // namespace dd::platform::linux_desktop
