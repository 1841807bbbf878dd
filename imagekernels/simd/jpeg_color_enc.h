// RGB to YCbCr conversion of one row for the encoder (JFIF equations in the IJG fixed point
// with 16 fractional bits):
//   Y  = ( 19595 R + 38470 G +  7471 B + 32768) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + (128 << 16) + 32767) >> 16
//   Cr = ( 32768 R - 27439 G -  5329 B + (128 << 16) + 32767) >> 16
// The scalar form sums three entries of a table of products; the vector form computes the same
// integers directly.
#ifndef QRX_IMAGEKERNELS_SIMD_JPEG_COLOR_ENC_H
#define QRX_IMAGEKERNELS_SIMD_JPEG_COLOR_ENC_H

#include <cstdint>

// Eight lists of 256 products: R->Y, G->Y, B->Y, R->Cb, G->Cb, B->Cb (= R->Cr), G->Cr, B->Cr.
constexpr uint32_t kKrelRgbYccTableEntries = 8 * 256;

// Fills a table of kKrelRgbYccTableEntries values.
void KrelRgbYccBuildTable(int64_t* table);

// Converts `width` packed RGB pixels into three rows of `width` samples. `table` is one filled by
// KrelRgbYccBuildTable; the vector form does not read it.
using KrelRgbYccRowFn = void (*)(const int64_t* table, const uint8_t* rgb, uint32_t width, uint8_t* y, uint8_t* cb,
                                 uint8_t* cr);
void KrelRgbYccConvertRow_scalar(const int64_t* table, const uint8_t* rgb, uint32_t width, uint8_t* y, uint8_t* cb,
                                 uint8_t* cr);
void KrelRgbYccConvertRow_avx2(const int64_t* table, const uint8_t* rgb, uint32_t width, uint8_t* y, uint8_t* cb,
                               uint8_t* cr);

#endif  // QRX_IMAGEKERNELS_SIMD_JPEG_COLOR_ENC_H
