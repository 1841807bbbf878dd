// Accurate integer inverse DCT (the IJG "islow" method): a column pass and a row pass of the
// Loeffler-Ligtenberg-Moschytz factorisation with 13-bit constants, 2 extra bits of precision
// between the passes, and a final range limit through the IJG post-IDCT table. Intermediates
// are 32-bit values that wrap on overflow, exactly as the vector twin computes them.
#include <cstdint>

#include "imagekernels/simd/jpeg_decode_kernels.h"

namespace {
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
constexpr uint32_t kRangeMask = 1023;

constexpr uint32_t kFix0298631336 = 2446;
constexpr uint32_t kFix0390180644 = 3196;
constexpr uint32_t kFix0541196100 = 4433;
constexpr uint32_t kFix0765366865 = 6270;
constexpr uint32_t kFix0899976223 = 7373;
constexpr uint32_t kFix1175875602 = 9633;
constexpr uint32_t kFix1501321110 = 12299;
constexpr uint32_t kFix1847759065 = 15137;
constexpr uint32_t kFix1961570560 = 16069;
constexpr uint32_t kFix2053119869 = 16819;
constexpr uint32_t kFix2562915447 = 20995;
constexpr uint32_t kFix3072711026 = 25172;

// Arithmetic right shift with rounding of a wrapped 32-bit value.
inline int32_t Descale(uint32_t x, int n) { return static_cast<int32_t>(x + (1u << (n - 1))) >> n; }

// One 8-point inverse transform of in[0..7] (each a wrapped 32-bit value); the results are the
// eight sums before descaling, in output order.
inline void Idct1D(const uint32_t in[8], uint32_t out[8]) {
  // Even part.
  uint32_t z2 = in[2];
  uint32_t z3 = in[6];
  uint32_t z1 = (z2 + z3) * kFix0541196100;
  uint32_t tmp2 = z1 - z3 * kFix1847759065;
  uint32_t tmp3 = z1 + z2 * kFix0765366865;
  uint32_t tmp0 = (in[0] + in[4]) << kConstBits;
  uint32_t tmp1 = (in[0] - in[4]) << kConstBits;
  const uint32_t tmp10 = tmp0 + tmp3;
  const uint32_t tmp13 = tmp0 - tmp3;
  const uint32_t tmp11 = tmp1 + tmp2;
  const uint32_t tmp12 = tmp1 - tmp2;

  // Odd part.
  tmp0 = in[7];
  tmp1 = in[5];
  tmp2 = in[3];
  tmp3 = in[1];
  z1 = tmp0 + tmp3;
  z2 = tmp1 + tmp2;
  z3 = tmp0 + tmp2;
  uint32_t z4 = tmp1 + tmp3;
  const uint32_t z5 = (z3 + z4) * kFix1175875602;
  tmp0 *= kFix0298631336;
  tmp1 *= kFix2053119869;
  tmp2 *= kFix3072711026;
  tmp3 *= kFix1501321110;
  z1 *= 0u - kFix0899976223;
  z2 *= 0u - kFix2562915447;
  z3 *= 0u - kFix1961570560;
  z4 *= 0u - kFix0390180644;
  z3 += z5;
  z4 += z5;
  tmp0 += z1 + z3;
  tmp1 += z2 + z4;
  tmp2 += z2 + z3;
  tmp3 += z1 + z4;

  out[0] = tmp10 + tmp3;
  out[7] = tmp10 - tmp3;
  out[1] = tmp11 + tmp2;
  out[6] = tmp11 - tmp2;
  out[2] = tmp12 + tmp1;
  out[5] = tmp12 - tmp1;
  out[3] = tmp13 + tmp0;
  out[4] = tmp13 - tmp0;
}
}  // namespace

void KrelIdctIslow_scalar(const int16_t* dctTable, const int16_t* coefBlock, uint8_t* const* outputRows,
                          uint32_t outputCol, const uint8_t* rangeLimit) {
  int32_t workspace[64];
  uint32_t in[8];
  uint32_t out[8];
  // Pass 1: columns from the dequantized coefficients into the workspace, scaled up by 2^2.
  for (int col = 0; col < 8; col++) {
    for (int k = 0; k < 8; k++) {
      in[k] = static_cast<uint32_t>(static_cast<int32_t>(coefBlock[k * 8 + col]) * dctTable[k * 8 + col]);
    }
    Idct1D(in, out);
    for (int k = 0; k < 8; k++) {
      workspace[k * 8 + col] = Descale(out[k], kConstBits - kPass1Bits);
    }
  }
  // Pass 2: rows from the workspace into samples, removing the factor 8 and the extra bits.
  for (int row = 0; row < 8; row++) {
    for (int k = 0; k < 8; k++) {
      in[k] = static_cast<uint32_t>(workspace[row * 8 + k]);
    }
    Idct1D(in, out);
    uint8_t* outPtr = outputRows[row] + outputCol;
    for (int k = 0; k < 8; k++) {
      outPtr[k] = rangeLimit[static_cast<uint32_t>(Descale(out[k], kConstBits + kPass1Bits + 3)) & kRangeMask];
    }
  }
}

uint8_t KrelIdctIslowDcOnly(int16_t dc, int16_t dcMultiplier, const uint8_t* rangeLimit) {
  // With only in[0] set, every output of Idct1D is in[0] << kConstBits; each pass descales it.
  const uint32_t dequantized = static_cast<uint32_t>(static_cast<int32_t>(dc) * dcMultiplier);
  const int32_t column = Descale(dequantized << kConstBits, kConstBits - kPass1Bits);
  const int32_t sample = Descale(static_cast<uint32_t>(column) << kConstBits, kConstBits + kPass1Bits + 3);
  return rangeLimit[static_cast<uint32_t>(sample) & kRangeMask];
}
