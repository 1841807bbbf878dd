// Vector twin of KrelRgbYccConvertRow: 16 pixels per step, the same integers as the table form.
#include <immintrin.h>

#include "imagekernels/simd/jpeg_color_enc.h"

namespace {
// Shuffle masks that gather every third byte of 48 bytes (three registers) into one plane:
// [plane][register][byte], -1 clears the byte.
alignas(16) constexpr int8_t kPlaneMask[3][3][16] = {
    {
        {0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13},
    },
    {
        {1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14},
    },
    {
        {2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15},
    },
};

inline __m128i GatherPlane(__m128i a, __m128i b, __m128i c, int plane) {
  const auto mask = [plane](int reg) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kPlaneMask[plane][reg]));
  };
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, mask(0)), _mm_shuffle_epi8(b, mask(1))),
                      _mm_shuffle_epi8(c, mask(2)));
}

// Narrows 16 values of 16 bits (0..255) held across both lanes to 16 bytes in order.
inline __m128i Narrow(__m256i v) {
  const __m256i packed = _mm256_packus_epi16(v, v);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

}  // namespace

void KrelRgbYccConvertRowAvx2(const uint8_t* rgb, uint32_t width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  // Constant pairs for _mm256_madd_epi16. 38470 does not fit a signed 16-bit factor, so G
  // is split into 22086 G + 16384 G.
  const __m256i kYRg = _mm256_set1_epi32((22086 << 16) | 19595);
  const __m256i kYBg = _mm256_set1_epi32((16384 << 16) | 7471);
  const __m256i kCbRg = _mm256_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(-21709) << 16) | (static_cast<uint32_t>(-11059) & 0xFFFFu)));
  const __m256i kCrGb = _mm256_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(-5329) << 16) | (static_cast<uint32_t>(-27439) & 0xFFFFu)));
  const __m256i kYRound = _mm256_set1_epi32(32768);
  const __m256i kCRound = _mm256_set1_epi32((128 << 16) + 32767);
  const __m256i zero = _mm256_setzero_si256();
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const uint8_t* p = rgb + 3 * static_cast<size_t>(x);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m256i r = _mm256_cvtepu8_epi16(GatherPlane(a, b, c, 0));
    const __m256i g = _mm256_cvtepu8_epi16(GatherPlane(a, b, c, 1));
    const __m256i bl = _mm256_cvtepu8_epi16(GatherPlane(a, b, c, 2));

    const __m256i rgLo = _mm256_unpacklo_epi16(r, g), rgHi = _mm256_unpackhi_epi16(r, g);
    const __m256i bgLo = _mm256_unpacklo_epi16(bl, g), bgHi = _mm256_unpackhi_epi16(bl, g);
    const __m256i gbLo = _mm256_unpacklo_epi16(g, bl), gbHi = _mm256_unpackhi_epi16(g, bl);
    const __m256i r32Lo = _mm256_unpacklo_epi16(r, zero), r32Hi = _mm256_unpackhi_epi16(r, zero);
    const __m256i b32Lo = _mm256_unpacklo_epi16(bl, zero), b32Hi = _mm256_unpackhi_epi16(bl, zero);

    __m256i yLo =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgLo, kYRg), _mm256_madd_epi16(bgLo, kYBg)), kYRound);
    __m256i yHi =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgHi, kYRg), _mm256_madd_epi16(bgHi, kYBg)), kYRound);
    __m256i cbLo =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgLo, kCbRg), _mm256_slli_epi32(b32Lo, 15)), kCRound);
    __m256i cbHi =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgHi, kCbRg), _mm256_slli_epi32(b32Hi, 15)), kCRound);
    __m256i crLo =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(gbLo, kCrGb), _mm256_slli_epi32(r32Lo, 15)), kCRound);
    __m256i crHi =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(gbHi, kCrGb), _mm256_slli_epi32(r32Hi, 15)), kCRound);
    yLo = _mm256_srli_epi32(yLo, 16);
    yHi = _mm256_srli_epi32(yHi, 16);
    cbLo = _mm256_srli_epi32(cbLo, 16);
    cbHi = _mm256_srli_epi32(cbHi, 16);
    crLo = _mm256_srli_epi32(crLo, 16);
    crHi = _mm256_srli_epi32(crHi, 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), Narrow(_mm256_packus_epi32(yLo, yHi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x), Narrow(_mm256_packus_epi32(cbLo, cbHi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x), Narrow(_mm256_packus_epi32(crLo, crHi)));
  }
  for (; x < width; ++x) {
    const int32_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    y[x] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    cb[x] = static_cast<uint8_t>((-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32767) >> 16);
    cr[x] = static_cast<uint8_t>((32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32767) >> 16);
  }
}
