// Run-time choice of the decoder's kernels.
#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
const KrelJpegDecodeKernels kScalar = {"scalar", JIdctIsSlowNonSimd, YccRgbConvertNonSimd, H2V1FancyRowNonSimd,
                                       H2V2FancyRowNonSimd};
const KrelJpegDecodeKernels kAvx2 = {"avx2", JIdctIsSlowAvx2, YccRgbConvertAvx2, H2V1FancyRowAvx2, H2V2FancyRowAvx2};
}  // namespace

const KrelJpegDecodeKernels* KrelJpegDecodeKernelsScalar() { return &kScalar; }
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsAvx2() { return KrelCpuHasAvx2() ? &kAvx2 : nullptr; }
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsBest() {
  static const KrelJpegDecodeKernels* const best = KrelCpuHasAvx2() ? &kAvx2 : &kScalar;
  return best;
}
