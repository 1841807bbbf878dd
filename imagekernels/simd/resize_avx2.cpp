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

namespace {
// Sums of the sample pairs of the windows at p + lo (low lane) and p + hi (high lane).
inline __m256i PairSums(const uint8_t* p, int32_t lo, int32_t hi, __m256i pairs, __m256i ones) {
  const __m256i w =
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + hi), reinterpret_cast<const __m128i*>(p + lo));
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(w, pairs), ones);
}

// Rounded means of four windows' pairs across both rows: (sum + 2) >> 2 as 16-bit lanes.
inline __m256i Means(const uint8_t* upper, const uint8_t* lower, int32_t lo, int32_t hi, __m256i pairs, __m256i ones,
                     __m256i two) {
  const __m256i sum = _mm256_add_epi16(PairSums(upper, lo, hi, pairs, ones), PairSums(lower, lo, hi, pairs, ones));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, two), 2);
}
}  // namespace

void KrelResizeHalveRow_avx2(const uint8_t* upper, const uint8_t* lower, int32_t srcBytes, uint8_t* out, int32_t pixels,
                             int32_t channel) {
  int32_t i = 0;
  if (channel == 3) {
    // A 16-byte window holding two pixel pairs (12 bytes) as the six sample pairs (0,3) (1,4)
    // (2,5) (6,9) (7,10) (8,11), side by side for a multiply-add with ones; two zero pairs follow.
    const __m256i pairs = _mm256_setr_epi8(0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, Z, Z, Z, Z,  //
                                           0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, Z, Z, Z, Z);
    // After packing two windows' means: their six bytes each, back to back, then four zeros.
    const __m256i compact = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, Z, Z, Z, Z,  //
                                             0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, Z, Z, Z, Z);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i two = _mm256_set1_epi16(2);
    // Eight output pixels from 48 source bytes of each row: the low lane takes the windows at +0
    // and +12 (pixels 0..3), the high lane those at +24 and +36 (pixels 4..7). Each lane stores 16
    // bytes of which the last four are zero and rewritten by the next store, so a step runs only
    // while its windows stay inside the rows and its spare bytes before the last output pixel.
    for (; 6 * i + 52 <= srcBytes && 3 * (i + 8) + 4 <= 3 * pixels; i += 8) {
      const uint8_t* u = upper + 6 * i;
      const uint8_t* l = lower + 6 * i;
      const __m256i bytes = _mm256_shuffle_epi8(
          _mm256_packus_epi16(Means(u, l, 0, 24, pairs, ones, two), Means(u, l, 12, 36, pairs, ones, two)), compact);
      uint8_t* o = out + 3 * i;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm256_extracti128_si256(bytes, 1));
    }
    _mm256_zeroupper();
  }
  KrelResizeHalveRow_scalar(upper + 2 * i * channel, lower + 2 * i * channel, srcBytes - 2 * i * channel,
                            out + i * channel, pixels - i, channel);
}
