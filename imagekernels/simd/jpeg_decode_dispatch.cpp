// The decoder's kernel tables and the choice of one per process.
#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
// Entries are matched to the struct's fields by position.
const KrelJpegDecodeKernels kScalar = {"scalar", KrelIdctIslow_scalar, KrelYccRgbConvert_scalar,
                                       KrelH2V1FancyRow_scalar, KrelH2V2FancyRow_scalar};
const KrelJpegDecodeKernels kAvx2 = {"avx2", KrelIdctIslow_avx2, KrelYccRgbConvert_avx2, KrelH2V1FancyRow_avx2,
                                     KrelH2V2FancyRow_avx2};
}  // namespace

const KrelJpegDecodeKernels* KrelJpegDecodeKernelsScalar() { return &kScalar; }
// Depends on the processor alone, so the table can be had even when QRX_SIMD=scalar keeps the
// chosen one scalar.
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsAvx2() { return KrelCpuDetected().avx2 ? &kAvx2 : nullptr; }
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsChosen() {
  // Initialised once, even under concurrent first calls; later changes to the environment have no
  // effect.
  static const KrelJpegDecodeKernels* const chosen = KrelCpuForKernels().avx2 ? &kAvx2 : &kScalar;
  return chosen;
}
