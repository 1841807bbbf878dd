// Per-block and per-row steps of the JPEG decoder: the accurate integer inverse DCT, the
// YCbCr to RGB conversion and the fancy up-sampling filters (with their rounding as a
// parameter). Each step has a scalar routine and an AVX2 twin that gives the same bytes for every
// input; the decoder runs the KrelJpegDecodeKernels table chosen once per process (see
// cpu_features.h).
#ifndef QRX_IMAGEKERNELS_SIMD_JPEG_DECODE_KERNELS_H
#define QRX_IMAGEKERNELS_SIMD_JPEG_DECODE_KERNELS_H

#include <cstdint>

#include "imagekernels/krel_upsample_rounding.h"

// Scalar colour tables of the JFIF conversion in 16-bit fixed point, and the sample
// range-limit table (index -256..511 valid around `rangeLimit`).
struct KrelYccRgbTables {
  int32_t crRTab[256];
  int32_t cbBTab[256];
  int32_t crGTab[256];
  int32_t cbGTab[256];
  const uint8_t* rangeLimit;
};

// Inverse DCT of one 8x8 block of coefficients (natural order) with its dequantization
// multipliers into eight output rows at column `outputCol`. The arithmetic is the IJG
// accurate integer method carried out in 32-bit two's-complement lanes (wrapping), which is
// the IJG result for every block a stream of 8-bit samples can carry. `rangeLimit` is the
// IJG post-IDCT range-limit table (sample range-limit plus 128); the vector twin does not
// need it.
using KrelIdctFn = void (*)(const int16_t* dctTable, const int16_t* coefBlock, uint8_t* const* outputRows,
                            uint32_t outputCol, const uint8_t* rangeLimit);
void KrelIdctIslow_scalar(const int16_t* dctTable, const int16_t* coefBlock, uint8_t* const* outputRows,
                          uint32_t outputCol, const uint8_t* rangeLimit);
void KrelIdctIslow_avx2(const int16_t* dctTable, const int16_t* coefBlock, uint8_t* const* outputRows,
                        uint32_t outputCol, const uint8_t* rangeLimit);
// The one sample value of every pixel of a block whose AC coefficients are all zero: exactly what
// either transform above gives for it (same wrapping, same rounding), without the transform.
uint8_t KrelIdctIslowDcOnly(int16_t dc, int16_t dcMultiplier, const uint8_t* rangeLimit);

// One row of YCbCr samples to `width` packed R G B pixels; writes exactly 3 * width bytes.
using KrelYccRgbFn = void (*)(const KrelYccRgbTables* tables, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                              uint8_t* rgb, uint32_t width);
void KrelYccRgbConvert_scalar(const KrelYccRgbTables* tables, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                              uint8_t* rgb, uint32_t width);
void KrelYccRgbConvert_avx2(const KrelYccRgbTables* tables, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                            uint8_t* rgb, uint32_t width);

// The fancy up-sampling filters' rounding constants, indexed by KrelUpsampleRounding: the bias
// added before the shift to even and odd outputs of the 2x1 filter (>> 2) and the 2x2 filter
// (>> 4). This format's own (FORMAT) and libjpeg's jdsample.c (IJG).
struct KrelUpsampleBias {
  int16_t h2v1Even;
  int16_t h2v1Odd;
  int16_t h2v2Even;
  int16_t h2v2Odd;
};
inline constexpr KrelUpsampleBias kKrelUpsampleBias[] = {
    {4, 5, 11, 10},  // FORMAT
    {1, 2, 8, 7},    // IJG
};
inline const KrelUpsampleBias& KrelUpsampleBiasOf(KrelUpsampleRounding rounding) {
  return kKrelUpsampleBias[static_cast<uint8_t>(rounding) & 1];
}

// Horizontal 2x fancy up-sampling of one row of `width` >= 3 samples into 2 * width samples:
// 3/4 of the nearer plus 1/4 of the further neighbour, plus the rounding's bias for even or odd
// outputs, >> 2, results above 255 stored as 255 (only FORMAT's bias reaches them). The vector
// twin may read up to 32 bytes past the input row and write up to 64 bytes past the 2 * width
// outputs.
using KrelH2V1RowFn = void (*)(const uint8_t* in, uint32_t width, KrelUpsampleRounding rounding, uint8_t* out);
void KrelH2V1FancyRow_scalar(const uint8_t* in, uint32_t width, KrelUpsampleRounding rounding, uint8_t* out);
void KrelH2V1FancyRow_avx2(const uint8_t* in, uint32_t width, KrelUpsampleRounding rounding, uint8_t* out);

// One output row of 2x2 fancy up-sampling from the nearer input row and the further one
// (the row above for the upper output row, below for the lower): c = 3 * near + far, then
// 3/4 and 1/4 horizontally plus the rounding's bias for even or odd outputs, >> 4. `width` >= 2
// input samples give 2 * width outputs; same slack as the 2x1 filter.
using KrelH2V2RowFn = void (*)(const uint8_t* nearRow, const uint8_t* farRow, uint32_t width,
                               KrelUpsampleRounding rounding, uint8_t* out);
void KrelH2V2FancyRow_scalar(const uint8_t* nearRow, const uint8_t* farRow, uint32_t width,
                             KrelUpsampleRounding rounding, uint8_t* out);
void KrelH2V2FancyRow_avx2(const uint8_t* nearRow, const uint8_t* farRow, uint32_t width, KrelUpsampleRounding rounding,
                           uint8_t* out);

// Bytes of slack that rows handed to the kernels must carry past their used width.
constexpr uint32_t kKrelRowSlack = 64;

struct KrelJpegDecodeKernels {
  const char* name;
  KrelIdctFn idct;
  KrelYccRgbFn yccRgb;
  KrelH2V1RowFn h2v1Fancy;
  KrelH2V2RowFn h2v2Fancy;
};

const KrelJpegDecodeKernels* KrelJpegDecodeKernelsScalar();
// Null when the processor lacks AVX2.
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsAvx2();
// The table of this process: the fastest that KrelCpuForKernels() allows, chosen at the first call.
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsChosen();

#endif  // QRX_IMAGEKERNELS_SIMD_JPEG_DECODE_KERNELS_H
