// Vector twin of KrelFdctQuantize_scalar. The block lives in four registers of sixteen 16-bit lanes,
// each holding two lines of the block ([line k | line k + 4]). Products are formed with
// _mm256_madd_epi16 into 32 bits, so every sum is exact, as in the scalar form; the odd part
// uses the expanded constants of the IJG equations (z1..z5 multiplied out). Constants are read
// from memory: nothing here runs before the processor test has chosen this kernel.
#include <immintrin.h>

#include <cstring>

#include "imagekernels/simd/jpeg_fdct.h"

namespace {
// Sixteen 16-bit factors for _mm256_madd_epi16: the pair (a0, b0) in the low lane, (a1, b1) in
// the high lane.
struct alignas(32) PairConst {
  int16_t v[16];
};
constexpr PairConst MakePair(int16_t a0, int16_t b0, int16_t a1, int16_t b1) {
  PairConst p{};
  for (int i = 0; i < 4; ++i) {
    p.v[2 * i] = a0;
    p.v[2 * i + 1] = b0;
    p.v[8 + 2 * i] = a1;
    p.v[8 + 2 * i + 1] = b1;
  }
  return p;
}
// Second pass, out0 = tmp10 + tmp11 and out4 = tmp10 - tmp11: low lane (tmp10, tmp11), high
// lane (tmp11, tmp10).
constexpr PairConst kOut04 = MakePair(1, 1, -1, 1);
// out2 = tmp13 * (0.541 + 0.765) + tmp12 * 0.541; out6 = tmp13 * 0.541 + tmp12 * (0.541 - 1.848):
// low lane (tmp13, tmp12), high lane (tmp12, tmp13).
constexpr PairConst kOut26 = MakePair(10703, 4433, -10704, 4433);
// Odd part, low lane pairs (tmp4, tmp5) and (tmp6, tmp7), high lane (tmp5, tmp4) and (tmp7, tmp6):
// out1 = 2260 t4 + 6437 t5 + 9633 t6 + 11363 t7;   out5 = 9633 t4 + 2261 t5 - 11362 t6 + 6437 t7
// out3 = -6436 t4 - 11362 t5 - 2259 t6 + 9633 t7; out7 = -11363 t4 + 9633 t5 - 6436 t6 + 2260 t7
constexpr PairConst kOut15A = MakePair(2260, 6437, 2261, 9633);
constexpr PairConst kOut15B = MakePair(9633, 11363, 6437, -11362);
constexpr PairConst kOut37A = MakePair(-6436, -11362, 9633, -11363);
constexpr PairConst kOut37B = MakePair(-2259, 9633, 2260, -6436);

// Byte shuffles that gather the zero flags of the block (one byte per coefficient, held as
// [rows 0 1 | rows 4 5] and [rows 2 3 | rows 6 7]) into zig-zag order. Source s: 0 and 1 are
// those two registers, 2 and 3 the same with the lanes swapped. Output register m receives
// the flags of coefficients 32 m .. 32 m + 31.
struct alignas(32) ZigzagFlagShuffles {
  int8_t mask[2][4][32];
};
constexpr ZigzagFlagShuffles MakeZigzagFlagShuffles() {
  constexpr int kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  ZigzagFlagShuffles s{};
  for (int m = 0; m < 2; ++m) {
    for (int src = 0; src < 4; ++src) {
      for (int b = 0; b < 32; ++b) s.mask[m][src][b] = -128;
    }
  }
  for (int k = 0; k < 64; ++k) {
    const int m = k / 32, lane = (k % 32) / 16, byte = k % 16;
    const int row = kNatural[k] / 8, col = kNatural[k] % 8;
    const int reg = (row % 4) / 2;  // rows 0 1 4 5 in register 0, rows 2 3 6 7 in 1
    const int rowLane = row / 4;    // rows 4..7 sit in the high lane
    const int src = reg + (rowLane != lane ? 2 : 0);
    s.mask[m][src][16 * lane + byte] = static_cast<int8_t>(8 * (row % 2) + col);
  }
  return s;
}
constexpr ZigzagFlagShuffles kZigzagFlags = MakeZigzagFlagShuffles();

inline __m256i Load(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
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

// Dot products of interleaved 16-bit pairs (lines 0..3 in `lo`, 4..7 in `hi`), rounded, shifted
// and narrowed to 16 bits.
template <int kShift>
inline __m256i Descale(__m256i lo, __m256i hi) {
  const __m256i round = _mm256_set1_epi32(1 << (kShift - 1));
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kShift);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kShift);
  return _mm256_packs_epi32(lo, hi);
}
template <int kShift>
inline __m256i DotPair(__m256i lo, __m256i hi, const PairConst& k) {
  const __m256i kv = Load(k.v);
  return Descale<kShift>(_mm256_madd_epi16(lo, kv), _mm256_madd_epi16(hi, kv));
}
template <int kShift>
inline __m256i DotPairs(__m256i lo1, __m256i hi1, const PairConst& k1, __m256i lo2, __m256i hi2, const PairConst& k2) {
  const __m256i kv1 = Load(k1.v), kv2 = Load(k2.v);
  return Descale<kShift>(_mm256_add_epi32(_mm256_madd_epi16(lo1, kv1), _mm256_madd_epi16(lo2, kv2)),
                         _mm256_add_epi32(_mm256_madd_epi16(hi1, kv1), _mm256_madd_epi16(hi2, kv2)));
}

// One pass over the columns held in a = [c0|c1], b = [c2|c3], c = [c5|c4], d = [c7|c6].
// Produces o0 = [out0|out4], o1 = [out1|out5], o2 = [out2|out6], o3 = [out3|out7].
template <bool kFirstPass>
inline void Pass(__m256i a, __m256i b, __m256i c, __m256i d, __m256i& o0, __m256i& o1, __m256i& o2, __m256i& o3) {
  constexpr int kOddShift = kFirstPass ? 11 : 15;    // 13 bits of the constants -/+ 2 bits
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
    o0 = DotPair<2>(_mm256_unpacklo_epi16(t1011, t1110), _mm256_unpackhi_epi16(t1011, t1110), kOut04);
  }
  const __m256i t1213 = SwapLanes(t1312);
  o2 = DotPair<kOddShift>(_mm256_unpacklo_epi16(t1312, t1213), _mm256_unpackhi_epi16(t1312, t1213), kOut26);

  const __m256i d45 = SwapLanes(d54);  // [tmp4|tmp5]
  const __m256i d67 = SwapLanes(d76);  // [tmp6|tmp7]
  const __m256i p45Lo = _mm256_unpacklo_epi16(d45, d54), p45Hi = _mm256_unpackhi_epi16(d45, d54);
  const __m256i p67Lo = _mm256_unpacklo_epi16(d67, d76), p67Hi = _mm256_unpackhi_epi16(d67, d76);
  o1 = DotPairs<kOddShift>(p45Lo, p45Hi, kOut15A, p67Lo, p67Hi, kOut15B);
  o3 = DotPairs<kOddShift>(p45Lo, p45Hi, kOut37A, p67Lo, p67Hi, kOut37B);
}

inline __m256i LoadLines(const uint8_t* const* rows, uint32_t col, int k) {
  int64_t lo, hi;
  std::memcpy(&lo, rows[k] + col, 8);
  std::memcpy(&hi, rows[k + 4] + col, 8);
  const __m256i v = _mm256_cvtepu8_epi16(_mm_set_epi64x(hi, lo));
  return _mm256_sub_epi16(v, _mm256_set1_epi16(128));
}

// Rounded division by 8 q: (|x| + correction) * reciprocal >> (16 + shift), sign restored.
inline __m256i Quantize(__m256i x, const KrelFdctDivisors* div, int k) {
  const __m256i recip = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(div->vecReciprocal + 16 * k));
  const __m256i corr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(div->vecCorrection + 16 * k));
  const __m256i scale = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(div->vecScale + 16 * k));
  __m256i a = _mm256_add_epi16(_mm256_abs_epi16(x), corr);
  a = _mm256_mulhi_epu16(_mm256_mulhi_epu16(a, recip), scale);
  return _mm256_sign_epi16(a, x);
}

// Nonzero mask in zig-zag order of the quantized block held as [row k | row k + 4], k = 0..3.
inline uint64_t NonzeroMask(__m256i q0, __m256i q1, __m256i q2, __m256i q3) {
  const __m256i zero = _mm256_setzero_si256();
  // Zero flags as bytes: [rows 0 1 | rows 4 5] and [rows 2 3 | rows 6 7].
  const __m256i f01 = _mm256_packs_epi16(_mm256_cmpeq_epi16(q0, zero), _mm256_cmpeq_epi16(q1, zero));
  const __m256i f23 = _mm256_packs_epi16(_mm256_cmpeq_epi16(q2, zero), _mm256_cmpeq_epi16(q3, zero));
  const __m256i src[4] = {f01, f23, SwapLanes(f01), SwapLanes(f23)};
  uint64_t zeros = 0;
  for (int m = 0; m < 2; ++m) {
    __m256i acc = _mm256_shuffle_epi8(src[0], Load(kZigzagFlags.mask[m][0]));
    acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(src[1], Load(kZigzagFlags.mask[m][1])));
    acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(src[2], Load(kZigzagFlags.mask[m][2])));
    acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(src[3], Load(kZigzagFlags.mask[m][3])));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(acc))) << (32 * m);
  }
  return ~zeros;
}
}  // namespace

uint64_t KrelFdctQuantize_avx2(const uint8_t* const* rows, uint32_t col, const KrelFdctDivisors* divisors,
                               int16_t* coef) {
  __m256i a, b, c, d, o0, o1, o2, o3;
  Transpose(LoadLines(rows, col, 0), LoadLines(rows, col, 1), LoadLines(rows, col, 2), LoadLines(rows, col, 3), a, b, c,
            d);
  Pass<true>(a, b, c, d, o0, o1, o2, o3);
  Transpose(o0, o1, o2, o3, a, b, c, d);
  Pass<false>(a, b, c, d, o0, o1, o2, o3);
  // Output rows sit as [0|4], [1|5], [2|6], [3|7]: the block layout and the order of the vector
  // divisors.
  const __m256i q0 = Quantize(o0, divisors, 0), q1 = Quantize(o1, divisors, 1);
  const __m256i q2 = Quantize(o2, divisors, 2), q3 = Quantize(o3, divisors, 3);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef), q0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 16), q1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 32), q2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 48), q3);
  return NonzeroMask(q0, q1, q2, q3);
}
