// The encoder's kernel tables and the choice of one per process.
#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/jpeg_encode_kernels.h"

namespace {
const KrelJpegEncodeKernels kScalar = {
    "scalar",
    KrelRgbYccConvertRow_scalar,
    KrelH2V1DownSampleRow_scalar,
    KrelH2V2DownSampleRow_scalar,
    KrelFdctQuantize_scalar,
    KrelHuffEncodeBlock_scalar,
};
const KrelJpegEncodeKernels kAvx2 = {
    "avx2",
    KrelRgbYccConvertRow_avx2,
    KrelH2V1DownSampleRow_avx2,
    KrelH2V2DownSampleRow_avx2,
    KrelFdctQuantize_avx2,
    KrelHuffEncodeBlock_scalar,
};
const KrelJpegEncodeKernels kAvx2Bmi2 = {
    "avx2, bmi2",          KrelRgbYccConvertRow_avx2, KrelH2V1DownSampleRow_avx2, KrelH2V2DownSampleRow_avx2,
    KrelFdctQuantize_avx2, KrelHuffEncodeBlock_bmi2,
};

const KrelJpegEncodeKernels* ForFeatures(const KrelCpuFeatures& cpu) {
  if (!cpu.avx2) return nullptr;
  return cpu.bmi2Lzcnt ? &kAvx2Bmi2 : &kAvx2;
}
}  // namespace

const KrelJpegEncodeKernels* KrelJpegEncodeKernelsScalar() { return &kScalar; }
const KrelJpegEncodeKernels* KrelJpegEncodeKernelsAvx2() { return ForFeatures(KrelCpuDetected()); }
const KrelJpegEncodeKernels* KrelJpegEncodeKernelsChosen() {
  static const KrelJpegEncodeKernels* const chosen =
      ForFeatures(KrelCpuForKernels()) != nullptr ? ForFeatures(KrelCpuForKernels()) : &kScalar;
  return chosen;
}
