// AVX2 twin of the accurate integer inverse DCT. Each 256-bit register holds one row of eight
// 32-bit values, so the column pass works on all eight columns at once; the workspace is then
// transposed for the row pass. The arithmetic is exactly that of JIdctIsSlowNonSimd (32-bit
// wrapping lanes), and the range limit reproduces the IJG table: (v & 1023) read as a signed
// 10-bit value, plus 128, clamped to 0..255.
#include <immintrin.h>

#include <cstring>

#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

inline __m256i Mul(__m256i x, int32_t c) { return _mm256_mullo_epi32(x, _mm256_set1_epi32(c)); }

// One 8-point inverse transform across registers; v[0..7] in, v[0..7] out (before descaling).
inline void Idct1D(__m256i v[8]) {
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

inline void Transpose8x8(__m256i v[8]) {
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
inline __m256i RangeLimit(__m256i v) {
  return _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(v, _mm256_set1_epi32(512)), _mm256_set1_epi32(1023)),
                          _mm256_set1_epi32(384));
}

inline __m256i LoadRow32(const int16_t* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
}  // namespace

void JIdctIsSlowAvx2(const int16_t* dctTable, const int16_t* coefBlock, uint8_t* const* outputRows,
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
    const int32_t ws = static_cast<int32_t>((dc << kConstBits) + (1u << (kConstBits - kPass1Bits - 1))) >>
                       (kConstBits - kPass1Bits);
    const int32_t v = static_cast<int32_t>((static_cast<uint32_t>(ws) << kConstBits) +
                                           (1u << (kConstBits + kPass1Bits + 3 - 1))) >>
                      (kConstBits + kPass1Bits + 3);
    int32_t s = ((v + 512) & 1023) - 384;
    s = s < 0 ? 0 : (s > 255 ? 255 : s);
    uint64_t fill = 0x0101010101010101ull * static_cast<uint64_t>(s);
    for (int row = 0; row < 8; row++) {
      memcpy(outputRows[row] + outputCol, &fill, 8);
    }
    return;
  }

  __m256i v[8];
  for (int k = 0; k < 8; k++) {
    v[k] = _mm256_mullo_epi32(LoadRow32(coefBlock + 8 * k), LoadRow32(dctTable + 8 * k));
  }
  // Pass 1: columns.
  Idct1D(v);
  const __m256i round1 = _mm256_set1_epi32(1 << (kConstBits - kPass1Bits - 1));
  for (int k = 0; k < 8; k++) {
    v[k] = _mm256_srai_epi32(_mm256_add_epi32(v[k], round1), kConstBits - kPass1Bits);
  }
  // Pass 2: rows, as columns of the transposed workspace; v[k] then holds output column k with
  // one lane per row.
  Transpose8x8(v);
  Idct1D(v);
  const __m256i round2 = _mm256_set1_epi32(1 << (kConstBits + kPass1Bits + 3 - 1));
  for (int k = 0; k < 8; k++) {
    v[k] = RangeLimit(_mm256_srai_epi32(_mm256_add_epi32(v[k], round2), kConstBits + kPass1Bits + 3));
  }
  // Pack to bytes: b0123 holds, per 128-bit lane, columns 0..3 of four rows (lane 0: rows 0..3,
  // lane 1: rows 4..7) as column-major 4x4 bytes; b4567 the same for columns 4..7.
  const __m256i b0123 =
      _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
  const __m256i b4567 =
      _mm256_packus_epi16(_mm256_packs_epi32(v[4], v[5]), _mm256_packs_epi32(v[6], v[7]));
  const __m256i toRowMajor =
      _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14,
                       3, 7, 11, 15);
  const __m256i r0123 = _mm256_shuffle_epi8(b0123, toRowMajor);  // per lane: row r, columns 0..3
  const __m256i r4567 = _mm256_shuffle_epi8(b4567, toRowMajor);  // per lane: row r, columns 4..7
  const __m256i rows01 = _mm256_unpacklo_epi32(r0123, r4567);    // lane 0: rows 0, 1; lane 1: rows 4, 5
  const __m256i rows23 = _mm256_unpackhi_epi32(r0123, r4567);    // lane 0: rows 2, 3; lane 1: rows 6, 7
  const __m128i lo01 = _mm256_castsi256_si128(rows01);
  const __m128i hi01 = _mm256_extracti128_si256(rows01, 1);
  const __m128i lo23 = _mm256_castsi256_si128(rows23);
  const __m128i hi23 = _mm256_extracti128_si256(rows23, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[0] + outputCol), lo01);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[1] + outputCol), _mm_unpackhi_epi64(lo01, lo01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[2] + outputCol), lo23);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[3] + outputCol), _mm_unpackhi_epi64(lo23, lo23));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[4] + outputCol), hi01);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[5] + outputCol), _mm_unpackhi_epi64(hi01, hi01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[6] + outputCol), hi23);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outputRows[7] + outputCol), _mm_unpackhi_epi64(hi23, hi23));
}
