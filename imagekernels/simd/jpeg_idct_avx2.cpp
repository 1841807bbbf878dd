// AVX2 twin of the accurate integer inverse DCT. Each 256-bit register holds one row of eight
// 32-bit values, so the column pass works on all eight columns at once; the workspace is then
// transposed for the row pass. The arithmetic is exactly that of KrelIdctIslow_scalar (32-bit
// wrapping lanes), and the range limit reproduces the IJG table: (v & 1023) read as a signed
// 10-bit value, plus 128, clamped to 0..255.
#include <immintrin.h>

#include <cstring>

#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

__attribute__((always_inline)) inline __m256i Mul(__m256i x, int32_t c) {
  return _mm256_mullo_epi32(x, _mm256_set1_epi32(c));
}

// One 8-point inverse transform across registers; v[0..7] in, v[0..7] out (before descaling).
__attribute__((always_inline)) inline void Idct1D(__m256i v[8]) {
  // Even part.
  __m256i z2 = v[2];
  __m256i z3 = v[6];
  __m256i z1 = Mul(_mm256_add_epi32(z2, z3), 4433);
  __m256i tmp2 = _mm256_sub_epi32(z1, Mul(z3, 15137));
  __m256i tmp3 = _mm256_add_epi32(z1, Mul(z2, 6270));
  __m256i tmp0 = _mm256_slli_epi32(_mm256_add_epi32(v[0], v[4]), kConstBits);
  __m256i tmp1 = _mm256_slli_epi32(_mm256_sub_epi32(v[0], v[4]), kConstBits);
  const __m256i tmp10 = _mm256_add_epi32(tmp0, tmp3);
  const __m256i tmp13 = _mm256_sub_epi32(tmp0, tmp3);
  const __m256i tmp11 = _mm256_add_epi32(tmp1, tmp2);
  const __m256i tmp12 = _mm256_sub_epi32(tmp1, tmp2);

  // Odd part.
  tmp0 = v[7];
  tmp1 = v[5];
  tmp2 = v[3];
  tmp3 = v[1];
  z1 = _mm256_add_epi32(tmp0, tmp3);
  z2 = _mm256_add_epi32(tmp1, tmp2);
  z3 = _mm256_add_epi32(tmp0, tmp2);
  __m256i z4 = _mm256_add_epi32(tmp1, tmp3);
  const __m256i z5 = Mul(_mm256_add_epi32(z3, z4), 9633);
  tmp0 = Mul(tmp0, 2446);
  tmp1 = Mul(tmp1, 16819);
  tmp2 = Mul(tmp2, 25172);
  tmp3 = Mul(tmp3, 12299);
  z1 = Mul(z1, -7373);
  z2 = Mul(z2, -20995);
  z3 = _mm256_add_epi32(Mul(z3, -16069), z5);
  z4 = _mm256_add_epi32(Mul(z4, -3196), z5);
  tmp0 = _mm256_add_epi32(tmp0, _mm256_add_epi32(z1, z3));
  tmp1 = _mm256_add_epi32(tmp1, _mm256_add_epi32(z2, z4));
  tmp2 = _mm256_add_epi32(tmp2, _mm256_add_epi32(z2, z3));
  tmp3 = _mm256_add_epi32(tmp3, _mm256_add_epi32(z1, z4));

  v[0] = _mm256_add_epi32(tmp10, tmp3);
  v[7] = _mm256_sub_epi32(tmp10, tmp3);
  v[1] = _mm256_add_epi32(tmp11, tmp2);
  v[6] = _mm256_sub_epi32(tmp11, tmp2);
  v[2] = _mm256_add_epi32(tmp12, tmp1);
  v[5] = _mm256_sub_epi32(tmp12, tmp1);
  v[3] = _mm256_add_epi32(tmp13, tmp0);
  v[4] = _mm256_sub_epi32(tmp13, tmp0);
}

__attribute__((always_inline)) inline void Transpose8x8(__m256i v[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The IJG range limit of a descaled value, as a 16-bit-packable value: ((v + 512) & 1023) - 384
// is the signed 10-bit reading of v plus 128, which the final unsigned pack clamps to 0..255.
__attribute__((always_inline)) inline __m256i RangeLimit(__m256i v) {
  return _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(v, _mm256_set1_epi32(512)), _mm256_set1_epi32(1023)),
                          _mm256_set1_epi32(384));
}

__attribute__((always_inline)) inline __m256i LoadRow32(const int16_t* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Rows ra and rb of a block as one register [row ra | row rb].
__attribute__((always_inline)) inline __m256i Load2Rows(const int16_t* p, int ra, int rb) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * ra))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * rb)), 1);
}

// [row a | row b] (16-bit) to eight pairs (a[j], b[j]), j = 0..7 in order.
__attribute__((always_inline)) inline __m256i PairRows(__m256i ab) {
  const __m256i pairWords = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                             11, 4, 5, 12, 13, 6, 7, 14, 15);
  return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(ab, 0xD8), pairWords);
}

__attribute__((always_inline)) inline __m256i Pair16(int16_t a, int16_t b) {
  return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a)) |
                           static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}

// One 8-point inverse transform from 16-bit input pairs (in0, in4), (in2, in6), (in1, in5),
// (in3, in7), each product term folded into multiply-adds. Every identity used holds in the ring
// of 32-bit integers, so the sums equal Idct1D's wrapped ones.
__attribute__((always_inline)) inline void Idct1DPairs(__m256i p04, __m256i p26, __m256i p15, __m256i p37,
                                                       __m256i out[8]) {
  const __m256i e0 = _mm256_madd_epi16(p04, Pair16(8192, 8192));    // (in0 + in4) << 13
  const __m256i e1 = _mm256_madd_epi16(p04, Pair16(8192, -8192));   // (in0 - in4) << 13
  const __m256i e2 = _mm256_madd_epi16(p26, Pair16(4433, -10704));  // tmp2
  const __m256i e3 = _mm256_madd_epi16(p26, Pair16(10703, 4433));   // tmp3
  const __m256i tmp10 = _mm256_add_epi32(e0, e3);
  const __m256i tmp13 = _mm256_sub_epi32(e0, e3);
  const __m256i tmp11 = _mm256_add_epi32(e1, e2);
  const __m256i tmp12 = _mm256_sub_epi32(e1, e2);
  // Odd part, expanded over t0 = in7, t1 = in5, t2 = in3, t3 = in1.
  const __m256i o0 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, Pair16(2260, 9633)), _mm256_madd_epi16(p37, Pair16(-6436, -11363)));
  const __m256i o1 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, Pair16(6437, 2261)), _mm256_madd_epi16(p37, Pair16(-11362, 9633)));
  const __m256i o2 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, Pair16(9633, -11362)), _mm256_madd_epi16(p37, Pair16(-2259, -6436)));
  const __m256i o3 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, Pair16(11363, 6437)), _mm256_madd_epi16(p37, Pair16(9633, 2260)));
  out[0] = _mm256_add_epi32(tmp10, o3);
  out[7] = _mm256_sub_epi32(tmp10, o3);
  out[1] = _mm256_add_epi32(tmp11, o2);
  out[6] = _mm256_sub_epi32(tmp11, o2);
  out[2] = _mm256_add_epi32(tmp12, o1);
  out[5] = _mm256_sub_epi32(tmp12, o1);
  out[3] = _mm256_add_epi32(tmp13, o0);
  out[4] = _mm256_sub_epi32(tmp13, o0);
}

// Stores the eight output columns v[k] (range-limited, one lane per row in the order given by
// rowOfLane) as eight rows of bytes.
__attribute__((always_inline)) inline void StoreColumns(const __m256i v[8], uint8_t* const* outputRows,
                                                        uint32_t outputCol, const int (&rowOfLane)[8]) {
  // b0123 holds, per 128-bit lane, columns 0..3 of the lane's four rows as column-major 4x4
  // bytes; b4567 the same for columns 4..7.
  const __m256i b0123 = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
  const __m256i b4567 = _mm256_packus_epi16(_mm256_packs_epi32(v[4], v[5]), _mm256_packs_epi32(v[6], v[7]));
  const __m256i toRowMajor = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                              9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i r0123 = _mm256_shuffle_epi8(b0123, toRowMajor);
  const __m256i r4567 = _mm256_shuffle_epi8(b4567, toRowMajor);
  const __m256i rows01 = _mm256_unpacklo_epi32(r0123, r4567);  // per half: its lanes 0 and 1
  const __m256i rows23 = _mm256_unpackhi_epi32(r0123, r4567);  // per half: its lanes 2 and 3
  // Each 128-bit half of rows01 and rows23 holds two of the lanes' rows, 8 bytes each.
  const __m128i lo01 = _mm256_castsi256_si128(rows01);
  const __m128i lo23 = _mm256_castsi256_si128(rows23);
  const __m128i hi01 = _mm256_extracti128_si256(rows01, 1);
  const __m128i hi23 = _mm256_extracti128_si256(rows23, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[rowOfLane[0]] + outputCol), lo01);
  _mm_storeh_pd(reinterpret_cast<double*>(outputRows[rowOfLane[1]] + outputCol), _mm_castsi128_pd(lo01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[rowOfLane[2]] + outputCol), lo23);
  _mm_storeh_pd(reinterpret_cast<double*>(outputRows[rowOfLane[3]] + outputCol), _mm_castsi128_pd(lo23));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[rowOfLane[4]] + outputCol), hi01);
  _mm_storeh_pd(reinterpret_cast<double*>(outputRows[rowOfLane[5]] + outputCol), _mm_castsi128_pd(hi01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[rowOfLane[6]] + outputCol), hi23);
  _mm_storeh_pd(reinterpret_cast<double*>(outputRows[rowOfLane[7]] + outputCol), _mm_castsi128_pd(hi23));
}

// Pass 2 in 32-bit lanes from the workspace rows w[k] (lane = column), then output.
__attribute__((always_inline)) inline void RowPass32AndStore(__m256i w[8], uint8_t* const* outputRows,
                                                             uint32_t outputCol) {
  Transpose8x8(w);
  Idct1D(w);
  const __m256i round2 = _mm256_set1_epi32(1 << (kConstBits + kPass1Bits + 3 - 1));
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) {
    w[k] = RangeLimit(_mm256_srai_epi32(_mm256_add_epi32(w[k], round2), kConstBits + kPass1Bits + 3));
  }
  static constexpr int kNaturalRows[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  StoreColumns(w, outputRows, outputCol, kNaturalRows);
}
}  // namespace

void KrelIdctIslow_avx2(const int16_t* dctTable, const int16_t* coefBlock, uint8_t* const* outputRows,
                        uint32_t outputCol, const uint8_t* /*rangeLimit*/) {
  // A block with only its DC coefficient gives one value everywhere: the column pass yields
  // (dc << 13) descaled by 11 in column 0 and 0 elsewhere, the row pass that value << 13
  // descaled by 18.
  const __m256i c01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefBlock));
  const __m256i c23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefBlock + 16));
  const __m256i c45 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefBlock + 32));
  const __m256i c67 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefBlock + 48));
  const __m256i acMask = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i any = _mm256_or_si256(_mm256_and_si256(c01, acMask), _mm256_or_si256(c23, _mm256_or_si256(c45, c67)));
  if (_mm256_testz_si256(any, any)) {
    const uint32_t dc = static_cast<uint32_t>(static_cast<int32_t>(coefBlock[0]) * dctTable[0]);
    const int32_t ws =
        static_cast<int32_t>((dc << kConstBits) + (1u << (kConstBits - kPass1Bits - 1))) >> (kConstBits - kPass1Bits);
    const int32_t v =
        static_cast<int32_t>((static_cast<uint32_t>(ws) << kConstBits) + (1u << (kConstBits + kPass1Bits + 3 - 1))) >>
        (kConstBits + kPass1Bits + 3);
    int32_t s = ((v + 512) & 1023) - 384;
    s = s < 0 ? 0 : (s > 255 ? 255 : s);
    uint64_t fill = 0x0101010101010101ull * static_cast<uint64_t>(s);
#pragma GCC unroll 8
    for (int row = 0; row < 8; row++) {
      memcpy(outputRows[row] + outputCol, &fill, 8);
    }
    return;
  }

  // Dequantization in 16-bit lanes; when every product fits 16 bits both passes run on
  // multiply-adds, otherwise in 32-bit lanes. The results are the same either way.
  const __m256i c04 = Load2Rows(coefBlock, 0, 4);
  const __m256i c26 = Load2Rows(coefBlock, 2, 6);
  const __m256i c15 = Load2Rows(coefBlock, 1, 5);
  const __m256i c37 = Load2Rows(coefBlock, 3, 7);
  const __m256i q04 = Load2Rows(dctTable, 0, 4);
  const __m256i q26 = Load2Rows(dctTable, 2, 6);
  const __m256i q15 = Load2Rows(dctTable, 1, 5);
  const __m256i q37 = Load2Rows(dctTable, 3, 7);
  const __m256i d04 = _mm256_mullo_epi16(c04, q04);
  const __m256i d26 = _mm256_mullo_epi16(c26, q26);
  const __m256i d15 = _mm256_mullo_epi16(c15, q15);
  const __m256i d37 = _mm256_mullo_epi16(c37, q37);
  const __m256i fits =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi16(_mm256_mulhi_epi16(c04, q04), _mm256_srai_epi16(d04, 15)),
                                        _mm256_cmpeq_epi16(_mm256_mulhi_epi16(c26, q26), _mm256_srai_epi16(d26, 15))),
                       _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_mulhi_epi16(c15, q15), _mm256_srai_epi16(d15, 15)),
                                        _mm256_cmpeq_epi16(_mm256_mulhi_epi16(c37, q37), _mm256_srai_epi16(d37, 15))));
  __m256i w[8];
  if (_mm256_movemask_epi8(fits) != -1) {
    // Pass 1 in 32-bit lanes: one register per row, one lane per column.
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
      w[k] = _mm256_mullo_epi32(LoadRow32(coefBlock + 8 * k), LoadRow32(dctTable + 8 * k));
    }
    Idct1D(w);
  } else {
    Idct1DPairs(PairRows(d04), PairRows(d26), PairRows(d15), PairRows(d37), w);
  }
  const __m256i round1 = _mm256_set1_epi32(1 << (kConstBits - kPass1Bits - 1));
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) {
    w[k] = _mm256_srai_epi32(_mm256_add_epi32(w[k], round1), kConstBits - kPass1Bits);
  }
  // Pass 2 on multiply-adds needs every workspace value to fit 16 bits.
  const __m256i bias = _mm256_set1_epi32(0x8000);
  __m256i spread = _mm256_add_epi32(w[0], bias);
#pragma GCC unroll 8
  for (int k = 1; k < 8; k++) {
    spread = _mm256_or_si256(spread, _mm256_add_epi32(w[k], bias));
  }
  const __m256i high = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  if (!_mm256_testz_si256(spread, high)) {
    RowPass32AndStore(w, outputRows, outputCol);
    return;
  }
  // Workspace rows to 16-bit pairs (row r: (c0,c4), (c1,c5), (c2,c6), (c3,c7)), then gathered so
  // that each register holds one pair of columns for all rows, rows in the order 0 2 4 6 | 1 3 5 7.
  const __m256i pairWords = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                             11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i y01 = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi32(w[0], w[1]), 0xD8), pairWords);
  const __m256i y23 = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi32(w[2], w[3]), 0xD8), pairWords);
  const __m256i y45 = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi32(w[4], w[5]), 0xD8), pairWords);
  const __m256i y67 = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi32(w[6], w[7]), 0xD8), pairWords);
  const __m256i aLo = _mm256_unpacklo_epi32(y01, y23);
  const __m256i aHi = _mm256_unpackhi_epi32(y01, y23);
  const __m256i bLo = _mm256_unpacklo_epi32(y45, y67);
  const __m256i bHi = _mm256_unpackhi_epi32(y45, y67);
  __m256i o[8];
  Idct1DPairs(_mm256_unpacklo_epi64(aLo, bLo), _mm256_unpacklo_epi64(aHi, bHi), _mm256_unpackhi_epi64(aLo, bLo),
              _mm256_unpackhi_epi64(aHi, bHi), o);
  // Descale by 18 with the range limit's +512 folded in (only the value mod 1024 matters).
  const __m256i round2 = _mm256_set1_epi32((1 << (kConstBits + kPass1Bits + 3 - 1)) + (512 << 18));
  const __m256i mask = _mm256_set1_epi32(1023);
  const __m256i center = _mm256_set1_epi32(384);
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) {
    o[k] = _mm256_sub_epi32(
        _mm256_and_si256(_mm256_srai_epi32(_mm256_add_epi32(o[k], round2), kConstBits + kPass1Bits + 3), mask), center);
  }
  static constexpr int kPairedRows[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  StoreColumns(o, outputRows, outputCol, kPairedRows);
}
