// The one place where the image kernels ask the processor and the environment.
#include "imagekernels/simd/cpu_features.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

namespace {
// LZCNT is asked of the processor directly: not every compiler names it in
// __builtin_cpu_supports.
bool HasLzcnt() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d) == 0) return false;
  return ((c >> 5) & 1) != 0;
}

KrelCpuFeatures Detect() {
  __builtin_cpu_init();
  KrelCpuFeatures f;
  f.sse2 = __builtin_cpu_supports("sse2") != 0;
  f.sse42 = __builtin_cpu_supports("sse4.2") != 0;
  f.avx2 = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  f.bmi2Lzcnt = __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0 && HasLzcnt();
  return f;
}

bool ScalarForced() {
  const char* value = std::getenv("QRX_SIMD");
  return value != nullptr && std::strcmp(value, "scalar") == 0;
}
}  // namespace

const KrelCpuFeatures& KrelCpuDetected() {
  static const KrelCpuFeatures detected = Detect();
  return detected;
}

const KrelCpuFeatures& KrelCpuForKernels() {
  static const KrelCpuFeatures usable = ScalarForced() ? KrelCpuFeatures{} : KrelCpuDetected();
  return usable;
}
