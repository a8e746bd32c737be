#include "platform/linux/media/ffmpeg_video_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/linux/files/asset_file.h"
#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/ffmpeg_input.h"

namespace dd::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// A conversion runs as long as the caller's progress lets it; the reads have no limit of their
// own (a year stands for none without overflowing the clock).
constexpr std::chrono::hours kNoReadLimit{24 * 365};

// The opened file's container with its streams probed; `name` is the name the file goes by.
std::unique_ptr<FfmpegInput> openInput(const OpenedAssetFile& file, const std::string& name,
                                       const Deadline& deadline) {
  std::string error;
  std::unique_ptr<FfmpegInput> input = FfmpegInput::open(file.fd.get(), name, deadline, error);
  if (!input || avformat_find_stream_info(input->get(), nullptr) < 0) return nullptr;
  return input;
}

int findStream(AVFormatContext* input, AVMediaType type, int related = -1) {
  const int index = av_find_best_stream(input, type, -1, related, nullptr, 0);
  return index < 0 ? -1 : index;
}

// Degrees clockwise, as the display matrix (or an old "rotate" tag) turns the picture.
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

std::string containerOf(const AVFormatContext* input, const fs::path& file) {
  const std::string_view name = input->iformat->name;
  if (name.find("mp4") != std::string_view::npos) {
    const AVDictionaryEntry* brand = av_dict_get(input->metadata, "major_brand", nullptr, 0);
    const std::string_view major = brand != nullptr ? brand->value : "";
    if (major.starts_with("qt")) return "mov";
    if (major.starts_with("3g")) return "3gp";
    return "mp4";
  }
  if (name.find("matroska") != std::string_view::npos) {
    // Both share one demuxer; only the document type tells them apart, and FFmpeg does not
    // report it, so the name the file goes by decides.
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".webm" ? "webm" : "matroska";
  }
  return std::string(name);
}

// The shown size of a coded picture: the sample aspect ratio and the rotation applied.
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

void removeQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

bool syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Reports progress at most every 1% of the duration, so that the caller's lock is not taken
// for every packet.
class ProgressMeter {
 public:
  ProgressMeter(const VideoConverter::Progress& progress, double seconds, double start)
      : progress_(progress), seconds_(seconds), start_(start) {}
  // False once the caller wants the conversion stopped.
  bool at(double seconds) {
    if (!progress_ || seconds_ <= 0) return true;
    const double fraction = std::clamp((seconds - start_) / seconds_, 0.0, 1.0);
    if (fraction < reported_ + 0.01) return true;
    reported_ = fraction;
    return progress_(fraction);
  }
  bool done() { return !progress_ || progress_(1.0); }

 private:
  const VideoConverter::Progress& progress_;
  const double seconds_;
  const double start_;
  double reported_ = 0;
};

double startSeconds(const AVFormatContext* input) {
  return input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / AV_TIME_BASE
                                             : 0.0;
}

av::Output openOutput(const fs::path& destination) {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", destination.c_str()) < 0 ||
      raw == nullptr) {
    return nullptr;
  }
  av::Output output(raw);
  if (avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE) < 0) return nullptr;
  return output;
}

bool writeHeader(AVFormatContext* output) {
  AVDictionary* options = nullptr;
  // The index goes in front, so the browser can start playing (and seek) before the end.
  av_dict_set(&options, "movflags", "+faststart", 0);
  const int status = avformat_write_header(output, &options);
  av_dict_free(&options);
  return status >= 0;
}

bool copyDisplayMatrix(const AVStream* from, AVStream* to) {
  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr) return true;
  std::uint8_t* copy = av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (copy == nullptr) return false;
  std::memcpy(copy, matrix, size);
  return true;
}

// Audio a browser plays inside MP4, so that it can be copied as it is.
bool copyableAudio(AVCodecID codec) {
  return codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_MP3 || codec == AV_CODEC_ID_OPUS;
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

bool writeCopied(AVFormatContext* output, AVPacket* packet, const AVStream* from,
                 const AVStream* to) {
  av_packet_rescale_ts(packet, from->time_base, to->time_base);
  packet->stream_index = to->index;
  packet->pos = -1;
  return av_interleaved_write_frame(output, packet) >= 0;
}

bool remux(const OpenedAssetFile& source, const std::string& name, const fs::path& destination,
           const VideoConverter::Progress& progress) {
  const std::unique_ptr<FfmpegInput> opened = openInput(source, name, Deadline(kNoReadLimit));
  if (!opened) return false;
  AVFormatContext* const input = opened->get();
  // AVI and raw streams may carry decoding times only; MP4 needs presentation times too.
  input->flags |= AVFMT_FLAG_GENPTS;
  const int videoIndex = findStream(input, AVMEDIA_TYPE_VIDEO);
  if (videoIndex < 0) return false;
  int audioIndex = findStream(input, AVMEDIA_TYPE_AUDIO, videoIndex);
  if (audioIndex >= 0 && !copyableAudio(input->streams[audioIndex]->codecpar->codec_id)) {
    audioIndex = -1;
  }
  av::Output output = openOutput(destination);
  if (!output) return false;
  const AVStream* videoIn = input->streams[videoIndex];
  AVStream* videoOut = addCopiedStream(output.get(), videoIn);
  if (videoOut == nullptr || !copyDisplayMatrix(videoIn, videoOut)) return false;
  const AVStream* audioIn = audioIndex >= 0 ? input->streams[audioIndex] : nullptr;
  AVStream* audioOut = audioIn != nullptr ? addCopiedStream(output.get(), audioIn) : nullptr;
  if (audioIn != nullptr && audioOut == nullptr) return false;
  if (!writeHeader(output.get())) return false;

  ProgressMeter meter(progress, secondsOf(input, videoIn), startSeconds(input));
  std::size_t videoPackets = 0;
  av::Packet packet = av::makePacket();
  if (!packet) return false;
  while (true) {
    // A read error ends the input, as it does for the ffmpeg program: a video damaged at its
    // end still plays up to there.
    if (av_read_frame(input, packet.get()) < 0) break;
    const AVStream* from = input->streams[packet->stream_index];
    const AVStream* to = packet->stream_index == videoIndex   ? videoOut
                         : packet->stream_index == audioIndex ? audioOut
                                                              : nullptr;
    if (to != nullptr) {
      if (packet->stream_index == videoIndex && packet->dts != AV_NOPTS_VALUE &&
          !meter.at(static_cast<double>(packet->dts) * av_q2d(from->time_base))) {
        return false;
      }
      if (!writeCopied(output.get(), packet.get(), from, to)) return false;
      if (to == videoOut) ++videoPackets;
    }
    av_packet_unref(packet.get());
  }
  // A file whose damage leaves no picture is no video to play.
  if (videoPackets == 0 || av_write_trailer(output.get()) < 0) return false;
  output.reset();
  return meter.done();
}

// Turns a planar picture by 90, 180 or 270 degrees clockwise into `to`, whose planes have
// the turned size already.
void turnPlane(const std::uint8_t* from, int fromStride, int width, int height, std::uint8_t* to,
               int toStride, int rotation) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = from + static_cast<std::ptrdiff_t>(y) * fromStride;
    for (int x = 0; x < width; ++x) {
      int toX = 0;
      int toY = 0;
      if (rotation == 90) {
        toX = height - 1 - y;
        toY = x;
      } else if (rotation == 270) {
        toX = y;
        toY = width - 1 - x;
      } else {
        toX = width - 1 - x;
        toY = height - 1 - y;
      }
      to[static_cast<std::ptrdiff_t>(toY) * toStride + toX] = row[x];
    }
  }
}

class Transcoder {
 public:
  Transcoder(const VideoEncoderSettings& settings, std::int64_t maxHeight)
      : settings_(settings), maxHeight_(maxHeight) {}

  bool run(const OpenedAssetFile& source, const std::string& name, const fs::path& destination,
           const VideoConverter::Progress& progress) {
    opened_ = openInput(source, name, Deadline(kNoReadLimit));
    if (!opened_) return false;
    input_ = opened_->get();
    videoIndex_ = findStream(input_, AVMEDIA_TYPE_VIDEO);
    if (videoIndex_ < 0) return false;
    audioIndex_ = findStream(input_, AVMEDIA_TYPE_AUDIO, videoIndex_);
    output_ = openOutput(destination);
    if (!output_ || !openVideo()) return false;
    if (audioIndex_ >= 0 && !openAudio()) return false;
    if (!writeHeader(output_.get())) return false;
    packet_ = av::makePacket();
    frame_ = av::makeFrame();
    if (!packet_ || !frame_) return false;

    const AVStream* videoIn = input_->streams[videoIndex_];
    ProgressMeter meter(progress, secondsOf(input_, videoIn), startSeconds(input_));
    while (true) {
      if (av_read_frame(input_, packet_.get()) < 0) break;
      bool ok = true;
      if (packet_->stream_index == videoIndex_) {
        ok = packet_->dts == AV_NOPTS_VALUE ||
             meter.at(static_cast<double>(packet_->dts) * av_q2d(videoIn->time_base));
        ok = ok && decodeVideo(packet_.get());
      } else if (packet_->stream_index == audioIndex_) {
        ok = copyAudio_ ? writeCopied(output_.get(), packet_.get(), input_->streams[audioIndex_],
                                      audioOut_)
                        : decodeAudio(packet_.get());
      }
      av_packet_unref(packet_.get());
      if (!ok) return false;
    }
    if (!decodeVideo(nullptr) || !encodeVideo(nullptr)) return false;
    if (audioDecoder_ && (!decodeAudio(nullptr) || !drainAudio(true) || !encodeAudio(nullptr))) {
      return false;
    }
    if (pictures_ == 0 || av_write_trailer(output_.get()) < 0) return false;
    output_.reset();
    return meter.done();
  }

 private:
  bool openVideo() {
    const AVStream* in = input_->streams[videoIndex_];
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    if (decoder == nullptr) return false;
    videoDecoder_.reset(avcodec_alloc_context3(decoder));
    if (!videoDecoder_ || avcodec_parameters_to_context(videoDecoder_.get(), in->codecpar) < 0) {
      return false;
    }
    videoDecoder_->thread_count = settings_.threads;
    videoDecoder_->pkt_timebase = in->time_base;
    if (avcodec_open2(videoDecoder_.get(), decoder, nullptr) < 0) return false;

    rotation_ = rotationOf(in);
    const auto [shownWidth, shownHeight] = displaySize(in->codecpar, rotation_);
    if (shownWidth <= 0 || shownHeight <= 0) return false;
    // Even sizes: 4:2:0 chroma has one sample for every two rows and columns.
    const std::int64_t height = std::max<std::int64_t>(2, std::min(shownHeight, maxHeight_) & ~1);
    const std::int64_t width = std::max<std::int64_t>(
        2, (std::llround(static_cast<double>(shownWidth) * height / shownHeight) + 1) & ~1);
    outWidth_ = static_cast<int>(width);
    outHeight_ = static_cast<int>(height);
    const bool turned = rotation_ == 90 || rotation_ == 270;
    scaledWidth_ = turned ? outHeight_ : outWidth_;
    scaledHeight_ = turned ? outWidth_ : outHeight_;

    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (encoder == nullptr) return false;
    videoEncoder_.reset(avcodec_alloc_context3(encoder));
    if (!videoEncoder_) return false;
    AVCodecContext* e = videoEncoder_.get();
    e->width = outWidth_;
    e->height = outHeight_;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->sample_aspect_ratio = AVRational{1, 1};
    // Scaling keeps the source's colours as they are coded, so the rendition says the same
    // of them; only the range becomes the video range the encoder is given.
    e->color_primaries = videoDecoder_->color_primaries;
    e->color_trc = videoDecoder_->color_trc;
    e->colorspace = videoDecoder_->colorspace;
    e->color_range = AVCOL_RANGE_MPEG;
    e->time_base = in->time_base;
    e->framerate = av_guess_frame_rate(input_, const_cast<AVStream*>(in), nullptr);
    e->thread_count = settings_.threads;
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", settings_.preset.c_str(), 0);
    av_dict_set_int(&options, "crf", settings_.crf, 0);
    const int opened = avcodec_open2(e, encoder, &options);
    av_dict_free(&options);
    if (opened < 0) return false;

    videoOut_ = avformat_new_stream(output_.get(), nullptr);
    if (videoOut_ == nullptr || avcodec_parameters_from_context(videoOut_->codecpar, e) < 0) {
      return false;
    }
    videoOut_->time_base = e->time_base;
    videoOut_->avg_frame_rate = e->framerate;
    return true;
  }

  bool openAudio() {
    const AVStream* in = input_->streams[audioIndex_];
    if (in->codecpar->codec_id == AV_CODEC_ID_AAC) {
      // Already what the rendition needs: copied, not decoded and encoded again.
      copyAudio_ = true;
      audioOut_ = addCopiedStream(output_.get(), in);
      return audioOut_ != nullptr;
    }
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    if (decoder == nullptr) {
      // Sound that cannot be decoded is left out rather than costing the picture.
      audioIndex_ = -1;
      return true;
    }
    audioDecoder_.reset(avcodec_alloc_context3(decoder));
    if (!audioDecoder_ || avcodec_parameters_to_context(audioDecoder_.get(), in->codecpar) < 0) {
      return false;
    }
    audioDecoder_->pkt_timebase = in->time_base;
    if (avcodec_open2(audioDecoder_.get(), decoder, nullptr) < 0) return false;

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (encoder == nullptr) return false;
    audioEncoder_.reset(avcodec_alloc_context3(encoder));
    if (!audioEncoder_) return false;
    AVCodecContext* e = audioEncoder_.get();
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    int rate = audioDecoder_->sample_rate > 0 ? audioDecoder_->sample_rate : 48000;
    if (encoder->supported_samplerates != nullptr) {
      bool supported = false;
      for (const int* r = encoder->supported_samplerates; *r != 0; ++r) supported |= *r == rate;
      if (!supported) rate = 48000;
    }
    e->sample_rate = rate;
    av_channel_layout_default(&e->ch_layout,
                              std::clamp(audioDecoder_->ch_layout.nb_channels, 1, 2));
    e->time_base = AVRational{1, rate};
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(e, encoder, nullptr) < 0) return false;

    SwrContext* resampler = nullptr;
    if (swr_alloc_set_opts2(&resampler, &e->ch_layout, e->sample_fmt, e->sample_rate,
                            &audioDecoder_->ch_layout, audioDecoder_->sample_fmt,
                            audioDecoder_->sample_rate, 0, nullptr) < 0) {
      return false;
    }
    resampler_.reset(resampler);
    if (swr_init(resampler_.get()) < 0) return false;
    fifo_.reset(av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, e->frame_size));
    if (!fifo_) return false;

    audioOut_ = avformat_new_stream(output_.get(), nullptr);
    if (audioOut_ == nullptr || avcodec_parameters_from_context(audioOut_->codecpar, e) < 0) {
      return false;
    }
    audioOut_->time_base = e->time_base;
    return true;
  }

  bool decodeVideo(const AVPacket* packet) {
    const int sent = avcodec_send_packet(videoDecoder_.get(), packet);
    // A damaged packet costs its frames, not the rendition.
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR_EOF) return false;
    while (true) {
      const int status = avcodec_receive_frame(videoDecoder_.get(), frame_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status == AVERROR_INVALIDDATA) continue;
      if (status < 0) return false;
      const bool ok = encodePicture(frame_.get());
      av_frame_unref(frame_.get());
      if (!ok) return false;
    }
  }

  bool encodePicture(const AVFrame* decoded) {
    std::int64_t pts = decoded->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + 1;
    // The encoder needs rising times; a repeated one is a duplicate frame.
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) return true;
    lastPts_ = pts;

    scaler_.reset(sws_getCachedContext(scaler_.release(), decoded->width, decoded->height,
                                       static_cast<AVPixelFormat>(decoded->format), scaledWidth_,
                                       scaledHeight_, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                       nullptr, nullptr));
    if (!scaler_) return false;
    if (decoded->color_range == AVCOL_RANGE_JPEG) {
      // Full-range pictures (MJPEG, many phones' HEVC) brought into the video range.
      int* inverse = nullptr;
      int* table = nullptr;
      int sourceRange = 0;
      int destinationRange = 0;
      int brightness = 0;
      int contrast = 0;
      int saturation = 0;
      if (sws_getColorspaceDetails(scaler_.get(), &inverse, &sourceRange, &table, &destinationRange,
                                   &brightness, &contrast, &saturation) >= 0 &&
          sourceRange != 1) {
        sws_setColorspaceDetails(scaler_.get(), inverse, 1, table, 0, brightness, contrast,
                                 saturation);
      }
    }
    av::Frame scaled = pictureFrame(scaledWidth_, scaledHeight_);
    if (!scaled) return false;
    sws_scale(scaler_.get(), decoded->data, decoded->linesize, 0, decoded->height, scaled->data,
              scaled->linesize);
    av::Frame picture;
    if (rotation_ == 0) {
      picture = std::move(scaled);
    } else {
      picture = pictureFrame(outWidth_, outHeight_);
      if (!picture) return false;
      for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        turnPlane(scaled->data[plane], scaled->linesize[plane], scaledWidth_ >> shift,
                  scaledHeight_ >> shift, picture->data[plane], picture->linesize[plane],
                  rotation_);
      }
    }
    picture->pts = pts;
    ++pictures_;
    return encodeVideo(picture.get());
  }

  static av::Frame pictureFrame(int width, int height) {
    av::Frame frame = av::makeFrame();
    if (!frame) return nullptr;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    return frame;
  }

  bool encodeVideo(const AVFrame* picture) {
    return encode(videoEncoder_.get(), picture, videoOut_);
  }

  bool encode(AVCodecContext* encoder, const AVFrame* frame, AVStream* stream) {
    if (avcodec_send_frame(encoder, frame) < 0) return false;
    av::Packet packet = av::makePacket();
    if (!packet) return false;
    while (true) {
      const int status = avcodec_receive_packet(encoder, packet.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) return false;
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(output_.get(), packet.get()) < 0) return false;
    }
  }

  bool decodeAudio(const AVPacket* packet) {
    const int sent = avcodec_send_packet(audioDecoder_.get(), packet);
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR_EOF) return false;
    while (true) {
      const int status = avcodec_receive_frame(audioDecoder_.get(), frame_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
      if (status == AVERROR_INVALIDDATA) continue;
      if (status < 0) return false;
      if (audioPts_ == AV_NOPTS_VALUE) {
        const std::int64_t first = frame_->best_effort_timestamp;
        audioPts_ = first == AV_NOPTS_VALUE
                        ? 0
                        : av_rescale_q(first, input_->streams[audioIndex_]->time_base,
                                       audioEncoder_->time_base);
      }
      const bool ok = resample(frame_.get());
      av_frame_unref(frame_.get());
      if (!ok || !drainAudio(false)) return false;
    }
    if (packet == nullptr) return resample(nullptr);
    return true;
  }

  // Converts `decoded` (or, given nothing, what the resampler still holds) into the FIFO.
  bool resample(const AVFrame* decoded) {
    const int inputSamples = decoded != nullptr ? decoded->nb_samples : 0;
    const int room = swr_get_out_samples(resampler_.get(), inputSamples);
    if (room < 0) return false;
    if (room == 0) return true;
    av::Frame converted = av::makeFrame();
    if (!converted) return false;
    converted->format = audioEncoder_->sample_fmt;
    converted->sample_rate = audioEncoder_->sample_rate;
    converted->nb_samples = room;
    if (av_channel_layout_copy(&converted->ch_layout, &audioEncoder_->ch_layout) < 0 ||
        av_frame_get_buffer(converted.get(), 0) < 0) {
      return false;
    }
    const int made = swr_convert(
        resampler_.get(), converted->data, room,
        decoded != nullptr ? const_cast<const std::uint8_t**>(decoded->extended_data) : nullptr,
        inputSamples);
    if (made < 0) return false;
    return made == 0 || av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted->data),
                                            made) == made;
  }

  // Encodes whole frames from the FIFO; at the end the short rest as well.
  bool drainAudio(bool last) {
    const int frameSize = audioEncoder_->frame_size > 0 ? audioEncoder_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_.get()) >= frameSize ||
           (last && av_audio_fifo_size(fifo_.get()) > 0)) {
      const int samples = std::min(frameSize, av_audio_fifo_size(fifo_.get()));
      av::Frame frame = av::makeFrame();
      if (!frame) return false;
      frame->format = audioEncoder_->sample_fmt;
      frame->sample_rate = audioEncoder_->sample_rate;
      frame->nb_samples = samples;
      if (av_channel_layout_copy(&frame->ch_layout, &audioEncoder_->ch_layout) < 0 ||
          av_frame_get_buffer(frame.get(), 0) < 0) {
        return false;
      }
      if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), samples) !=
          samples) {
        return false;
      }
      frame->pts = audioPts_;
      audioPts_ += samples;
      if (!encodeAudio(frame.get())) return false;
    }
    return true;
  }

  bool encodeAudio(const AVFrame* frame) { return encode(audioEncoder_.get(), frame, audioOut_); }

  const VideoEncoderSettings& settings_;
  const std::int64_t maxHeight_;
  std::unique_ptr<FfmpegInput> opened_;
  AVFormatContext* input_ = nullptr;
  av::Output output_;
  av::Packet packet_;
  av::Frame frame_;
  int videoIndex_ = -1;
  int audioIndex_ = -1;
  av::Codec videoDecoder_;
  av::Codec videoEncoder_;
  av::Scaler scaler_;
  AVStream* videoOut_ = nullptr;
  int rotation_ = 0;
  int outWidth_ = 0;
  int outHeight_ = 0;
  int scaledWidth_ = 0;
  int scaledHeight_ = 0;
  std::int64_t lastPts_ = AV_NOPTS_VALUE;
  std::size_t pictures_ = 0;
  bool copyAudio_ = false;
  av::Codec audioDecoder_;
  av::Codec audioEncoder_;
  av::Resampler resampler_;
  av::AudioFifo fifo_;
  AVStream* audioOut_ = nullptr;
  std::int64_t audioPts_ = AV_NOPTS_VALUE;
};

}  // namespace

namespace {

// The facts of the opened file, whose name says what its extension says.
std::optional<VideoFacts> inspectOpened(const OpenedAssetFile& file, const fs::path& named) {
  const std::unique_ptr<FfmpegInput> opened =
      openInput(file, named.string(), Deadline(kDecodeTimeLimit));
  if (!opened) return std::nullopt;
  AVFormatContext* const input = opened->get();
  const int videoIndex = findStream(input, AVMEDIA_TYPE_VIDEO);
  if (videoIndex < 0) return std::nullopt;
  const AVStream* video = input->streams[videoIndex];
  // A cover picture (an audio file's artwork) is a still image, not a video to play.
  if (video->disposition & AV_DISPOSITION_ATTACHED_PIC) return std::nullopt;
  if (video->codecpar->width <= 0 || video->codecpar->height <= 0) return std::nullopt;

  VideoFacts facts;
  facts.container = containerOf(input, named);
  facts.videoCodec = avcodec_get_name(video->codecpar->codec_id);
  const auto format = static_cast<AVPixelFormat>(video->codecpar->format);
  facts.eightBit420 = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
  const int audioIndex = findStream(input, AVMEDIA_TYPE_AUDIO, videoIndex);
  if (audioIndex >= 0) {
    facts.audioCodec = avcodec_get_name(input->streams[audioIndex]->codecpar->codec_id);
  }
  facts.rotation = rotationOf(video);
  const auto [width, height] = displaySize(video->codecpar, facts.rotation);
  facts.displayWidth = width;
  facts.displayHeight = height;
  facts.duration = secondsOf(input, video);
  return facts;
}

bool convertOpened(const OpenedAssetFile& source, const std::string& name,
                   const ConversionRequest& request, const fs::path& destination,
                   const VideoConverter::Progress& progress, const VideoEncoderSettings& settings) {
  // The caller names a fresh file; one that is there already is never overwritten or removed.
  std::error_code error;
  if (fs::exists(destination, error) || error) return false;
  bool converted = false;
  if (request.kind == ConversionKind::kRemux) {
    converted = remux(source, name, destination, progress);
  } else {
    Transcoder transcoder(settings, std::max<std::int64_t>(request.maxHeight, 2));
    converted = transcoder.run(source, name, destination, progress);
  }
  if (converted && syncFile(destination)) return true;
  removeQuietly(destination);
  return false;
}

}  // namespace

std::optional<VideoFacts> inspectVideoFile(const fs::path& file) {
  const AssetFileOutcome opened = openAssetFile(file, std::nullopt);
  if (!opened.file) return std::nullopt;
  return inspectOpened(*opened.file, file);
}

bool convertVideoFile(const fs::path& source, const ConversionRequest& request,
                      const fs::path& destination, const VideoConverter::Progress& progress,
                      const VideoEncoderSettings& settings) {
  const AssetFileOutcome opened = openAssetFile(source, std::nullopt);
  return opened.file &&
         convertOpened(*opened.file, source.string(), request, destination, progress, settings);
}

FfmpegVideoConverter::FfmpegVideoConverter(AssetLocator locator, VideoEncoderSettings settings)
    : locator_(std::move(locator)), settings_(std::move(settings)) {
  static std::once_flag once;
  // Encoder statistics and complaints about damaged packets would bury the program's own
  // messages; a conversion's outcome is its answer.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

std::optional<VideoFacts> FfmpegVideoConverter::inspect(const AssetResource& resource) {
  const std::optional<LocatedAsset> located = locator_(resource.assetLocalIdentifier);
  if (!located) return std::nullopt;
  const AssetFileOutcome opened = openLocatedAsset(*located);
  if (!opened.file) return std::nullopt;
  return inspectOpened(*opened.file, located->path);
}

bool FfmpegVideoConverter::convert(const AssetResource& resource, const ConversionRequest& request,
                                   const fs::path& destination, const Progress& progress) {
  const std::optional<LocatedAsset> located = locator_(resource.assetLocalIdentifier);
  if (!located) return false;
  const AssetFileOutcome opened = openLocatedAsset(*located);
  return opened.file && convertOpened(*opened.file, located->path.string(), request, destination,
                                      progress, settings_);
}

}  // namespace dd::platform::linux_desktop
