// AVX2 twins of the fancy up-sampling rows: sixteen input samples (thirty-two outputs) per
// step in 16-bit lanes; the first and last outputs of a row are computed afterwards as in the
// scalar routines. A step may read up to 17 bytes past the input row and write up to 30 bytes
// past the outputs, within the rows' slack.
#include <immintrin.h>

#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
inline __m256i Load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Interleaves sixteen even and sixteen odd outputs (16-bit) into 32 bytes, saturating at 255.
inline void StoreInterleaved(__m256i even, __m256i odd, uint8_t* out) {
  const __m256i lo = _mm256_unpacklo_epi16(even, odd);  // lane 0: outputs 0..7, lane 1: 16..23
  const __m256i hi = _mm256_unpackhi_epi16(even, odd);  // lane 0: outputs 8..15, lane 1: 24..31
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(lo, hi));
}

inline uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); }
}  // namespace

void KrelH2V1FancyRow_avx2(const uint8_t* in, uint32_t width, KrelUpsampleRounding rounding, uint8_t* out) {
  const KrelUpsampleBias& bias = KrelUpsampleBiasOf(rounding);
  const __m256i evenBias = _mm256_set1_epi16(bias.h2v1Even);
  const __m256i oddBias = _mm256_set1_epi16(bias.h2v1Odd);
  for (uint32_t i = 1; i + 1 < width; i += 16) {
    const __m256i cur = Load16(in + i);
    const __m256i near3 = _mm256_add_epi16(cur, _mm256_add_epi16(cur, cur));
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near3, Load16(in + i - 1)), evenBias), 2);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near3, Load16(in + i + 1)), oddBias), 2);
    StoreInterleaved(even, odd, out + 2 * i);
  }
  out[0] = in[0];
  out[1] = Clamp255((3 * in[0] + in[1] + bias.h2v1Odd) >> 2);
  out[2 * width - 2] = Clamp255((3 * in[width - 1] + in[width - 2] + bias.h2v1Even) >> 2);
  out[2 * width - 1] = in[width - 1];
}

void KrelH2V2FancyRow_avx2(const uint8_t* nearRow, const uint8_t* farRow, uint32_t width, KrelUpsampleRounding rounding,
                           uint8_t* out) {
  const KrelUpsampleBias& bias = KrelUpsampleBiasOf(rounding);
  const __m256i evenBias = _mm256_set1_epi16(bias.h2v2Even);
  const __m256i oddBias = _mm256_set1_epi16(bias.h2v2Odd);
  auto column = [&](uint32_t at) {
    const __m256i n = Load16(nearRow + at);
    return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), Load16(farRow + at));
  };
  for (uint32_t i = 1; i + 1 < width; i += 16) {
    const __m256i cur = column(i);
    const __m256i cur3 = _mm256_add_epi16(cur, _mm256_add_epi16(cur, cur));
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(cur3, column(i - 1)), evenBias), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(cur3, column(i + 1)), oddBias), 4);
    StoreInterleaved(even, odd, out + 2 * i);
  }
  const int32_t c0 = 3 * nearRow[0] + farRow[0];
  const int32_t c1 = 3 * nearRow[1] + farRow[1];
  const int32_t cLast = 3 * nearRow[width - 1] + farRow[width - 1];
  const int32_t cPrev = 3 * nearRow[width - 2] + farRow[width - 2];
  out[0] = static_cast<uint8_t>((4 * c0 + bias.h2v2Even) >> 4);
  out[1] = static_cast<uint8_t>((3 * c0 + c1 + bias.h2v2Odd) >> 4);
  out[2 * width - 2] = static_cast<uint8_t>((3 * cLast + cPrev + bias.h2v2Even) >> 4);
  out[2 * width - 1] = static_cast<uint8_t>((4 * cLast + bias.h2v2Odd) >> 4);
}
