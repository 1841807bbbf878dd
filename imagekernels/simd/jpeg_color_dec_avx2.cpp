// AVX2 twin of the YCbCr to RGB conversion, sixteen pixels at a time. The IJG table terms are
// split so that every multiplier fits a signed 16-bit lane, exactly:
//   (91881 x + 32768) >> 16            = x + ((26345 x + 32768) >> 16)
//   (116130 x + 32768) >> 16           = 2x + ((-14942 x + 32768) >> 16)
//   (-22554 b - 46802 r + 32768) >> 16 = -r + ((-22554 b + 18734 r + 32768) >> 16)
// (an added multiple of 65536 leaves the floor of the quotient shifted by exactly its count).
// The first two take a high-half multiply: (c x + 32768) >> 16 = (((2x * c) >> 16) + 1) >> 1,
// since floor((floor(v / 32768) + 1) / 2) = floor((v + 32768) / 65536) for every integer v; the
// third a multiply-add of (b, r) pairs. The final unsigned pack clamps to 0..255 like the
// range-limit table.
#include <immintrin.h>

#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
// (c x + 32768) >> 16 for sixteen 16-bit lanes given as 2x.
inline __m256i ScaledTerm(__m256i twoX, __m256i c, __m256i one) {
  return _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(twoX, c), one), 1);
}

// 16 bytes of R, G and B (one per 128-bit lane half) into 48 interleaved bytes.
inline void StoreRgb48(__m128i r, __m128i g, __m128i b, uint8_t* out) {
  // Byte j of the output comes from r, g or b at index j / 3 depending on j % 3.
  const __m128i rg0 = _mm_unpacklo_epi8(r, g);  // r0 g0 r1 g1 ... r7 g7
  const __m128i rg1 = _mm_unpackhi_epi8(r, g);  // r8 g8 ... r15 g15
  const __m128i m0r = _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
  const __m128i m0b = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i m1r = _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m1s = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, -1, 2, 3, -1, 4, 5);
  const __m128i m1b = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
  const __m128i m2r = _mm_setr_epi8(-1, 6, 7, -1, 8, 9, -1, 10, 11, -1, 12, 13, -1, 14, 15, -1);
  const __m128i m2b = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
  const __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(rg0, m0r), _mm_shuffle_epi8(b, m0b));
  const __m128i out1 =
      _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(rg0, m1r), _mm_shuffle_epi8(rg1, m1s)), _mm_shuffle_epi8(b, m1b));
  const __m128i out2 = _mm_or_si128(_mm_shuffle_epi8(rg1, m2r), _mm_shuffle_epi8(b, m2b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), out0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), out1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), out2);
}
}  // namespace

void KrelYccRgbConvert_avx2(const KrelYccRgbTables* tables, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                            uint8_t* rgb, uint32_t width) {
  const __m256i center = _mm256_set1_epi16(128);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i crR = _mm256_set1_epi16(26345);
  const __m256i cbB = _mm256_set1_epi16(-14942);
  const __m256i cbcrG = _mm256_setr_epi16(-22554, 18734, -22554, 18734, -22554, 18734, -22554, 18734, -22554, 18734,
                                          -22554, 18734, -22554, 18734, -22554, 18734);
  const __m256i half = _mm256_set1_epi32(32768);
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m256i yy = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + col)));
    const __m256i b =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + col))), center);
    const __m256i r =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + col))), center);
    const __m256i r2 = _mm256_add_epi16(r, r);
    const __m256i b2 = _mm256_add_epi16(b, b);
    const __m256i rTerm = ScaledTerm(r2, crR, one);
    const __m256i bTerm = ScaledTerm(b2, cbB, one);
    // G: (b, r) against (-22554, 18734), plus 32768 before the shift.
    const __m256i gLo =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), cbcrG), half), 16);
    const __m256i gHi =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), cbcrG), half), 16);
    const __m256i gTerm = _mm256_packs_epi32(gLo, gHi);
    const __m256i red = _mm256_add_epi16(yy, _mm256_add_epi16(r, rTerm));
    const __m256i green = _mm256_add_epi16(yy, _mm256_sub_epi16(gTerm, r));
    const __m256i blue = _mm256_add_epi16(yy, _mm256_add_epi16(b2, bTerm));
    // Unsigned saturation to bytes; 64-bit lanes 0 and 2 hold pixels 0..7 and 8..15.
    const __m256i rg = _mm256_permute4x64_epi64(_mm256_packus_epi16(red, green), 0xD8);  // R0-15 | G0-15
    const __m256i bb = _mm256_permute4x64_epi64(_mm256_packus_epi16(blue, blue), 0xD8);  // B0-15 | B0-15
    StoreRgb48(_mm256_castsi256_si128(rg), _mm256_extracti128_si256(rg, 1), _mm256_castsi256_si128(bb), rgb + 3 * col);
  }
  if (col < width) {
    KrelYccRgbConvert_scalar(tables, y + col, cb + col, cr + col, rgb + 3 * col, width - col);
  }
}
