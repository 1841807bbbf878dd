// Run-time choice of the decoder's kernels.
#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
const KrelJpegDecodeKernels kScalar = {"scalar", JIdctIsSlowNonSimd, YccRgbConvertNonSimd, H2V1FancyRowNonSimd,
                                       H2V2FancyRowNonSimd};
}  // namespace

const KrelJpegDecodeKernels* KrelJpegDecodeKernelsScalar() { return &kScalar; }
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsAvx2() { return nullptr; }
const KrelJpegDecodeKernels* KrelJpegDecodeKernelsBest() { return &kScalar; }
