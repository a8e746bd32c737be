/*
 * Feeds a container to libavformat through callbacks on a duplicated descriptor, confined to one
 * byte range of the file. Opening builds the I/O context first and then the format context on top
 * of it, and the destructor takes them down in the reverse order. The demuxer's reads and seeks
 * share one position, counted from the start of the range; the range's offset is added only when
 * bytes are fetched. The deadline is checked both in the read callback and in the interrupt
 * callback.
 */
#include "platform/linux/media/ffmpeg_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dd::platform::linux_desktop {
namespace {

constexpr int kBufferSize = 64 * 1024;

// Containers that name other files (QuickTime data references, HLS and concat lists,
// image sequences) get no file at all.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

std::string avError(const std::string& what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return what + ": " + text;
}

std::unique_ptr<FfmpegInput> FfmpegInput::open(int fd, const std::string& name,
                                               const Deadline& deadline, std::string& error,
                                               ContainerRange range) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    error = "cannot read " + name + ": out of descriptors";
    return nullptr;
  }
  // From here on the object owns the duplicate, so each early return below releases whatever has
  // been set up so far through the destructor.
  std::unique_ptr<FfmpegInput> input(new FfmpegInput(own, deadline, range));
  if (range.offset < 0 || input->rangeSize() < 0) {
    error = "cannot read " + name + ": cannot seek";
    return nullptr;
  }
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
  if (buffer == nullptr) {
    error = "cannot read " + name + ": out of memory";
    return nullptr;
  }
  input->io_ = avio_alloc_context(buffer, kBufferSize, 0, input.get(), &FfmpegInput::read, nullptr,
                                  &FfmpegInput::seek);
  // The buffer passes to the I/O context only when that is created; until then it has to be freed
  // here.
  if (input->io_ == nullptr) {
    av_free(buffer);
    error = "cannot read " + name + ": out of memory";
    return nullptr;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) {
    error = "cannot read " + name + ": out of memory";
    return nullptr;
  }
  format->pb = input->io_;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuseOpen;
  format->interrupt_callback = {&FfmpegInput::interrupted, input.get()};
  // On failure avformat_open_input frees the context (but not our I/O context).
  if (const int failed = avformat_open_input(&format, name.c_str(), nullptr, nullptr); failed < 0) {
    error = avError("cannot read " + name, failed);
    return nullptr;
  }
  input->format_ = format;
  return input;
}

FfmpegInput::~FfmpegInput() {
  if (format_ != nullptr) avformat_close_input(&format_);
  if (io_ != nullptr) {
    // Freed through the context because FFmpeg may have replaced the buffer given at opening, and
    // avio_context_free leaves it alone.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  ::close(fd_);
}

std::int64_t FfmpegInput::rangeSize() const {
  if (range_.length >= 0) return range_.length;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return AVERROR(errno);
  return std::max<std::int64_t>(info.st_size - range_.offset, 0);
}

int FfmpegInput::read(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<FfmpegInput*>(opaque);
  if (self->deadline_.passed()) return AVERROR_EXIT;
  std::int64_t wanted = size;
  if (self->range_.length >= 0) {
    // With a length of 100000 and the position at 98304, a request for 65536 bytes shrinks to
    // 1696; the next one finds nothing left and gets the end of file.
    wanted = std::min(wanted, self->range_.length - self->position_);
    if (wanted <= 0) return AVERROR_EOF;
  }
  for (;;) {
    // A duplicated descriptor shares its file offset with the original, so pread leaves the
    // caller's offset untouched.
    const ssize_t got = ::pread(self->fd_, buffer, static_cast<size_t>(wanted),
                                static_cast<off_t>(self->range_.offset + self->position_));
    if (got > 0) {
      self->position_ += got;
      return static_cast<int>(got);
    }
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t FfmpegInput::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<FfmpegInput*>(opaque);
  // A size query, which must leave the position as it is.
  if (whence & AVSEEK_SIZE) return self->rangeSize();
  std::int64_t to = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      to += self->position_;
      break;
    case SEEK_END: {
      const std::int64_t size = self->rangeSize();
      if (size < 0) return size;
      to += size;
      break;
    }
    default:
      return AVERROR(EINVAL);
  }
  if (to < 0) return AVERROR(EINVAL);
  // A position past the end is accepted; the next read there reports the end of file.
  self->position_ = to;
  return to;
}

int FfmpegInput::interrupted(void* opaque) {
  return static_cast<const FfmpegInput*>(opaque)->deadline_.passed() ? 1 : 0;
}

}  // namespace dd::platform::linux_desktop
