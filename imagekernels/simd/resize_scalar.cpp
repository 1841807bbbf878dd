// Scalar row passes of the bilinear resizer; the vector twins must give the same bytes.
#include "imagekernels/simd/resize_kernels.h"

void KrelResizeHoriRow_scalar(const uint8_t* src, int32_t /*srcBytes*/, int32_t* acc, int32_t dstBytes,
                              const int32_t* xOfs, const int16_t* alpha, int32_t xMax, int32_t channel) {
  int32_t x = 0;
  for (; x < xMax && x < dstBytes; ++x) {
    const int32_t o = xOfs[x];
    acc[x] = alpha[2 * x] * src[o] + alpha[2 * x + 1] * src[o + channel];
  }
  for (; x < dstBytes; ++x) {
    // A single sample takes the full weight of 2048, which keeps it on the scale of the two-tap
    // sums for the vertical pass.
    acc[x] = src[xOfs[x]] * 2048;
  }
}

void KrelResizeVertRow_scalar(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
                              int32_t dstBytes) {
  const int32_t b0 = beta[0];
  const int32_t b1 = beta[1];
  for (int32_t x = 0; x < dstBytes; ++x) {
    // Shift each product before adding, as the vector high-half multiplies do; one shift of the
    // sum could change bytes. With both accumulators 204800 (sample 100) and both weights 1024,
    // each term is 12800 * 1024 >> 16 = 200, and 402 >> 2 gives 100.
    int32_t v = (((b0 * (acc0[x] >> 4)) >> 16) + ((b1 * (acc1[x] >> 4)) >> 16) + 2) >> 2;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    out[x] = static_cast<uint8_t>(v);
  }
}

void KrelResizeHalveRow_scalar(const uint8_t* upper, const uint8_t* lower, int32_t /*srcBytes*/, uint8_t* out,
                               int32_t pixels, int32_t channel) {
  for (int32_t i = 0; i < pixels; ++i) {
    const uint8_t* u = upper + 2 * i * channel;
    const uint8_t* l = lower + 2 * i * channel;
    for (int32_t c = 0; c < channel; ++c) {
      // Adding 2 rounds halves up: 10, 10, 11 and 11 sum to 42, and 44 >> 2 gives 11.
      out[i * channel + c] = static_cast<uint8_t>((u[c] + u[c + channel] + l[c] + l[c + channel] + 2) >> 2);
    }
  }
}
