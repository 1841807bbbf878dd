// Vector twin of KrelFdctQuantize. The block lives in four registers of sixteen 16-bit lanes,
// each holding two lines of the block ([line k | line k + 4]). Products are formed with
// _mm256_madd_epi16 into 32 bits, so every sum is exact, as in the scalar form; the odd part
// uses the expanded constants of the IJG equations (z1..z5 multiplied out).
#include <immintrin.h>

#include <cstring>

#include "imagekernels/krel_jpeg_tables.h"
#include "imagekernels/simd/jpeg_fdct.h"

namespace {
inline __m256i Pair(int16_t lo, int16_t hi) {
  return _mm256_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo)));
}
// Pair constants that differ between the low and the high 128-bit lane.
inline __m256i Pair2(int16_t lo0, int16_t hi0, int16_t lo1, int16_t hi1) {
  return _mm256_inserti128_si256(Pair(lo0, hi0), _mm256_castsi256_si128(Pair(lo1, hi1)), 1);
}
inline __m256i SwapLanes(__m256i v) { return _mm256_permute4x64_epi64(v, 0x4E); }

// Transposes the 8x8 matrix held as [m0|m4], [m1|m5], [m2|m6], [m3|m7] (m = matrix lines) and
// returns its columns as a = [c0|c1], b = [c2|c3], c = [c5|c4], d = [c7|c6].
inline void Transpose(__m256i y0, __m256i y1, __m256i y2, __m256i y3, __m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  const __m256i t0 = _mm256_unpacklo_epi16(y0, y1);
  const __m256i t1 = _mm256_unpackhi_epi16(y0, y1);
  const __m256i t2 = _mm256_unpacklo_epi16(y2, y3);
  const __m256i t3 = _mm256_unpackhi_epi16(y2, y3);
  a = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(t0, t2), 0xD8);
  b = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(t0, t2), 0xD8);
  c = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(t1, t3), 0x8D);
  d = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(t1, t3), 0x8D);
}

// Dot products of interleaved 16-bit pairs, rounded and shifted, narrowed to 16 bits:
// lanes of (lo, hi) pairs for lines 0..3 and 4..7.
template <int kShift>
inline __m256i DotPairs(__m256i lo1, __m256i k1, __m256i hi1, __m256i lo2, __m256i k2, __m256i hi2) {
  const __m256i round = _mm256_set1_epi32(1 << (kShift - 1));
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(lo1, k1), _mm256_madd_epi16(lo2, k2));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(hi1, k1), _mm256_madd_epi16(hi2, k2));
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kShift);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kShift);
  return _mm256_packs_epi32(lo, hi);
}
template <int kShift>
inline __m256i DotPair(__m256i lo1, __m256i hi1, __m256i k1) {
  const __m256i round = _mm256_set1_epi32(1 << (kShift - 1));
  __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(lo1, k1), round), kShift);
  __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(hi1, k1), round), kShift);
  return _mm256_packs_epi32(lo, hi);
}

// One pass over the columns held in a = [c0|c1], b = [c2|c3], c = [c5|c4], d = [c7|c6].
// Produces o0 = [out0|out4], o1 = [out1|out5], o2 = [out2|out6], o3 = [out3|out7].
template <bool kFirstPass>
inline void Pass(__m256i a, __m256i b, __m256i c, __m256i d, __m256i& o0, __m256i& o1, __m256i& o2, __m256i& o3) {
  constexpr int kOddShift = kFirstPass ? 11 : 15;    // 13 -/+ 2 bits
  const __m256i s01 = _mm256_add_epi16(a, d);        // [tmp0|tmp1]
  const __m256i d76 = _mm256_sub_epi16(a, d);        // [tmp7|tmp6]
  const __m256i s23 = _mm256_add_epi16(b, c);        // [tmp2|tmp3]
  const __m256i d54 = _mm256_sub_epi16(b, c);        // [tmp5|tmp4]
  const __m256i s32 = SwapLanes(s23);                // [tmp3|tmp2]
  const __m256i t1011 = _mm256_add_epi16(s01, s32);  // [tmp10|tmp11]
  const __m256i t1312 = _mm256_sub_epi16(s01, s32);  // [tmp13|tmp12]
  const __m256i t1110 = SwapLanes(t1011);

  if (kFirstPass) {
    const __m256i sum = _mm256_add_epi16(t1011, t1110);
    const __m256i diff = _mm256_sub_epi16(t1011, t1110);
    o0 = _mm256_slli_epi16(_mm256_permute2x128_si256(sum, diff, 0x20), 2);
  } else {
    // Sums of the second pass can reach 2^15: form them in 32 bits.
    const __m256i k = Pair2(1, 1, -1, 1);  // low lane (tmp10, tmp11), high lane (tmp11, tmp10)
    o0 = DotPair<2>(_mm256_unpacklo_epi16(t1011, t1110), _mm256_unpackhi_epi16(t1011, t1110), k);
  }
  // out2 = tmp13 * (0.541 + 0.765) + tmp12 * 0.541; out6 = tmp13 * 0.541 + tmp12 * (0.541 - 1.848)
  const __m256i t1213 = SwapLanes(t1312);
  o2 = DotPair<kOddShift>(_mm256_unpacklo_epi16(t1312, t1213), _mm256_unpackhi_epi16(t1312, t1213),
                          Pair2(10703, 4433, -10704, 4433));

  // Odd part. Low lane pairs (tmp4, tmp5) and (tmp6, tmp7); high lane (tmp5, tmp4) and (tmp7, tmp6).
  const __m256i d45 = SwapLanes(d54);  // [tmp4|tmp5]
  const __m256i d67 = SwapLanes(d76);  // [tmp6|tmp7]
  const __m256i p45Lo = _mm256_unpacklo_epi16(d45, d54), p45Hi = _mm256_unpackhi_epi16(d45, d54);
  const __m256i p67Lo = _mm256_unpacklo_epi16(d67, d76), p67Hi = _mm256_unpackhi_epi16(d67, d76);
  // out1 = 2260 t4 + 6437 t5 + 9633 t6 + 11363 t7;   out5 = 9633 t4 + 2261 t5 - 11362 t6 + 6437 t7
  o1 = DotPairs<kOddShift>(p45Lo, Pair2(2260, 6437, 2261, 9633), p45Hi, p67Lo, Pair2(9633, 11363, 6437, -11362), p67Hi);
  // out3 = -6436 t4 - 11362 t5 - 2259 t6 + 9633 t7; out7 = -11363 t4 + 9633 t5 - 6436 t6 + 2260 t7
  o3 = DotPairs<kOddShift>(p45Lo, Pair2(-6436, -11362, 9633, -11363), p45Hi, p67Lo, Pair2(-2259, 9633, 2260, -6436),
                           p67Hi);
}

inline __m256i LoadLines(const uint8_t* const* rows, uint32_t col, int k) {
  int64_t lo, hi;
  std::memcpy(&lo, rows[k] + col, 8);
  std::memcpy(&hi, rows[k + 4] + col, 8);
  const __m256i v = _mm256_cvtepu8_epi16(_mm_set_epi64x(hi, lo));
  return _mm256_sub_epi16(v, _mm256_set1_epi16(128));
}

inline __m256i Quantize(__m256i x, const KrelFdctDivisors* div, int k) {
  const __m256i recip = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(div->vecReciprocal + 16 * k));
  const __m256i corr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(div->vecCorrection + 16 * k));
  const __m256i scale = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(div->vecScale + 16 * k));
  __m256i a = _mm256_add_epi16(_mm256_abs_epi16(x), corr);
  a = _mm256_mulhi_epu16(_mm256_mulhi_epu16(a, recip), scale);
  return _mm256_sign_epi16(a, x);
}
}  // namespace

void KrelFdctQuantizeAvx2(const uint8_t* const* rows, uint32_t col, const KrelFdctDivisors* divisors, int16_t* coef) {
  __m256i a, b, c, d, o0, o1, o2, o3;
  Transpose(LoadLines(rows, col, 0), LoadLines(rows, col, 1), LoadLines(rows, col, 2), LoadLines(rows, col, 3), a, b, c,
            d);
  Pass<true>(a, b, c, d, o0, o1, o2, o3);
  Transpose(o0, o1, o2, o3, a, b, c, d);
  Pass<false>(a, b, c, d, o0, o1, o2, o3);
  const __m256i q[4] = {Quantize(o0, divisors, 0), Quantize(o1, divisors, 1), Quantize(o2, divisors, 2),
                        Quantize(o3, divisors, 3)};
  alignas(32) int16_t natural[64];
  for (int k = 0; k < 4; ++k) {
    _mm_store_si128(reinterpret_cast<__m128i*>(natural + 8 * k), _mm256_castsi256_si128(q[k]));
    _mm_store_si128(reinterpret_cast<__m128i*>(natural + 8 * (k + 4)), _mm256_extracti128_si256(q[k], 1));
  }
  for (int k = 0; k < 64; ++k) coef[k] = natural[krelSimpJpegNaturalOrder[k]];
}
