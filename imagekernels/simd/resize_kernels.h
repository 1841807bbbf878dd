// Row passes of the bilinear resizer: scalar reference routines and their vector twins, which
// give the same bytes. The resizer runs the KrelResizeKernels table chosen once per process (see
// cpu_features.h).
#ifndef QRX_IMAGEKERNELS_SIMD_RESIZE_KERNELS_H
#define QRX_IMAGEKERNELS_SIMD_RESIZE_KERNELS_H

#include <cstdint>

// Horizontal pass over one source row of `srcBytes` bytes into `dstBytes` accumulators:
//   x <  xMax: acc[x] = alpha[2x] * src[xOfs[x]] + alpha[2x+1] * src[xOfs[x] + channel]
//   x >= xMax: acc[x] = src[xOfs[x]] * 2048
// Every xOfs[x] (and xOfs[x] + channel below xMax) lies inside the row.
using KrelResizeHoriRowFn = void (*)(const uint8_t* src, int32_t srcBytes, int32_t* acc, int32_t dstBytes,
                                     const int32_t* xOfs, const int16_t* alpha, int32_t xMax, int32_t channel);

// Vertical pass of two accumulator rows into `dstBytes` output bytes:
//   out[x] = clamp0_255((((beta[0] * (acc0[x] >> 4)) >> 16) + ((beta[1] * (acc1[x] >> 4)) >> 16) + 2) >> 2)
// Accumulators hold sums of two samples weighted by 2048 in all, so acc >> 4 fits 16 bits.
using KrelResizeVertRowFn = void (*)(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
                                     int32_t dstBytes);

// Factor 2 across and down, output pixels 0 .. pixels-1 (those whose right neighbour lies in the
// row), `channel` bytes each:
//   out[i * channel + c] = (upper[a] + upper[a + channel] + lower[a] + lower[a + channel] + 2) >> 2,
//   a = 2 * i * channel + c
// which is what the two passes give there (every weight is one half). Each source row holds at
// least `srcBytes` readable bytes; nothing past out[pixels * channel - 1] is written.
using KrelResizeHalveRowFn = void (*)(const uint8_t* upper, const uint8_t* lower, int32_t srcBytes, uint8_t* out,
                                      int32_t pixels, int32_t channel);

struct KrelResizeKernels {
  const char* name;
  KrelResizeHoriRowFn hori;
  KrelResizeVertRowFn vert;
  KrelResizeHalveRowFn halve;
};

void KrelResizeHoriRow_scalar(const uint8_t* src, int32_t srcBytes, int32_t* acc, int32_t dstBytes, const int32_t* xOfs,
                              const int16_t* alpha, int32_t xMax, int32_t channel);
void KrelResizeVertRow_scalar(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
                              int32_t dstBytes);
void KrelResizeHalveRow_scalar(const uint8_t* upper, const uint8_t* lower, int32_t srcBytes, uint8_t* out,
                               int32_t pixels, int32_t channel);

// Three-channel rows: a leading stretch four accumulators at a time, the rest in C.
void KrelResizeHoriRow_sse2(const uint8_t* src, int32_t srcBytes, int32_t* acc, int32_t dstBytes, const int32_t* xOfs,
                            const int16_t* alpha, int32_t xMax, int32_t channel);
// Factor 2: four output pixels per step from 24 source bytes; other stretches as the SSE2 pass.
void KrelResizeHoriRow_avx2(const uint8_t* src, int32_t srcBytes, int32_t* acc, int32_t dstBytes, const int32_t* xOfs,
                            const int16_t* alpha, int32_t xMax, int32_t channel);
// 16 and then 8 output bytes at a time.
void KrelResizeVertRow_sse2(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
                            int32_t dstBytes);
// 32 and then 16 output bytes at a time.
void KrelResizeVertRow_avx2(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
                            int32_t dstBytes);
// Three channels: eight output pixels per step from 48 bytes of each row; the rest as the scalar pass.
void KrelResizeHalveRow_avx2(const uint8_t* upper, const uint8_t* lower, int32_t srcBytes, uint8_t* out, int32_t pixels,
                             int32_t channel);

// The tables: scalar, SSE2 (every x86-64 processor), AVX2 (null when the processor lacks it).
const KrelResizeKernels* KrelResizeKernelsScalar();
const KrelResizeKernels* KrelResizeKernelsSse2();
const KrelResizeKernels* KrelResizeKernelsAvx2();
// The table of this process: the fastest that KrelCpuForKernels() allows (SSE2 at least, scalar
// under QRX_SIMD=scalar), chosen at the first call.
const KrelResizeKernels* KrelResizeKernelsChosen();

#endif  // QRX_IMAGEKERNELS_SIMD_RESIZE_KERNELS_H
