// The reference codec: the system libjpeg (libjpeg-turbo) with the accurate integer DCT.
#ifndef QRX_TESTS_SUPPORT_LIBJPEG_REF_H
#define QRX_TESTS_SUPPORT_LIBJPEG_REF_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/synthetic_image.h"

// Baseline YCbCr JPEG: jpeg_set_defaults, jpeg_set_quality(quality, TRUE), JDCT_ISLOW.
// factor: 1 = 4:4:4 (1x1), 3 = 4:2:2 (2x1), 7 = 4:2:0 (2x2) luminance sampling.
std::vector<uint8_t> RefEncode(const RgbImage& img, int quality, int factor, bool optimize = false);

// Decodes to RGB with JDCT_ISLOW and fancy up-sampling off/on as libjpeg defaults (on).
// Returns false (and leaves *out empty) when libjpeg reports an error.
bool RefDecode(const uint8_t* data, size_t length, RgbImage* out);
inline bool RefDecode(const std::vector<uint8_t>& jpeg, RgbImage* out) { return RefDecode(jpeg.data(), jpeg.size(), out); }

// As RefDecode, for a stream whose three components are R, G and B as they stand (a TIFF tile
// of photometric RGB, as Aperio's): libjpeg is told so and applies no colour transform,
// whatever the stream's markers say.
bool RefDecodeRgbCoded(const std::vector<uint8_t>& jpeg, RgbImage* out);

#endif  // QRX_TESTS_SUPPORT_LIBJPEG_REF_H
