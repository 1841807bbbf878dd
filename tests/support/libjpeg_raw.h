// The reference decoder's component planes before up-sampling and colour conversion
// (libjpeg raw_data_out with the accurate integer DCT), and small tools for rewriting the
// marker segments of a JPEG stream in tests.
#ifndef QRX_TESTS_SUPPORT_LIBJPEG_RAW_H
#define QRX_TESTS_SUPPORT_LIBJPEG_RAW_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One decoded component at its own sampling: width x height samples, rows top to bottom.
struct RawPlane {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hSamp = 1;
  uint32_t vSamp = 1;
  std::vector<uint8_t> samples;
  uint8_t At(uint32_t x, uint32_t y) const { return samples[static_cast<size_t>(y) * width + x]; }
};

struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  RawPlane planes[3];  // Y, Cb, Cr in frame order
};

// Decodes the three component planes with libjpeg; false when libjpeg reports an error.
bool RefDecodeRaw(const std::vector<uint8_t>& jpeg, RawImage* out);

// A stream cut into its segments: everything before the SOS data as (marker, payload)
// pairs, then the entropy-coded data with the EOI and anything after it as raw bytes.
struct JpegSegment {
  uint8_t marker = 0;
  std::vector<uint8_t> payload;  // without the two length bytes (none for SOI)
};
struct JpegParts {
  std::vector<JpegSegment> segments;  // SOI first, SOS last
  std::vector<uint8_t> tail;          // entropy-coded data, EOI and trailing bytes
};

// Splits a well-formed stream; the segment lengths are taken from the stream.
JpegParts SplitJpeg(const std::vector<uint8_t>& jpeg);
// Joins segments again, writing each length as payload size + 2.
std::vector<uint8_t> JoinJpeg(const JpegParts& parts);
// Index of the first segment with this marker, or -1.
int FindSegment(const JpegParts& parts, uint8_t marker, int from = 0);

#endif  // QRX_TESTS_SUPPORT_LIBJPEG_RAW_H
