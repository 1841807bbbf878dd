// Chroma down-sampling of the encoder, one output row at a time. The input rows must already be
// widened to twice the output width (the caller repeats the last sample). The bias alternates
// along the row so that rounding does not drift in one direction:
//   2x1: out[k] = (in[2k] + in[2k+1] + (0, 1, 0, 1, ...)) >> 1
//   2x2: out[k] = (top[2k] + top[2k+1] + bottom[2k] + bottom[2k+1] + (1, 2, 1, 2, ...)) >> 2
#ifndef QRX_IMAGEKERNELS_SIMD_JPEG_DOWNSAMPLE_H
#define QRX_IMAGEKERNELS_SIMD_JPEG_DOWNSAMPLE_H

#include <cstdint>

using KrelH2V1DownSampleFn = void (*)(const uint8_t* in, uint32_t outCols, uint8_t* out);
void KrelH2V1DownSampleRow_scalar(const uint8_t* in, uint32_t outCols, uint8_t* out);
void KrelH2V1DownSampleRow_avx2(const uint8_t* in, uint32_t outCols, uint8_t* out);

using KrelH2V2DownSampleFn = void (*)(const uint8_t* top, const uint8_t* bottom, uint32_t outCols, uint8_t* out);
void KrelH2V2DownSampleRow_scalar(const uint8_t* top, const uint8_t* bottom, uint32_t outCols, uint8_t* out);
void KrelH2V2DownSampleRow_avx2(const uint8_t* top, const uint8_t* bottom, uint32_t outCols, uint8_t* out);

#endif  // QRX_IMAGEKERNELS_SIMD_JPEG_DOWNSAMPLE_H
