// The resizer's kernel tables and the choice of one per process.
#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/resize_kernels.h"

namespace {
const KrelResizeKernels kScalar = {"scalar", KrelResizeHoriRow_scalar, KrelResizeVertRow_scalar,
                                   KrelResizeHalveRow_scalar};
// This table has no SSE2 halving pass, so the scalar one fills the slot and no entry is null.
const KrelResizeKernels kSse2 = {"sse2", KrelResizeHoriRow_sse2, KrelResizeVertRow_sse2, KrelResizeHalveRow_scalar};
const KrelResizeKernels kAvx2 = {"avx2", KrelResizeHoriRow_avx2, KrelResizeVertRow_avx2, KrelResizeHalveRow_avx2};

const KrelResizeKernels* Choose() {
  const KrelCpuFeatures& cpu = KrelCpuForKernels();
  if (cpu.avx2) return &kAvx2;
  return cpu.sse2 ? &kSse2 : &kScalar;
}
}  // namespace

const KrelResizeKernels* KrelResizeKernelsScalar() { return &kScalar; }
const KrelResizeKernels* KrelResizeKernelsSse2() { return &kSse2; }
// Null without AVX2, unlike the other getters. Choose asks KrelCpuForKernels instead, so this
// table can be available without being the chosen one.
const KrelResizeKernels* KrelResizeKernelsAvx2() { return KrelCpuDetected().avx2 ? &kAvx2 : nullptr; }
const KrelResizeKernels* KrelResizeKernelsChosen() {
  // The static local runs Choose once, even when several threads make the first call together.
  static const KrelResizeKernels* const chosen = Choose();
  return chosen;
}
