// A demuxer that reads an already opened file through its descriptor, so that FFmpeg never
// opens a file by name: not the asset (which could have been swapped since it was checked),
// and not the other files some containers name (QuickTime references, playlists), which
// could lie anywhere.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/media/decode_limits.h"

namespace dd::platform::linux_desktop {

// The bytes of a file that hold a container: from `offset`, `length` of them (negative: to the
// end of the file). A motion photo's clip follows its still in the same file.
struct ContainerRange {
  std::int64_t offset = 0;
  std::int64_t length = -1;
};

class FfmpegInput {
 public:
  // Opens the container on a duplicate of `fd` (the caller keeps its own), reading `range` of
  // the file and nothing outside it. Every read, the stream probing included, stops with
  // AVERROR_EXIT once `deadline` has passed. `name` only hints at the format by its
  // extension. Null, with `error` set, when the container cannot be read. Any thread; one user
  // at a time.
  static std::unique_ptr<FfmpegInput> open(int fd, const std::string& name,
                                           const Deadline& deadline, std::string& error,
                                           ContainerRange range = {});
  ~FfmpegInput();
  FfmpegInput(const FfmpegInput&) = delete;
  FfmpegInput& operator=(const FfmpegInput&) = delete;

  AVFormatContext* get() const { return format_; }

 private:
  FfmpegInput(int fd, const Deadline& deadline, ContainerRange range)
      : fd_(fd), deadline_(deadline), range_(range) {}
  // The size of the range: its length, else what the file holds past its offset; negative on
  // failure (an AVERROR).
  std::int64_t rangeSize() const;

  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int interrupted(void* opaque);

  const int fd_;
  const Deadline deadline_;
  const ContainerRange range_;
  std::int64_t position_ = 0;  // inside the range
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// FFmpeg's text for an error code, after `what`.
std::string avError(const std::string& what, int code);

}  // namespace dd::platform::linux_desktop
