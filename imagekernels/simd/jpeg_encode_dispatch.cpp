// The encoder's kernel tables and the choice of one per process.
#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/jpeg_encode_kernels.h"

namespace {
// The conversion here takes its products from a table, hence true: the caller has to fill that
// table before the first row is converted.
constexpr KrelJpegEncodeKernels kScalar = {
    "scalar",
    KrelRgbYccConvertRow_scalar,
    true,
    KrelH2V1DownSampleRow_scalar,
    KrelH2V2DownSampleRow_scalar,
    KrelFdctQuantize_scalar,
    KrelHuffEncodeBlock_scalar,
};
// Only the block coder stays scalar in this table.
constexpr KrelJpegEncodeKernels kAvx2 = {
    "avx2",
    KrelRgbYccConvertRow_avx2,
    false,
    KrelH2V1DownSampleRow_avx2,
    KrelH2V2DownSampleRow_avx2,
    KrelFdctQuantize_avx2,
    KrelHuffEncodeBlock_scalar,
};
// The AVX2 table with the block coder built for BMI2 and LZCNT.
constexpr KrelJpegEncodeKernels WithBlockCoder(KrelJpegEncodeKernels kernels, const char* name,
                                               KrelHuffEncodeBlockFn coder) {
  kernels.name = name;
  kernels.huffEncodeBlock = coder;
  return kernels;
}
constexpr KrelJpegEncodeKernels kAvx2Bmi2 = WithBlockCoder(kAvx2, "avx2, bmi2", KrelHuffEncodeBlock_bmi2);

// Null means that no vector table fits: KrelJpegEncodeKernelsAvx2 passes it on,
// KrelJpegEncodeKernelsChosen replaces it with kScalar. BMI2 and LZCNT count only on top of AVX2.
const KrelJpegEncodeKernels* ForFeatures(const KrelCpuFeatures& cpu) {
  if (!cpu.avx2) return nullptr;
  return cpu.bmi2Lzcnt ? &kAvx2Bmi2 : &kAvx2;
}
}  // namespace

const KrelJpegEncodeKernels* KrelJpegEncodeKernelsScalar() { return &kScalar; }
const KrelJpegEncodeKernels* KrelJpegEncodeKernelsAvx2() { return ForFeatures(KrelCpuDetected()); }
const KrelJpegEncodeKernels* KrelJpegEncodeKernelsChosen() {
  // A function-local static is initialized once, even with several threads calling, so later calls
  // return the same pointer without asking for the features again.
  static const KrelJpegEncodeKernels* const chosen =
      ForFeatures(KrelCpuForKernels()) != nullptr ? ForFeatures(KrelCpuForKernels()) : &kScalar;
  return chosen;
}
