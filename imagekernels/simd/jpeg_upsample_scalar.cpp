// Fancy (triangle-filter) up-sampling rows of the decoder. The rounding constants come from
// kKrelUpsampleBias: this decoder's own (+4/+5 for the 2x1 filter, where results above 255 clamp
// to 255, and +11/+10 for the 2x2 filter) or libjpeg's (+1/+2 and +8/+7).
#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
inline uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); }
}  // namespace

void KrelH2V1FancyRow_scalar(const uint8_t* in, uint32_t width, KrelUpsampleRounding rounding, uint8_t* out) {
  const KrelUpsampleBias& bias = KrelUpsampleBiasOf(rounding);
  const int32_t even = bias.h2v1Even;
  const int32_t odd = bias.h2v1Odd;
  out[0] = in[0];
  out[1] = Clamp255((3 * in[0] + in[1] + odd) >> 2);
  for (uint32_t i = 1; i + 1 < width; i++) {
    const int32_t near3 = 3 * in[i];
    out[2 * i] = Clamp255((near3 + in[i - 1] + even) >> 2);
    out[2 * i + 1] = Clamp255((near3 + in[i + 1] + odd) >> 2);
  }
  out[2 * width - 2] = Clamp255((3 * in[width - 1] + in[width - 2] + even) >> 2);
  out[2 * width - 1] = in[width - 1];
}

void KrelH2V2FancyRow_scalar(const uint8_t* nearRow, const uint8_t* farRow, uint32_t width,
                             KrelUpsampleRounding rounding, uint8_t* out) {
  const KrelUpsampleBias& bias = KrelUpsampleBiasOf(rounding);
  const int32_t even = bias.h2v2Even;
  const int32_t odd = bias.h2v2Odd;
  int32_t prev = 3 * nearRow[0] + farRow[0];
  int32_t cur = prev;
  int32_t next = 3 * nearRow[1] + farRow[1];
  out[0] = static_cast<uint8_t>((4 * cur + even) >> 4);
  out[1] = static_cast<uint8_t>((3 * cur + next + odd) >> 4);
  for (uint32_t i = 1; i + 1 < width; i++) {
    prev = cur;
    cur = next;
    next = 3 * nearRow[i + 1] + farRow[i + 1];
    out[2 * i] = static_cast<uint8_t>((3 * cur + prev + even) >> 4);
    out[2 * i + 1] = static_cast<uint8_t>((3 * cur + next + odd) >> 4);
  }
  // Last column: `next` holds c[width - 1], `cur` holds c[width - 2].
  out[2 * width - 2] = static_cast<uint8_t>((3 * next + cur + even) >> 4);
  out[2 * width - 1] = static_cast<uint8_t>((4 * next + odd) >> 4);
}
