// Processor feature tests for choosing vector kernels at run time. Each answer is computed
// once per process.
#ifndef QRX_IMAGEKERNELS_SIMD_CPU_FEATURES_H
#define QRX_IMAGEKERNELS_SIMD_CPU_FEATURES_H

inline bool KrelCpuHasAvx2() {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
}

#endif  // QRX_IMAGEKERNELS_SIMD_CPU_FEATURES_H
