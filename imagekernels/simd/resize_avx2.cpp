// AVX2 twins of the resizer's row passes (compiled with -mavx2, run only when the processor
// reports AVX2).
#include <immintrin.h>

#include "imagekernels/simd/resize_kernels.h"

namespace {
// Factor 2, three channels: four output pixels take their left and right samples from 24
// consecutive source bytes. Each mask gathers (left, right) sample pairs as 16-bit lanes for four
// accumulators from a 16-byte window starting 0, 4 or 8 bytes into those 24.
constexpr char Z = static_cast<char>(0x80);  // shuffle index that yields zero
}  // namespace

void KrelResizeHoriRow_avx2(const uint8_t* src, int32_t srcBytes, int32_t* acc, int32_t dstBytes, const int32_t* xOfs,
                            const int16_t* alpha, int32_t xMax, int32_t channel) {
  if (channel != 3) {
    KrelResizeHoriRow_scalar(src, srcBytes, acc, dstBytes, xOfs, alpha, xMax, channel);
    return;
  }
  const int32_t twoTapEnd = xMax < dstBytes ? xMax : dstBytes;
  // Window at +0: accumulators 0..3 use bytes (0,3) (1,4) (2,5) (6,9).
  const __m128i pick0 = _mm_setr_epi8(0, Z, 3, Z, 1, Z, 4, Z, 2, Z, 5, Z, 6, Z, 9, Z);
  // Window at +4: accumulators 4..7 use bytes (7,10) (8,11) (12,15) (13,16), i.e. 3,6 4,7 8,11 9,12.
  const __m128i pick1 = _mm_setr_epi8(3, Z, 6, Z, 4, Z, 7, Z, 8, Z, 11, Z, 9, Z, 12, Z);
  // Window at +8: accumulators 8..11 use bytes (14,17) (18,21) (19,22) (20,23), i.e. 6,9 10,13 11,14 12,15.
  const __m128i pick2 = _mm_setr_epi8(6, Z, 9, Z, 10, Z, 13, Z, 11, Z, 14, Z, 12, Z, 15, Z);
  int32_t x = 0;
  for (; x + 12 <= twoTapEnd; x += 12) {
    const int32_t o = xOfs[x];
    if (o < 0 || o + 24 > srcBytes || xOfs[x + 3] != o + 6 || xOfs[x + 6] != o + 12 || xOfs[x + 9] != o + 18) {
      break;
    }
    const uint8_t* s = src + o;
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    const __m128i w2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    const __m128i* a = reinterpret_cast<const __m128i*>(alpha + 2 * x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + x),
                     _mm_madd_epi16(_mm_shuffle_epi8(w0, pick0), _mm_loadu_si128(a)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + x + 4),
                     _mm_madd_epi16(_mm_shuffle_epi8(w1, pick1), _mm_loadu_si128(a + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + x + 8),
                     _mm_madd_epi16(_mm_shuffle_epi8(w2, pick2), _mm_loadu_si128(a + 2)));
  }
  // Other factors, irregular stretches and the row's end: the SSE2 pass from here on.
  KrelResizeHoriRow_sse2(src, srcBytes, acc + x, dstBytes - x, xOfs + x, alpha + 2 * x, xMax - x, channel);
}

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

void KrelResizeVertRow_avx2(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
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
    KrelResizeVertRow_sse2(acc0 + x, acc1 + x, beta, out + x, dstBytes - x);
  }
  _mm256_zeroupper();
}
