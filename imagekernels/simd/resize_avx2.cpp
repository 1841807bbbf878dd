// AVX2 twin of the resizer's vertical pass (compiled with -mavx2, run only when the processor
// reports AVX2).
#include <immintrin.h>

#include "imagekernels/simd/resize_kernels.h"

namespace {
// Sixteen output bytes as 16-bit values, in order, from sixteen accumulators of each row.
inline __m256i Vert16(const int32_t* acc0, const int32_t* acc1, __m256i b0, __m256i b1, __m256i two) {
  const __m256i a0 = _mm256_permute4x64_epi64(
      _mm256_packs_epi32(_mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc0)), 4),
                         _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc0 + 8)), 4)),
      0xD8);
  const __m256i a1 = _mm256_permute4x64_epi64(
      _mm256_packs_epi32(_mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc1)), 4),
                         _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc1 + 8)), 4)),
      0xD8);
  const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(a0, b0), _mm256_mulhi_epi16(a1, b1)), two);
  return _mm256_srai_epi16(sum, 2);
}
}  // namespace

void KrelResizeVertRowAvx2(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
                           int32_t dstBytes) {
  const __m256i b0 = _mm256_set1_epi16(beta[0]);
  const __m256i b1 = _mm256_set1_epi16(beta[1]);
  const __m256i two = _mm256_set1_epi16(2);
  int32_t x = 0;
  for (; x + 32 <= dstBytes; x += 32) {
    const __m256i lo = Vert16(acc0 + x, acc1 + x, b0, b1, two);
    const __m256i hi = Vert16(acc0 + x + 16, acc1 + x + 16, b0, b1, two);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
  }
  for (; x + 16 <= dstBytes; x += 16) {
    const __m256i v = Vert16(acc0 + x, acc1 + x, b0, b1, two);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), bytes);
  }
  if (x < dstBytes) {
    KrelResizeVertRowSse2(acc0 + x, acc1 + x, beta, out + x, dstBytes - x);
  }
  _mm256_zeroupper();
}
