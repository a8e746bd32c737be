extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <utility>

#include "dispatch/process_stop.h"
#include "platform/linux/media/ffmpeg_conversion.h"

namespace dd::platform::linux_desktop::conversion {
namespace {

namespace fs = std::filesystem;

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

// Decodes one input and encodes it again in a single pass. run() opens both ends, feeds packets
// through the decoders, and flushes each stage in order at the end. Pictures go from decodeVideo()
// through encodePicture() to encode(); sound goes through resample() into the FIFO and leaves it
// in drainAudio(), unless it is copied as it is. The timestamps, counters and codecs are never
// reset, so an object serves one run() only.
class Transcoder {
 public:
  Transcoder(const ConversionRequest& request, const VideoEncoderSettings& settings)
      : settings_(settings),
        maxHeight_(std::max<std::int64_t>(request.maxHeight, 2)),
        growing_(!request.growing.empty()),
        output_(request) {}

  // Any false return may leave a partly written destination behind; removing it is up to the
  // caller.
  bool run(const MediaReader& source, const fs::path& destination,
           const VideoConverter::Progress& progress) {
    opened_ = openInput(source);
    if (!opened_) return false;
    input_ = opened_->get();
    videoIndex_ = findStream(input_, AVMEDIA_TYPE_VIDEO);
    if (videoIndex_ < 0) return false;
    audioIndex_ = findStream(input_, AVMEDIA_TYPE_AUDIO, videoIndex_);
    // The output is opened first because openVideo() and openAudio() add their streams to it and
    // read its format flags. All streams must exist before the header is written, as the header
    // describes them.
    if (!output_.open(destination) || !openVideo(source)) return false;
    // openAudio() may set audioIndex_ back to -1 and still succeed; the loop below then matches no
    // packet to it and the rendition is silent.
    if (audioIndex_ >= 0 && !openAudio()) return false;
    if (!output_.writeHeader()) return false;
    packet_ = av::makePacket();
    frame_ = av::makeFrame();
    if (!packet_ || !frame_) return false;

    const AVStream* videoIn = input_->streams[videoIndex_];
    ProgressMeter meter(progress, secondsOf(input_, videoIn), startSeconds(input_));
    // Checked per packet: the progress is reported only every 1%, which for a long clip is
    // seconds of encoding. The stop also ends the reads, as the end of the input would, and
    // what was encoded by then is no whole rendition.
    const std::stop_token stop = dispatch::processStopToken();
    while (true) {
      if (stop.stop_requested()) return false;
      if (av_read_frame(input_, packet_.get()) < 0) break;
      bool ok = true;
      if (packet_->stream_index == videoIndex_) {
        // Progress follows the decoding time, which rises from packet to packet where presentation
        // times jump about with reordered pictures. A false answer from the meter ends the
        // conversion just as a failure does. A packet without a decoding time is decoded but not
        // reported.
        ok = packet_->dts == AV_NOPTS_VALUE ||
             meter.at(static_cast<double>(packet_->dts) * av_q2d(videoIn->time_base));
        ok = ok && decodeVideo(packet_.get());
      } else if (packet_->stream_index == audioIndex_) {
        // Copied packets bypass the codecs, so audioDecoder_ stays null in that case and the flush
        // after the loop skips the sound.
        ok = copyAudio_
                 ? writeCopied(output_, packet_.get(), input_->streams[audioIndex_], audioOut_)
                 : decodeAudio(packet_.get());
      }
      av_packet_unref(packet_.get());
      if (!ok) return false;
    }
    // Flushing the encoder's look-ahead is more encoding; not worth it for a file to remove.
    if (stop.stop_requested()) return false;
    // A null packet makes the decoder give up the pictures it still holds, and those must reach
    // the encoder before a null frame tells it that no more will come. The other way round the
    // last pictures would be refused.
    if (!decodeVideo(nullptr) || !encodeVideo(nullptr)) return false;
    // The same order for sound, with two more stages: the decoder and resampler empty into the
    // FIFO, the FIFO's short rest is encoded, and only then is the encoder flushed.
    if (audioDecoder_ && (!decodeAudio(nullptr) || !drainAudio(true) || !encodeAudio(nullptr))) {
      return false;
    }
    // The flush can take a while, so the stop is asked for once more before the file is finished.
    // A run in which no picture reached the encoder counts as a failure, even if it had sound.
    if (stop.stop_requested() || pictures_ == 0 || !output_.finish()) return false;
    return meter.done();
  }

 private:
  // Needs input_, videoIndex_ and an opened output_. It sets the sizes and the rotation that
  // encodePicture() relies on for every picture.
  bool openVideo(const MediaReader& source) {
    const AVStream* in = input_->streams[videoIndex_];
    base::Result<av::Codec> decoder = source.openDecoder(in, settings_.threads);
    if (!decoder.ok()) return false;
    videoDecoder_ = std::move(decoder).value();

    rotation_ = rotationOf(in);
    const auto [shownWidth, shownHeight] = displaySize(in->codecpar, rotation_);
    if (shownWidth <= 0 || shownHeight <= 0) return false;
    // Even sizes: 4:2:0 chroma has one sample for every two rows and columns.
    const std::int64_t height = std::max<std::int64_t>(2, std::min(shownHeight, maxHeight_) & ~1);
    const std::int64_t width = std::max<std::int64_t>(
        2, (std::llround(static_cast<double>(shownWidth) * height / shownHeight) + 1) & ~1);
    outWidth_ = static_cast<int>(width);
    outHeight_ = static_cast<int>(height);
    // Scaling comes before turning, so for a quarter turn the scaler's target has its sides
    // swapped. An output of 406 by 720 is scaled as 720 by 406 and then turned.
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
    // The encoder counts in the input stream's own time base, which lets encodePicture() hand over
    // decoded timestamps without converting them.
    e->time_base = in->time_base;
    e->framerate = av_guess_frame_rate(input_, const_cast<AVStream*>(in), nullptr);
    e->thread_count = settings_.threads;
    if (growing_) {
      // A key frame every fragment's length, so that each fragment of the growing copy can
      // be cut where its pictures need none before them.
      const double rate = e->framerate.num > 0 && e->framerate.den > 0 ? av_q2d(e->framerate) : 30;
      e->gop_size = std::max(1, static_cast<int>(std::lround(rate * kGrowingFragmentSeconds)));
    }
    // Formats such as MP4 keep the codec's parameter sets in the file header rather than in the
    // stream. The flag has to be set before the encoder is opened, because opening is what
    // produces them.
    if (output_.get()->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", settings_.preset.c_str(), 0);
    av_dict_set_int(&options, "crf", settings_.crf, 0);
    const int opened = avcodec_open2(e, encoder, &options);
    // Opening leaves the options it did not use in the dictionary, so it is freed whether or not
    // opening worked.
    av_dict_free(&options);
    if (opened < 0) return false;

    videoOut_ = avformat_new_stream(output_.get(), nullptr);
    // Copied only after the encoder is open, when its parameter sets are there to be copied too.
    if (videoOut_ == nullptr || avcodec_parameters_from_context(videoOut_->codecpar, e) < 0) {
      return false;
    }
    // Only a wish: the muxer may choose another time base when the header is written, which is why
    // encode() rescales each packet.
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
    // Tells the decoder the unit of the packets' timestamps; decodeAudio() converts the first
    // frame's time from the same unit.
    audioDecoder_->pkt_timebase = in->time_base;
    if (avcodec_open2(audioDecoder_.get(), decoder, nullptr) < 0) return false;

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (encoder == nullptr) return false;
    audioEncoder_.reset(avcodec_alloc_context3(encoder));
    if (!audioEncoder_) return false;
    AVCodecContext* e = audioEncoder_.get();
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    int rate = audioDecoder_->sample_rate > 0 ? audioDecoder_->sample_rate : 48000;
    // The list ends with a zero, and a null list states no restriction. A source rate the encoder
    // lists is kept, which spares a rate conversion; any other becomes 48000.
    if (encoder->supported_samplerates != nullptr) {
      bool supported = false;
      for (const int* r = encoder->supported_samplerates; *r != 0; ++r) supported |= *r == rate;
      if (!supported) rate = 48000;
    }
    e->sample_rate = rate;
    // Mono stays mono and everything wider is mixed down to stereo, so 6 channels become 2. A
    // count of 0 is raised to 1.
    av_channel_layout_default(&e->ch_layout,
                              std::clamp(audioDecoder_->ch_layout.nb_channels, 1, 2));
    // One tick is one sample, so drainAudio() can advance the time by simply adding sample counts.
    e->time_base = AVRational{1, rate};
    if (output_.get()->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(e, encoder, nullptr) < 0) return false;

    SwrContext* resampler = nullptr;
    if (swr_alloc_set_opts2(&resampler, &e->ch_layout, e->sample_fmt, e->sample_rate,
                            &audioDecoder_->ch_layout, audioDecoder_->sample_fmt,
                            audioDecoder_->sample_rate, 0, nullptr) < 0) {
      return false;
    }
    // Handed to its owner before swr_init(), so that a failure there still frees it.
    resampler_.reset(resampler);
    if (swr_init(resampler_.get()) < 0) return false;
    // The FIFO evens out frame sizes: MP3, for one, decodes to 1152 samples a frame where AAC
    // takes 1024. The size given here is only a start, as the FIFO grows when more is written.
    fifo_.reset(av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, e->frame_size));
    if (!fifo_) return false;

    audioOut_ = avformat_new_stream(output_.get(), nullptr);
    if (audioOut_ == nullptr || avcodec_parameters_from_context(audioOut_->codecpar, e) < 0) {
      return false;
    }
    audioOut_->time_base = e->time_base;
    return true;
  }

  // Sends one packet, or null to start the flush, and takes out every picture that is ready.
  // Emptying the decoder each time is what leaves it able to accept the next packet.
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
      // frame_ is shared with decodeAudio(), so it is emptied here before anything else can use
      // it, also when encoding failed.
      av_frame_unref(frame_.get());
      if (!ok) return false;
    }
  }

  bool encodePicture(const AVFrame* decoded) {
    std::int64_t pts = decoded->best_effort_timestamp;
    // A picture without a time is placed one tick after the last one, or at 0 if it is the first.
    // After 3000 it gets 3001, and a following picture that is itself marked 3001 is dropped below
    // without failing the run.
    if (pts == AV_NOPTS_VALUE) pts = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + 1;
    // The encoder needs rising times; a repeated one is a duplicate frame.
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) return true;
    lastPts_ = pts;

    // The call takes over the old scaler and returns the same one while the sizes and format
    // match, or frees it and makes another. Releasing it first avoids freeing it twice, and a
    // source that changes size midway keeps the same output size.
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
      // The current settings are read so that only the ranges change and the rest is passed back
      // as it was. With them full-range white at 255 comes out as 235 and black at 0 as 16. A
      // scaler that already takes its input as full range is left alone.
      if (sws_getColorspaceDetails(scaler_.get(), &inverse, &sourceRange, &table, &destinationRange,
                                   &brightness, &contrast, &saturation) >= 0 &&
          sourceRange != 1) {
        sws_setColorspaceDetails(scaler_.get(), inverse, 1, table, 0, brightness, contrast,
                                 saturation);
      }
    }
    // Each picture gets buffers of its own, because the encoder holds references to queued
    // pictures while it looks ahead; reusing one buffer would overwrite them.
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
        // The two chroma planes are half as wide and high. A scaled picture of 720 by 406 has
        // chroma of 360 by 203, which divides evenly because both sides were made even.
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

  // Serves both encoders: sends one frame, or null to flush, and writes every packet that is
  // ready. Needing more input and having reached the end are both success. Since each call empties
  // the encoder, the next frame finds room.
  bool encode(AVCodecContext* encoder, const AVFrame* frame, AVStream* stream) {
    if (avcodec_send_frame(encoder, frame) < 0) return false;
    av::Packet packet = av::makePacket();
    if (!packet) return false;
    while (true) {
      const int status = avcodec_receive_packet(encoder, packet.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) return false;
      // The last picture of a fragment or of the file lasts one frame, not none.
      if (packet->duration <= 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO &&
          encoder->framerate.num > 0 && encoder->framerate.den > 0) {
        // At 30 pictures a second and a time base of 1/90000 this is 3000 ticks.
        packet->duration = av_rescale_q(1, av_inv_q(encoder->framerate), encoder->time_base);
      }
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (!output_.write(packet.get())) return false;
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
      // Only the first frame's time is taken, to keep the sound's offset from the picture; from
      // there drainAudio() counts samples. A first time of 900 in milliseconds becomes 43200 at
      // 48000 Hz.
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
    // The resampler may hold back samples when it changes the rate, so at the end they go into the
    // FIFO for the final drainAudio(true).
    if (packet == nullptr) return resample(nullptr);
    return true;
  }

  // Converts `decoded` (or, given nothing, what the resampler still holds) into the FIFO.
  bool resample(const AVFrame* decoded) {
    const int inputSamples = decoded != nullptr ? decoded->nb_samples : 0;
    // An upper bound that includes samples held from earlier calls. The frame is made that large,
    // but only the `made` samples actually produced go on to the FIFO.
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
      // The frame gets the time of its first sample, then the clock moves on by its length: 0,
      // 1024, 2048 for a sound that starts at 0.
      frame->pts = audioPts_;
      audioPts_ += samples;
      if (!encodeAudio(frame.get())) return false;
    }
    return true;
  }

  bool encodeAudio(const AVFrame* frame) { return encode(audioEncoder_.get(), frame, audioOut_); }

  // A reference, so the settings must outlive this object; transcode() keeps them for the length
  // of its call.
  const VideoEncoderSettings& settings_;
  const std::int64_t maxHeight_;
  const bool growing_;
  // Owns the input context, which input_ merely points into.
  std::unique_ptr<FfmpegInput> opened_;
  AVFormatContext* input_ = nullptr;
  RenditionOutput output_;
  av::Packet packet_;
  av::Frame frame_;
  int videoIndex_ = -1;
  int audioIndex_ = -1;
  av::Codec videoDecoder_;
  av::Codec videoEncoder_;
  av::Scaler scaler_;
  // Belongs to the output's context, as audioOut_ does, and is not freed here.
  AVStream* videoOut_ = nullptr;
  int rotation_ = 0;
  int outWidth_ = 0;
  int outHeight_ = 0;
  int scaledWidth_ = 0;
  int scaledHeight_ = 0;
  // Time of the last picture accepted, in the input video stream's time base; no value until there
  // is one.
  std::int64_t lastPts_ = AV_NOPTS_VALUE;
  std::size_t pictures_ = 0;
  bool copyAudio_ = false;
  av::Codec audioDecoder_;
  av::Codec audioEncoder_;
  av::Resampler resampler_;
  av::AudioFifo fifo_;
  AVStream* audioOut_ = nullptr;
  // Time of the next sample to leave the FIFO, in samples of the encoder's rate; no value until
  // the first frame is decoded.
  std::int64_t audioPts_ = AV_NOPTS_VALUE;
};

}  // namespace

// Works on the calling thread and returns when the output is finished or given up; the codecs and
// contexts are released with the local object.
bool transcode(const MediaReader& source, const fs::path& destination,
               const ConversionRequest& request, const VideoConverter::Progress& progress,
               const VideoEncoderSettings& settings) {
  Transcoder transcoder(request, settings);
  return transcoder.run(source, destination, progress);
}

}  // namespace dd::platform::linux_desktop::conversion
