// The one way into the media of a library file. Camera rolls hold damaged and hostile files
// beside the photos, and each way of reading them used to repeat the same guards, or forget
// one: a 35-byte GIF claiming 65535x65535 pixels made the similarity analysis allocate 12 GB
// while the image manager refused it. A MediaReader is the file opened as the catalog knows
// it, together with the deadline every read of it keeps to; what it hands out are decoded
// pictures, opened containers and decoders that stay within the pixel budget and stop at the
// deadline (decode_limits.h), never a name to open the file by. Only this file's
// implementation (media_reader.cc, media_reader_raw.cc) and ffmpeg_input.cc call the
// libraries' loaders (tools/check_media_reader keeps it so).
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/analysis.h"
#include "platform/linux/files/asset_file.h"
#include "platform/linux/files/located_asset.h"
#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/ffmpeg_input.h"
#include "platform/linux/media/vips_image_ptr.h"

namespace dd::platform::linux_desktop {

// What a still's header tells, read without decoding a pixel.
struct StillHeader {
  int width = 0;  // as stored, before any orientation
  int height = 0;
  std::string loader;              // libvips' name for the loader, "jpegload"
  std::optional<int> orientation;  // libvips' orientation tag, when the file has one
  bool swapsSides = false;         // whether that orientation shows it turned a quarter
  std::string exif;                // the EXIF block, empty when there is none
  int displayedWidth() const { return swapsSides ? height : width; }
  int displayedHeight() const { return swapsSides ? width : height; }
};

// How libvips is to load a still.
struct StillLoad {
  // Read top to bottom once (no random access: a rotation then needs the pixels in memory).
  bool sequential = true;
  // A file cut short fails, rather than rendering with a grey lower part.
  bool failOnTruncated = true;
};

// What a camera RAW's header tells, read by LibRaw without unpacking a pixel.
struct RawHeader {
  int width = 0;  // the developed picture, as stored (the sensor's margins cut off)
  int height = 0;
  int orientation = 1;  // as EXIF numbers it (1..8), from LibRaw's flip
  // The camera's clock when it took the picture, "YYYY:MM:DD HH:MM:SS"; nothing when the file
  // does not say.
  std::optional<std::string> captured;
  bool swapsSides() const { return orientation >= 5; }
  int displayedWidth() const { return swapsSides() ? height : width; }
  int displayedHeight() const { return swapsSides() ? width : height; }
};

// A JPEG decoded to grey by libjpeg at a fraction of its size, as stored (no orientation).
struct JpegGrey {
  GreyImage grey;
  std::string exif;  // the APP1 EXIF block, empty when there is none
};

// What a JPEG's frame header and markers tell libjpeg, before a pixel is decoded.
struct JpegFrame {
  int width = 0;  // as stored, before any orientation
  int height = 0;
  bool grey = false;           // one grey channel (else YCbCr, decoded as RGB)
  bool colourProfile = false;  // an ICC profile is embedded (APP2), which libjpeg ignores
  double xres = 72 / 25.4;     // pixels per millimetre, from the JFIF header as libvips reads it
  double yres = 72 / 25.4;
  std::string exif;  // the first APP1 EXIF block, empty when there is none
};

// Rows of a JPEG as MediaReader::decodeJpeg hands them out, 8-bit, top to bottom, as stored.
class JpegRows {
 public:
  // At most this many rows are asked for between two calls of decoded.
  static constexpr int kBatch = 16;

  virtual ~JpegRows() = default;
  // The scale to decode `frame` at, 1/`denominator` (1, 2, 4 or 8, by libjpeg's scaled IDCT),
  // or 0 to leave the file to libvips undecoded. Asked once the frame is within the pixel
  // budget, before libjpeg allocates for it.
  virtual int denominatorFor(const JpegFrame& frame) = 0;
  // The decoded size and samples a pixel (1 grey, 3 RGB), once, before the first row; false
  // leaves the file to libvips. The size may be twice that of the scale asked for, where
  // libjpeg's 1/8 would not write every pixel.
  virtual bool begin(int width, int height, int bands) = 0;
  // Where row `y` is to go (width * bands bytes); kept until the next call of decoded.
  virtual std::uint8_t* row(int y) = 0;
  // The rows before `rows` hold their pixels.
  virtual void decoded(int rows) = 0;
};

// How MediaReader::decodeJpeg reads a JPEG.
struct JpegDecoding {
  // Luma alone, whatever the file stores: no chroma upsampling and no colour conversion.
  bool grey = false;
  // A file cut short fails ("cut short"), and one whose data libjpeg finds damaged is left to
  // libvips, rather than decoding with a grey lower part. Without it both decode as libjpeg
  // makes good what is missing.
  bool whole = false;
};

class MediaReader {
 public:
  // The file `located` names, as the catalog knows it (openLocatedAsset: no link, the same
  // device, inode, size and modification time); the library is asked to read it again when it
  // is not. Every read through the reader stops once `deadline` passes. On failure, why not.
  // Any thread; the reader is then used by one thread at a time.
  static base::Result<MediaReader> open(const LocatedAsset& located, Deadline deadline);
  // Whatever regular file is at `path`, reached without a link: for the indexer, whose reading
  // is what the catalog comes to know, and for tools handed a file. As open otherwise.
  static base::Result<MediaReader> openFile(const std::filesystem::path& path, Deadline deadline);

  MediaReader(MediaReader&&) noexcept = default;
  MediaReader& operator=(MediaReader&&) noexcept = default;
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;
  ~MediaReader();

  // The name the file goes by, for messages (and, to FFmpeg, for its extension).
  const std::string& name() const { return name_; }
  const FileFacts& facts() const { return facts_; }
  const Deadline& deadline() const { return deadline_; }
  // The open descriptor, for readers of the bytes themselves (copies, digests, a sniff of the
  // first bytes): read-only, blocking reads, owned by the reader. Not for decoders.
  int descriptor() const { return fd_.get(); }

  // --- Stills, through libvips.

  // The loader libvips would choose from the first bytes; empty when none would. Reads no
  // header.
  std::string sniffedLoader() const;
  // The header alone (read once, then remembered), whatever size it claims: the indexer
  // records the size of a file it will not render. On failure libvips' reason.
  base::Result<StillHeader> header() const;
  // The header, refused when the first page (the one shown) is past the pixel budget
  // ("cannot decode NAME: WxH is past the pixel budget") or the deadline has passed.
  base::Result<StillHeader> checkedHeader() const;
  // A JPEG decoded at 1/`shrink` (1, 2, 4 or 8) by libjpeg's scaled IDCT, as a pipeline that
  // decodes when computed (decodeToMemory). Fails as checkedHeader does, for a file that is no
  // JPEG, and when libvips cannot start the load.
  base::Result<VipsImagePtr> loadJpeg(int shrink, const StillLoad& how) const;
  // The still shrunk into `width` x `height` (never enlarged), upright, with each format's own
  // shrink-on-load, as a pipeline that decodes when computed. Fails as checkedHeader does.
  base::Result<VipsImagePtr> thumbnail(int width, int height, const StillLoad& how) const;
  // A JPEG (YCbCr or grey) as grey by libjpeg alone, on the calling thread, at 1/`shrinkFor`(the
  // stored long side). Nothing, without an error, for files libjpeg does not turn into grey
  // (no JPEG, CMYK): libvips takes those. An error for a header past the pixel budget (checked
  // before libjpeg allocates its buffers) or once the deadline passes (checked between
  // batches of rows).
  base::Result<std::optional<JpegGrey>> jpegGrey(const std::function<int(int)>& shrinkFor) const;
  // A JPEG (YCbCr or grey) by libjpeg alone, on the calling thread, from the reader's
  // descriptor, into `rows`. True once decoded; false, without an error, for what is left to
  // libvips: no JPEG, another colour space (CMYK, YCCK, RGB), what `rows` declines, and data
  // libjpeg stops at. An error for a frame past the pixel budget (checked before libjpeg
  // allocates its buffers), once the deadline passes (checked as the data is read and between
  // batches of rows, so a progressive file's scans are stopped too), and, with `how.whole`,
  // for a file cut short.
  base::Result<bool> decodeJpeg(JpegRows& rows, const JpegDecoding& how) const;

  // --- Camera RAW, through LibRaw (media_reader_raw.cc).

  // Whether the file's name is one of a camera RAW format (isRawImageType): LibRaw reads it,
  // where libvips would read at most a small thumbnail of it as a TIFF. Any thread.
  bool isRaw() const;
  // The RAW's header (read once, then remembered), whatever size it claims, from the reader's
  // descriptor. On failure LibRaw's reason. On the reader's thread.
  base::Result<RawHeader> rawHeader() const;
  // The RAW shrunk into `width` x `height` as displayed (never enlarged), upright as its
  // orientation says, over pixels in memory, 8-bit sRGB. From the preview the camera embedded
  // when there is one as large as the box (or 1024 pixels on its long side), a JPEG decoded
  // with the checks and the shrink-on-load of loadJpeg; else from the sensor data developed at
  // half size. Fails for a file LibRaw does not read, a preview or sensor past the pixel
  // budget (checked before either is unpacked), a file cut short or damaged, and once the
  // deadline passes (the development stops there). On the reader's thread.
  base::Result<VipsImagePtr> rawThumbnail(int width, int height) const;

  // --- Videos and sound, through FFmpeg.

  // The container, read through the reader's descriptor (never by name), every read and the
  // stream probing stopped once the deadline passes; with `probeStreams`, the streams
  // probed (avformat_find_stream_info). On failure FFmpeg's reason, or "took too long".
  base::Result<std::unique_ptr<FfmpegInput>> openContainer(bool probeStreams) const;
  // A decoder for `stream` of an opened container, with `threads` threads (0: FFmpeg
  // chooses), refused when the stream's coded size is past the pixel budget and made to
  // refuse any later frame past it.
  base::Result<av::Codec> openDecoder(const AVStream* stream, int threads) const;

 private:
  MediaReader(OpenedAssetFile file, std::string name, Deadline deadline);

  // "cannot decode NAME".
  std::string what() const { return "cannot decode " + name_; }
  // libvips' name for the open file: that very file, even when its path now names another
  // one or nothing, known to libvips as a file (a file cut short is an error rather than the
  // end of a stream). libvips' operation cache stays off (vips_runtime.cc), so a number used
  // again for another file is never answered from it.
  std::string vipsName() const;

  base::unique_fd fd_;
  FileFacts facts_;
  std::string name_;
  Deadline deadline_;
  // The bytes of the file that are the resource; all of them unless it is a clip inside a
  // still (LocatedAsset::offset and length).
  ContainerRange range_;
  mutable std::optional<base::Result<StillHeader>> header_;
  mutable std::optional<base::Result<RawHeader>> rawHeader_;
};

// Computes `image` (a pipeline that reads a file) into memory, stopping it once `deadline`
// passes (PipelineWatchdog): "WHAT: took too long". On the calling thread.
base::Result<VipsImagePtr> decodeToMemory(VipsImage* image, const std::string& what,
                                          const Deadline& deadline);

}  // namespace dd::platform::linux_desktop
