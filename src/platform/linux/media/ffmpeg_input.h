// A demuxer that reads an already opened file through its descriptor, so that FFmpeg never
// opens a file by name: not the asset (which could have been swapped since it was checked),
// and not the other files some containers name (QuickTime references, playlists), which
// could lie anywhere.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

#include "platform/linux/media/decode_limits.h"

namespace dd::platform::linux_desktop {

class FfmpegInput {
 public:
  // Opens the container on a duplicate of `fd` (the caller keeps its own), reading from the
  // start of the file. Every read, the stream probing included, stops with AVERROR_EXIT once
  // `deadline` has passed. `name` only hints at the format by its extension. Null, with
  // `error` set, when the container cannot be read. Any thread; one user at a time.
  static std::unique_ptr<FfmpegInput> open(int fd, const std::string& name,
                                           const Deadline& deadline, std::string& error);
  ~FfmpegInput();
  FfmpegInput(const FfmpegInput&) = delete;
  FfmpegInput& operator=(const FfmpegInput&) = delete;

  AVFormatContext* get() const { return format_; }

 private:
  FfmpegInput(int fd, const Deadline& deadline) : fd_(fd), deadline_(deadline) {}

  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int interrupted(void* opaque);

  const int fd_;
  const Deadline deadline_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// FFmpeg's text for an error code, after `what`.
std::string avError(const std::string& what, int code);

}  // namespace dd::platform::linux_desktop
