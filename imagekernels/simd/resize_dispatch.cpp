// Run-time choice of the resizer's row passes.
#include "imagekernels/simd/resize_kernels.h"

namespace {
const KrelResizeKernels kScalar = {"scalar", KrelResizeHoriRowC, KrelResizeVertRowC};
const KrelResizeKernels kSse2 = {"sse2", KrelResizeHoriRowSse2, KrelResizeVertRowSse2};
const KrelResizeKernels kAvx2 = {"avx2", KrelResizeHoriRowAvx2, KrelResizeVertRowAvx2};
}  // namespace

const KrelResizeKernels* KrelResizeKernelsScalar() { return &kScalar; }
const KrelResizeKernels* KrelResizeKernelsSse2() { return &kSse2; }
const KrelResizeKernels* KrelResizeKernelsAvx2() { return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr; }

const KrelResizeKernels* KrelResizeKernelsBest() {
  static const KrelResizeKernels* const best = KrelResizeKernelsAvx2() != nullptr ? &kAvx2 : &kSse2;
  return best;
}
