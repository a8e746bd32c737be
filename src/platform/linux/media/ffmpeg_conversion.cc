#include "platform/linux/media/ffmpeg_conversion.h"

extern "C" {
#include <libavutil/display.h>
}

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace dd::platform::linux_desktop::conversion {

namespace fs = std::filesystem;

std::unique_ptr<FfmpegInput> openInput(const MediaReader& file) {
  base::Result<std::unique_ptr<FfmpegInput>> input = file.openContainer(true);
  if (!input.ok()) return nullptr;
  return std::move(input).value();
}

int findStream(AVFormatContext* input, AVMediaType type, int related) {
  const int index = av_find_best_stream(input, type, -1, related, nullptr, 0);
  return index < 0 ? -1 : index;
}

int rotationOf(const AVStream* stream) {
  double counterClockwise = 0;
  if (const std::uint8_t* matrix =
          av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (std::isnan(counterClockwise)) counterClockwise = 0;
  } else if (const AVDictionaryEntry* rotate =
                 av_dict_get(stream->metadata, "rotate", nullptr, 0)) {
    counterClockwise = -std::strtod(rotate->value, nullptr);
  }
  const int clockwise = static_cast<int>(std::lround(-counterClockwise / 90.0)) * 90;
  return ((clockwise % 360) + 360) % 360;
}

std::pair<std::int64_t, std::int64_t> displaySize(const AVCodecParameters* parameters,
                                                  int rotation) {
  std::int64_t width = parameters->width;
  const std::int64_t height = parameters->height;
  const AVRational aspect = parameters->sample_aspect_ratio;
  if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
    width = std::max<std::int64_t>(
        1, std::llround(static_cast<double>(width) * aspect.num / aspect.den));
  }
  if (rotation == 90 || rotation == 270) return {height, width};
  return {width, height};
}

double secondsOf(const AVFormatContext* input, const AVStream* stream) {
  if (input->duration > 0) return static_cast<double>(input->duration) / AV_TIME_BASE;
  if (stream->duration > 0)
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  return 0;
}

double startSeconds(const AVFormatContext* input) {
  return input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / AV_TIME_BASE
                                             : 0.0;
}

namespace {

// An MP4 file at `destination`, opened for writing; null when it cannot be created.
av::Output openOutput(const fs::path& destination) {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", destination.c_str()) < 0 ||
      raw == nullptr) {
    return nullptr;
  }
  av::Output output(raw);
  // avio_open creates the file as the umask allows (often 0644); created here first, it is
  // private from its first byte, and avio_open's truncation keeps its mode.
  base::unique_fd created(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created || ::fchmod(created.get(), 0600) != 0) return nullptr;
  created.reset();
  if (avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE) < 0) return nullptr;
  return output;
}

bool writeHeaderWith(AVFormatContext* output, const char* movflags) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", movflags, 0);
  const int status = avformat_write_header(output, &options);
  av_dict_free(&options);
  return status >= 0;
}

bool copySideData(const AVStream* from, AVStream* to) {
  for (int i = 0; i < from->nb_side_data; ++i) {
    const AVPacketSideData& data = from->side_data[i];
    std::uint8_t* copy = av_stream_new_side_data(to, data.type, data.size);
    if (copy == nullptr) return false;
    std::memcpy(copy, data.data, data.size);
  }
  return true;
}

double secondsAt(std::int64_t time, AVRational base) {
  return static_cast<double>(time) * av_q2d(base);
}

}  // namespace

bool RenditionOutput::open(const fs::path& destination) {
  whole_ = openOutput(destination);
  if (!whole_) return false;
  if (request_.growing.empty()) return true;
  growing_ = openOutput(request_.growing);
  copy_ = av::makePacket();
  return growing_ && copy_;
}

bool RenditionOutput::writeHeader() {
  // The index goes in front, so the browser can start playing (and seek) before the end.
  if (!writeHeaderWith(whole_.get(), "+faststart")) return false;
  if (!growing_) return true;
  for (unsigned i = 0; i < whole_->nb_streams; ++i) {
    const AVStream* from = whole_->streams[i];
    AVStream* to = avformat_new_stream(growing_.get(), nullptr);
    if (to == nullptr || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0 ||
        !copySideData(from, to)) {
      return false;
    }
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    to->avg_frame_rate = from->avg_frame_rate;
  }
  ends_.assign(whole_->nb_streams, 0.0);
  // An empty index in front and every fragment's times from its own start: what a page
  // appending the file as it grows (Media Source Extensions) reads. Fragments are cut in
  // write(), not by the muxer.
  return writeHeaderWith(growing_.get(), "+frag_custom+empty_moov+default_base_moof");
}

bool RenditionOutput::write(AVPacket* packet) {
  if (growing_ && !writeGrowing(packet)) {
    av_packet_unref(packet);
    return false;
  }
  return av_interleaved_write_frame(whole_.get(), packet) >= 0;
}

bool RenditionOutput::writeGrowing(const AVPacket* packet) {
  const unsigned index = static_cast<unsigned>(packet->stream_index);
  if (index >= growing_->nb_streams) return false;
  const AVStream* from = whole_->streams[index];
  const AVStream* to = growing_->streams[index];
  const bool video = to->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  const double at = pts != AV_NOPTS_VALUE ? secondsAt(pts, from->time_base) : ends_[index];
  // The picture's timeline is what plays: sound encoded with a lead-in starts a little before.
  if (video) {
    if (!started_) fragmentStart_ = first_ = at;
    first_ = std::min(first_, at);
    started_ = true;
  }
  // Before a key frame, what came before it is whole: closed groups of pictures end there.
  if (video && started_ && (packet->flags & AV_PKT_FLAG_KEY) && fragmentHasPackets_ &&
      at - fragmentStart_ >= kGrowingFragmentSeconds - 1e-3) {
    if (!flushFragment()) return false;
    fragmentStart_ = at;
  }
  ends_[index] = std::max(ends_[index], at + secondsAt(packet->duration, from->time_base));
  if (av_packet_ref(copy_.get(), packet) < 0) return false;
  av_packet_rescale_ts(copy_.get(), from->time_base, to->time_base);
  // The fragmented muxer keeps each stream's samples apart until the fragment is written, so
  // it needs no interleaving of its own.
  const bool ok = av_write_frame(growing_.get(), copy_.get()) >= 0;
  av_packet_unref(copy_.get());
  fragmentHasPackets_ = true;
  return ok;
}

double RenditionOutput::writtenSeconds() const {
  if (ends_.empty() || !started_) return 0;
  // A moment plays once every stream has reached it.
  return std::max(0.0, *std::min_element(ends_.begin(), ends_.end()) - first_);
}

bool RenditionOutput::flushFragment() {
  // A null packet writes the fragment held so far.
  if (av_write_frame(growing_.get(), nullptr) < 0) return false;
  avio_flush(growing_->pb);
  if (growing_->pb->error < 0) return false;
  fragmentHasPackets_ = false;
  if (request_.written) request_.written(writtenSeconds());
  return true;
}

bool RenditionOutput::finish() {
  if (growing_) {
    // The page reading the growing file hears of its end first; the whole file's index takes
    // one more pass over it.
    if (av_write_trailer(growing_.get()) < 0) return false;
    avio_flush(growing_->pb);
    if (growing_->pb->error < 0) return false;
    growing_.reset();
    if (request_.written) request_.written(writtenSeconds());
  }
  return av_write_trailer(whole_.get()) >= 0;
}

AVStream* addCopiedStream(AVFormatContext* output, const AVStream* from) {
  AVStream* to = avformat_new_stream(output, nullptr);
  if (to == nullptr) return nullptr;
  if (avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return nullptr;
  // The source container's tag (a QuickTime or AVI fourcc) may mean nothing in MP4.
  to->codecpar->codec_tag = 0;
  to->time_base = from->time_base;
  return to;
}

bool writeCopied(RenditionOutput& output, AVPacket* packet, const AVStream* from,
                 const AVStream* to) {
  av_packet_rescale_ts(packet, from->time_base, to->time_base);
  packet->stream_index = to->index;
  packet->pos = -1;
  return output.write(packet);
}

}  // namespace dd::platform::linux_desktop::conversion
