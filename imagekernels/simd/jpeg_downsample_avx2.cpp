// Vector twins of the down-sampling rows: 32 output samples per step, scalar tail.
#include <immintrin.h>

#include "imagekernels/simd/jpeg_downsample.h"

namespace {
// Packs two registers of sixteen 16-bit results (0..255) into 32 bytes in order.
inline __m256i PackInOrder(__m256i lo, __m256i hi) {
  // The pack works within 128-bit lanes and leaves the quarters as lo, hi, lo, hi; 0xD8 picks
  // quarters 0, 2, 1, 3 to put all of lo before hi.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
}
}  // namespace

void KrelH2V1DownSampleRow_avx2(const uint8_t* in, uint32_t outCols, uint8_t* out) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i bias = _mm256_set1_epi32(0x00010000);  // 0, 1, 0, 1, ... as 16-bit lanes
  uint32_t k = 0;
  // Each step reads 64 input bytes for 32 outputs, so no read goes past 2 * outCols. With outCols
  // = 70, two steps run and the scalar tail does six.
  for (; k + 32 <= outCols; k += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * k + 32));
    // Multiplying by ones adds adjacent bytes. The samples must be the first operand, which is
    // taken as unsigned; as the second, values above 127 would turn negative. A pair reaches at
    // most 510, so nothing saturates.
    const __m256i sa = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(a, ones), bias), 1);
    const __m256i sb = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(b, ones), bias), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), PackInOrder(sa, sb));
  }
  // The bias pattern restarts at 0 on every even column, so the tail continues it exactly.
  KrelH2V1DownSampleRow_scalar(in + 2 * k, outCols - k, out + k);
}

void KrelH2V2DownSampleRow_avx2(const uint8_t* top, const uint8_t* bottom, uint32_t outCols, uint8_t* out) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i bias = _mm256_set1_epi32(0x00020001);  // 1, 2, 1, 2, ...
  uint32_t k = 0;
  for (; k + 32 <= outCols; k += 32) {
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 2 * k));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 2 * k + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 2 * k));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 2 * k + 32));
    // Four samples plus bias reach at most 1022, which fits the lane and shifts to 255.
    const __m256i s0 = _mm256_add_epi16(_mm256_maddubs_epi16(t0, ones), _mm256_maddubs_epi16(b0, ones));
    const __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(t1, ones), _mm256_maddubs_epi16(b1, ones));
    const __m256i r0 = _mm256_srli_epi16(_mm256_add_epi16(s0, bias), 2);
    const __m256i r1 = _mm256_srli_epi16(_mm256_add_epi16(s1, bias), 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), PackInOrder(r0, r1));
  }
  // k is a multiple of 32, so the tail starts on an even column, where the scalar bias of 1 is the
  // one due; when k equals outCols it does nothing.
  KrelH2V2DownSampleRow_scalar(top + 2 * k, bottom + 2 * k, outCols - k, out + k);
}
