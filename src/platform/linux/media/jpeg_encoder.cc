#include "platform/linux/media/jpeg_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// After <cstdio>: jpeglib.h uses FILE without including it.
#include <jpeglib.h>

namespace dd::platform::linux_desktop {
namespace {

// One encode. libjpeg reports fatal errors by calling error_exit, which must not return: it
// jumps back into run(), past libjpeg's frames only; the destructor releases libjpeg's memory
// and the output buffer whichever way run() left.
class JpegEncode {
 public:
  JpegEncode() = default;
  JpegEncode(const JpegEncode&) = delete;
  JpegEncode& operator=(const JpegEncode&) = delete;
  // Safe on a struct libjpeg never created: its memory manager is still null.
  ~JpegEncode() {
    jpeg_destroy_compress(&info_);
    std::free(buffer_);
  }

  bool run(VipsImage* image, int quality);
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(buffer_), length_); }

 private:
  [[noreturn]] static void errorExit(j_common_ptr info) {
    std::longjmp(static_cast<JpegEncode*>(info->client_data)->jump_, 1);
  }

  jpeg_compress_struct info_{};
  jpeg_error_mgr errors_{};
  std::jmp_buf jump_{};
  // libjpeg's memory destination (re)allocates it with malloc; ours to free.
  unsigned char* buffer_ = nullptr;
  unsigned long length_ = 0;
};

bool JpegEncode::run(VipsImage* image, int quality) {
  info_.err = jpeg_std_error(&errors_);
  errors_.error_exit = errorExit;
  errors_.output_message = [](j_common_ptr) {};
  info_.client_data = this;
  if (setjmp(jump_) != 0) return false;
  jpeg_create_compress(&info_);
  jpeg_mem_dest(&info_, &buffer_, &length_);
  const int bands = vips_image_get_bands(image);
  info_.image_width = static_cast<JDIMENSION>(vips_image_get_width(image));
  info_.image_height = static_cast<JDIMENSION>(vips_image_get_height(image));
  info_.input_components = bands;
  info_.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info_);
  jpeg_set_quality(&info_, quality, TRUE);
  // libvips' automatic subsampling: every chroma sample kept from quality 90 up.
  if (quality >= 90) {
    for (int i = 0; i < info_.num_components; ++i) {
      info_.comp_info[i].h_samp_factor = 1;
      info_.comp_info[i].v_samp_factor = 1;
    }
  }
  // What "strip" leaves out, the JFIF marker included.
  info_.write_JFIF_header = FALSE;
  jpeg_start_compress(&info_, TRUE);
  while (info_.next_scanline < info_.image_height) {
    JSAMPROW row = VIPS_IMAGE_ADDR(image, 0, static_cast<int>(info_.next_scanline));
    jpeg_write_scanlines(&info_, &row, 1);
  }
  jpeg_finish_compress(&info_);
  return true;
}

}  // namespace

std::optional<std::string> encodeJpeg(VipsImage* image, int quality) {
  const int bands = vips_image_get_bands(image);
  const VipsInterpretation interpretation = vips_image_get_interpretation(image);
  const bool plain = vips_image_get_format(image) == VIPS_FORMAT_UCHAR &&
                     vips_image_get_coding(image) == VIPS_CODING_NONE &&
                     ((bands == 3 && interpretation == VIPS_INTERPRETATION_sRGB) ||
                      (bands == 1 && interpretation == VIPS_INTERPRETATION_B_W));
  if (!plain || image->data == nullptr || quality < 1 || quality > 100) return std::nullopt;
  JpegEncode encode;
  if (!encode.run(image, quality)) return std::nullopt;
  return encode.bytes();
}

}  // namespace dd::platform::linux_desktop
