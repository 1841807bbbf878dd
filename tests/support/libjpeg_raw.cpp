/*
 * Gives tests access to JPEG data below the level of finished pixels. One part runs libjpeg in raw
 * mode and copies each component into a tightly packed plane. The other cuts a stream into marker
 * segments that a test can search, change and join again. The decoder reports failure by its
 * return value, while the splitter throws on a malformed stream.
 */
#include "support/libjpeg_raw.h"

#include <csetjmp>
#include <cstdio>
#include <stdexcept>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {
// The manager must stay the first member: libjpeg hands back a pointer to it, which the handler
// casts to the whole struct.
struct RawErrorJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so control jumps back to the setjmp in
// RefDecodeRaw.
void OnRawError(j_common_ptr cinfo) { longjmp(reinterpret_cast<RawErrorJump*>(cinfo->err)->jump, 1); }
// Drops warnings, so a stream that only causes warnings still decodes and returns true.
void SilentRaw(j_common_ptr, int) {}
}  // namespace

bool RefDecodeRaw(const std::vector<uint8_t>& jpeg, RawImage* out) {
  jpeg_decompress_struct cinfo{};
  RawErrorJump err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnRawError;
  err.pub.emit_message = SilentRaw;
  // Declared before setjmp: a jump back must not skip their construction.
  std::vector<std::vector<uint8_t>> padded(3);  // planes padded to whole blocks
  std::vector<JSAMPROW> rows[3];                // v_samp * 8 row pointers per call
  uint32_t stride[3] = {};
  // Zero on the first pass; an error in a later libjpeg call lands here again with 1. By then the
  // output may already have its width and height, but its planes are filled only after all rows
  // are read.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.num_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Raw output has to be chosen before jpeg_start_decompress, which sets up the decoding stages.
  cinfo.raw_data_out = TRUE;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.image_width;
  out->height = cinfo.image_height;
  const int maxV = cinfo.max_v_samp_factor;
  // Rounds up to whole MCU rows: height 200 with a vertical factor of 2 gives (200 + 15) / 16 =
  // 13.
  const uint32_t iMcuRows = (cinfo.image_height + 8 * maxV - 1) / (8 * maxV);
  for (int c = 0; c < 3; c++) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    // Whole blocks make this wider than the plane: 44 samples take 6 blocks, a stride of 48, and
    // the copy below drops the last 4.
    stride[c] = comp.width_in_blocks * 8;
    padded[c].assign(static_cast<size_t>(stride[c]) * iMcuRows * comp.v_samp_factor * 8, 0);
  }
  for (uint32_t r = 0; r < iMcuRows; r++) {
    JSAMPARRAY arrays[3];
    for (int c = 0; c < 3; c++) {
      // One call delivers one MCU row, which for 4:2:0 is 16 luminance lines but 8 of each
      // chrominance plane.
      const int n = cinfo.comp_info[c].v_samp_factor * 8;
      rows[c].resize(n);
      for (int i = 0; i < n; i++) {
        rows[c][i] = padded[c].data() + (static_cast<size_t>(r) * n + i) * stride[c];
      }
      arrays[c] = rows[c].data();
    }
    jpeg_read_raw_data(&cinfo, arrays, maxV * 8);
  }
  // Done before jpeg_finish_decompress, which releases the memory that comp_info lives in.
  for (int c = 0; c < 3; c++) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    RawPlane& plane = out->planes[c];
    plane.width = comp.downsampled_width;
    plane.height = comp.downsampled_height;
    plane.hSamp = comp.h_samp_factor;
    plane.vSamp = comp.v_samp_factor;
    plane.samples.resize(static_cast<size_t>(plane.width) * plane.height);
    for (uint32_t y = 0; y < plane.height; y++) {
      for (uint32_t x = 0; x < plane.width; x++) {
        plane.samples[static_cast<size_t>(y) * plane.width + x] = padded[c][static_cast<size_t>(y) * stride[c] + x];
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

JpegParts SplitJpeg(const std::vector<uint8_t>& jpeg) {
  JpegParts parts;
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    throw std::runtime_error("not a JPEG stream");
  }
  parts.segments.push_back({0xD8, {}});
  size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) {
      throw std::runtime_error("segment does not start with 0xFF");
    }
    const uint8_t marker = jpeg[pos + 1];
    const size_t len = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
    // The length counts its own two bytes: 00 10 means 16, so 14 payload bytes. A value under 2
    // would put the payload's end before its start.
    if (len < 2 || pos + 2 + len > jpeg.size()) {
      throw std::runtime_error("segment length out of range");
    }
    parts.segments.push_back({marker, std::vector<uint8_t>(jpeg.begin() + pos + 4, jpeg.begin() + pos + 2 + len)});
    pos += 2 + len;
    // Entropy-coded data has no length field, so segment parsing has to stop here.
    if (marker == 0xDA) {
      parts.tail.assign(jpeg.begin() + pos, jpeg.end());
      return parts;
    }
  }
  throw std::runtime_error("no SOS segment");
}

// Parts that were not changed since SplitJpeg give back the same bytes.
std::vector<uint8_t> JoinJpeg(const JpegParts& parts) {
  std::vector<uint8_t> out;
  for (const JpegSegment& seg : parts.segments) {
    out.push_back(0xFF);
    out.push_back(seg.marker);
    if (seg.marker == 0xD8 || seg.marker == 0xD9) {
      continue;
    }
    // Has to fit in 16 bits, so a payload may hold at most 65533 bytes.
    const size_t len = seg.payload.size() + 2;
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len & 0xFF));
    out.insert(out.end(), seg.payload.begin(), seg.payload.end());
  }
  out.insert(out.end(), parts.tail.begin(), parts.tail.end());
  return out;
}

// To find the next match, pass the previous index + 1; a start past the end gives -1.
int FindSegment(const JpegParts& parts, uint8_t marker, int from) {
  for (size_t i = static_cast<size_t>(from); i < parts.segments.size(); i++) {
    if (parts.segments[i].marker == marker) {
      return static_cast<int>(i);
    }
  }
  return -1;
}
