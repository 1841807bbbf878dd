// SSE2 twins of the resizer's row passes (SSE2 is part of every x86-64 processor).
#include <emmintrin.h>

#include <cstring>

#include "imagekernels/simd/resize_kernels.h"

namespace {
inline __m128i Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return _mm_cvtsi32_si128(v);
}
}  // namespace

// Three channels: one output pixel per step. Four bytes from the left pixel and four from its
// right neighbour are interleaved into sample pairs, and one multiply-add with the weight pairs
// gives four accumulators, the fourth of which belongs to the next pixel and is rewritten by the
// next step. The stretch ends before the pixel whose loads would pass the end of the row, and
// before the last pixel of the two-tap part, so that the spare lane always lands on a byte
// that a later step writes again.
void KrelResizeHoriRow_sse2(const uint8_t* src, int32_t srcBytes, int32_t* acc, int32_t dstBytes, const int32_t* xOfs,
                            const int16_t* alpha, int32_t xMax, int32_t channel) {
  if (channel != 3) {
    KrelResizeHoriRow_scalar(src, srcBytes, acc, dstBytes, xOfs, alpha, xMax, channel);
    return;
  }
  const int32_t twoTapEnd = xMax < dstBytes ? xMax : dstBytes;
  const __m128i zero = _mm_setzero_si128();
  int32_t x = 0;
  for (; x + 3 < twoTapEnd; x += 3) {
    const int32_t o = xOfs[x];
    if (o < 0 || o + 7 > srcBytes) {
      break;
    }
    const __m128i pairs = _mm_unpacklo_epi8(_mm_unpacklo_epi8(Load32(src + o), Load32(src + o + 3)), zero);
    const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + x), _mm_madd_epi16(pairs, weights));
  }
  // Remainder, starting at the first byte the stretch did not finish.
  for (; x < twoTapEnd; ++x) {
    const int32_t o = xOfs[x];
    acc[x] = alpha[2 * x] * src[o] + alpha[2 * x + 1] * src[o + channel];
  }
  for (; x < dstBytes; ++x) {
    acc[x] = src[xOfs[x]] * 2048;
  }
}

namespace {
// Eight output bytes as 16-bit values from eight accumulators of each row.
inline __m128i Vert8(const int32_t* acc0, const int32_t* acc1, __m128i b0, __m128i b1, __m128i two) {
  const __m128i a0 = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc0)), 4),
                                     _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc0 + 4)), 4));
  const __m128i a1 = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc1)), 4),
                                     _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc1 + 4)), 4));
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(a0, b0), _mm_mulhi_epi16(a1, b1)), two);
  return _mm_srai_epi16(sum, 2);
}
}  // namespace

void KrelResizeVertRow_sse2(const int32_t* acc0, const int32_t* acc1, const int16_t* beta, uint8_t* out,
                            int32_t dstBytes) {
  const __m128i b0 = _mm_set1_epi16(beta[0]);
  const __m128i b1 = _mm_set1_epi16(beta[1]);
  const __m128i two = _mm_set1_epi16(2);
  int32_t x = 0;
  for (; x + 16 <= dstBytes; x += 16) {
    const __m128i lo = Vert8(acc0 + x, acc1 + x, b0, b1, two);
    const __m128i hi = Vert8(acc0 + x + 8, acc1 + x + 8, b0, b1, two);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
  }
  for (; x + 8 <= dstBytes; x += 8) {
    const __m128i v = Vert8(acc0 + x, acc1 + x, b0, b1, two);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
  }
  if (x < dstBytes) {
    KrelResizeVertRow_scalar(acc0 + x, acc1 + x, beta, out + x, dstBytes - x);
  }
}
