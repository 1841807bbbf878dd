// The kernel tables each stage runs: chosen from the processor's features, and all scalar when
// the process started with QRX_SIMD=scalar (the test script's scalar phase runs this file too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/crc32c_kernels.h"
#include "imagekernels/simd/jpeg_decode_kernels.h"
#include "imagekernels/simd/jpeg_encode_kernels.h"
#include "imagekernels/simd/resize_kernels.h"

namespace {
bool ScalarForced() {
  const char* value = std::getenv("QRX_SIMD");
  return value != nullptr && std::strcmp(value, "scalar") == 0;
}

TEST(KrelKernelDispatch, EveryStageRunsTheTableTheSwitchAndTheProcessorAllow) {
  if (ScalarForced()) {
    EXPECT_EQ(KrelJpegDecodeKernelsChosen(), KrelJpegDecodeKernelsScalar());
    EXPECT_EQ(KrelJpegEncodeKernelsChosen(), KrelJpegEncodeKernelsScalar());
    EXPECT_EQ(KrelResizeKernelsChosen(), KrelResizeKernelsScalar());
    EXPECT_EQ(KrelCrc32cKernelsChosen(), KrelCrc32cKernelsScalar());
    const KrelCpuFeatures& allowed = KrelCpuForKernels();
    EXPECT_FALSE(allowed.sse2 || allowed.sse42 || allowed.avx2 || allowed.bmi2Lzcnt);
    return;
  }
  const KrelCpuFeatures& cpu = KrelCpuDetected();
  EXPECT_EQ(KrelJpegDecodeKernelsChosen(), cpu.avx2 ? KrelJpegDecodeKernelsAvx2() : KrelJpegDecodeKernelsScalar());
  EXPECT_EQ(KrelJpegEncodeKernelsChosen(), cpu.avx2 ? KrelJpegEncodeKernelsAvx2() : KrelJpegEncodeKernelsScalar());
  EXPECT_EQ(KrelResizeKernelsChosen(), cpu.avx2 ? KrelResizeKernelsAvx2() : KrelResizeKernelsSse2());
  EXPECT_EQ(KrelCrc32cKernelsChosen(), cpu.sse42 ? KrelCrc32cKernelsSse42() : KrelCrc32cKernelsScalar());
}

// The tables a test selects explicitly follow the processor only, so that the comparisons of the
// vector kernels with their scalar twins still run under QRX_SIMD=scalar.
TEST(KrelKernelDispatch, ExplicitTablesFollowTheProcessorOnly) {
  const KrelCpuFeatures& cpu = KrelCpuDetected();
  EXPECT_EQ(KrelJpegDecodeKernelsAvx2() != nullptr, cpu.avx2);
  EXPECT_EQ(KrelJpegEncodeKernelsAvx2() != nullptr, cpu.avx2);
  EXPECT_EQ(KrelResizeKernelsAvx2() != nullptr, cpu.avx2);
  EXPECT_EQ(KrelCrc32cKernelsSse42() != nullptr, cpu.sse42);
  if (cpu.avx2) {
    EXPECT_EQ(KrelJpegEncodeKernelsAvx2()->huffEncodeBlock,
              cpu.bmi2Lzcnt ? KrelHuffEncodeBlock_bmi2 : KrelHuffEncodeBlock_scalar);
  }
}
}  // namespace
