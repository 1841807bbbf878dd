/*
 * Averages neighbouring chroma samples, in pairs or in 2x2 squares, with an alternating bias that
 * starts afresh at every call.
 */
#include "imagekernels/simd/jpeg_downsample.h"

void KrelH2V1DownSampleRow_scalar(const uint8_t* in, uint32_t outCols, uint8_t* out) {
  uint32_t bias = 0;
  for (uint32_t k = 0; k < outCols; ++k, in += 2) {
    // The largest sum, 255 + 255 + 1, still shifts to 255.
    out[k] = static_cast<uint8_t>((in[0] + in[1] + bias) >> 1);
    bias ^= 1;
  }
}

void KrelH2V2DownSampleRow_scalar(const uint8_t* top, const uint8_t* bottom, uint32_t outCols, uint8_t* out) {
  uint32_t bias = 1;
  for (uint32_t k = 0; k < outCols; ++k, top += 2, bottom += 2) {
    out[k] = static_cast<uint8_t>((top[0] + top[1] + bottom[0] + bottom[1] + bias) >> 2);
    bias ^= 3;  // 1, 2, 1, 2, ...
  }
}
