// Processor features that choose the vector kernels: every feature test of the image kernels
// is here, asked once per process.
//
// Each pipeline stage (decode, encode, resize, CRC-32C) has a table of kernels per instruction
// set and picks one at its first use from KrelCpuForKernels(). The environment switch
// QRX_SIMD=scalar, read once here, makes KrelCpuForKernels() report no features, so that every
// stage runs its scalar kernels (the test script runs the whole suite a second time that way).
// The vector twins give the same bytes as the scalar kernels, so the switch changes speed only.
#ifndef QRX_IMAGEKERNELS_SIMD_CPU_FEATURES_H
#define QRX_IMAGEKERNELS_SIMD_CPU_FEATURES_H

struct KrelCpuFeatures {
  bool sse2 = false;       // every x86-64 processor
  bool sse42 = false;      // the CRC32 instruction
  bool avx2 = false;       // AVX2 and FMA with operating-system support (the *_avx2.cpp flags)
  bool bmi2Lzcnt = false;  // BMI1, BMI2 and LZCNT (the block coder's shifts and bit counts)
};

// What this processor runs, whatever QRX_SIMD says. Tests that compare a vector kernel with its
// scalar twin ask this, so that they compare under QRX_SIMD=scalar too.
const KrelCpuFeatures& KrelCpuDetected();

// What the stages' chosen kernels may use: KrelCpuDetected(), or nothing when the environment
// held QRX_SIMD=scalar at the first call.
const KrelCpuFeatures& KrelCpuForKernels();

#endif  // QRX_IMAGEKERNELS_SIMD_CPU_FEATURES_H
