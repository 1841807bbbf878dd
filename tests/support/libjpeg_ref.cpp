/*
 * Wraps libjpeg as a one-call encoder and decoder working on whole images in memory. Both
 * directions replace libjpeg's default error exit, which would end the process, with a jump back
 * into the calling function. A failed encode returns an empty vector and a failed decode returns
 * false. The two public decoders share one routine and differ only in the colour space they impose
 * on the stream.
 */
#include "support/libjpeg_ref.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {
// The cast in OnError relies on the manager being the first member.
struct ErrorJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorJump*>(cinfo->err);
  longjmp(err->jump, 1);
}

void Silent(j_common_ptr, int) {}
}  // namespace

std::vector<uint8_t> RefEncode(const RgbImage& img, int quality, int factor, bool optimize) {
  jpeg_compress_struct cinfo{};
  ErrorJump err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(out);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already, and resets the sampling factors and DCT method, so the
  // choices below must follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.optimize_coding = optimize ? TRUE : FALSE;
  // Any factor other than 1 or 7 ends up as 2x1 sampling.
  cinfo.comp_info[0].h_samp_factor = (factor == 1) ? 1 : 2;
  cinfo.comp_info[0].v_samp_factor = (factor == 7) ? 2 : 1;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.Row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The size is final only after jpeg_finish_compress. The buffer was allocated by jpeg_mem_dest,
  // so it is copied here and then released with free.
  std::vector<uint8_t> result(out, out + outSize);
  free(out);
  return result;
}

namespace {
// libjpeg's decode to RGB; `coded` overrides the colour space the stream's markers imply.
bool Decode(const uint8_t* data, size_t length, J_COLOR_SPACE coded, RgbImage* out) {
  jpeg_decompress_struct cinfo{};
  ErrorJump err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = Silent;
  out->width = out->height = 0;
  out->pixels.clear();
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    out->pixels.clear();
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(length));
  jpeg_read_header(&cinfo, TRUE);
  // jpeg_read_header sets this field from the markers and jpeg_start_decompress picks the colour
  // converter from it, so an override works only between the two. JCS_RGB in and out means no
  // conversion.
  if (coded != JCS_UNKNOWN) cinfo.jpeg_color_space = coded;
  cinfo.out_color_space = JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->pixels.resize(static_cast<size_t>(out->width) * out->height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->Row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

bool RefDecode(const uint8_t* data, size_t length, RgbImage* out) { return Decode(data, length, JCS_UNKNOWN, out); }

bool RefDecodeRgbCoded(const std::vector<uint8_t>& jpeg, RgbImage* out) {
  return Decode(jpeg.data(), jpeg.size(), JCS_RGB, out);
}
