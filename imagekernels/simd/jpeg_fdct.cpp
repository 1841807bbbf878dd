/*
 * Turns an 8x8 block of samples into quantized DCT coefficients with plain integer arithmetic, and
 * prepares the divisors for that. KrelFdctBuildDivisors has to run first for a quantization table;
 * KrelFdctQuantize_scalar then centres the samples, runs FdctPass over the rows and then the
 * columns, and divides by multiplying with the stored reciprocals. The divisors also carry a
 * reordered copy for the vector kernel, whose results must match these bit for bit.
 */
#include "imagekernels/simd/jpeg_fdct.h"

#include "imagekernels/krel_jpeg_tables.h"

namespace {
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
constexpr int32_t kFix0298 = 2446;  // round(x * 8192) of sqrt(2) * (-c1 + c3 + c5 - c7)
constexpr int32_t kFix0390 = 3196;
constexpr int32_t kFix0541 = 4433;
constexpr int32_t kFix0765 = 6270;
constexpr int32_t kFix0899 = 7373;
constexpr int32_t kFix1175 = 9633;
constexpr int32_t kFix1501 = 12299;
constexpr int32_t kFix1847 = 15137;
constexpr int32_t kFix1961 = 16069;
constexpr int32_t kFix2053 = 16819;
constexpr int32_t kFix2562 = 20995;
constexpr int32_t kFix3072 = 25172;

// Adds half before the arithmetic shift, so ties go up: Descale(6, 2) is 2 and Descale(-6, 2) is
// -1. n must be at least 1.
inline int32_t Descale(int32_t x, int n) { return (x + (1 << (n - 1))) >> n; }

// jfdctint, in place; `step` is 1 for the row pass and 8 for the column pass.
void FdctPass(int32_t* data, int step, int lineStep, bool firstPass) {
  const int evenShift = firstPass ? 0 : kPass1Bits;
  // Products carry 13 fraction bits. The row pass drops 11 and keeps 2 for precision; the column
  // pass drops 15, which removes those 2 as well.
  const int oddShift = firstPass ? kConstBits - kPass1Bits : kConstBits + kPass1Bits;
  for (int line = 0; line < 8; ++line, data += lineStep) {
    int32_t* d = data;
    // All eight inputs of a line are read before the first store, which is what allows working in
    // place.
    const int32_t tmp0 = d[0 * step] + d[7 * step];
    const int32_t tmp7 = d[0 * step] - d[7 * step];
    const int32_t tmp1 = d[1 * step] + d[6 * step];
    const int32_t tmp6 = d[1 * step] - d[6 * step];
    const int32_t tmp2 = d[2 * step] + d[5 * step];
    const int32_t tmp5 = d[2 * step] - d[5 * step];
    const int32_t tmp3 = d[3 * step] + d[4 * step];
    const int32_t tmp4 = d[3 * step] - d[4 * step];

    const int32_t tmp10 = tmp0 + tmp3;
    const int32_t tmp13 = tmp0 - tmp3;
    const int32_t tmp11 = tmp1 + tmp2;
    const int32_t tmp12 = tmp1 - tmp2;
    // evenShift is 0 in the row pass, where Descale would shift by -1, so this branch scales up
    // without rounding.
    if (firstPass) {
      d[0 * step] = (tmp10 + tmp11) * (1 << kPass1Bits);
      d[4 * step] = (tmp10 - tmp11) * (1 << kPass1Bits);
    } else {
      d[0 * step] = Descale(tmp10 + tmp11, evenShift);
      d[4 * step] = Descale(tmp10 - tmp11, evenShift);
    }
    const int32_t z1e = (tmp12 + tmp13) * kFix0541;
    d[2 * step] = Descale(z1e + tmp13 * kFix0765, oddShift);
    d[6 * step] = Descale(z1e - tmp12 * kFix1847, oddShift);

    int32_t z1 = tmp4 + tmp7;
    int32_t z2 = tmp5 + tmp6;
    int32_t z3 = tmp4 + tmp6;
    int32_t z4 = tmp5 + tmp7;
    // The z terms share multiplications between the four odd outputs. Multiplied out, tmp4 enters
    // output 7 with 2446 - 7373 - 16069 + 9633 = -11363, the factor the vector kernel uses.
    const int32_t z5 = (z3 + z4) * kFix1175;
    const int32_t t4 = tmp4 * kFix0298;
    const int32_t t5 = tmp5 * kFix2053;
    const int32_t t6 = tmp6 * kFix3072;
    const int32_t t7 = tmp7 * kFix1501;
    z1 *= -kFix0899;
    z2 *= -kFix2562;
    z3 *= -kFix1961;
    z4 *= -kFix0390;
    z3 += z5;
    z4 += z5;
    d[7 * step] = Descale(t4 + z1 + z3, oddShift);
    d[5 * step] = Descale(t5 + z2 + z4, oddShift);
    d[3 * step] = Descale(t6 + z2 + z3, oddShift);
    d[1 * step] = Descale(t7 + z1 + z4, oddShift);
  }
}

// v must not be 0, for which __builtin_clz is undefined.
int HighestBit(uint32_t v) { return 31 - __builtin_clz(v); }
}  // namespace

const uint8_t kKrelFdctZigzagToLayout[64] = {
#define KREL_L(n) static_cast<uint8_t>(KrelFdctLayoutIndex((n) / 8, (n) % 8))
    KREL_L(0),  KREL_L(1),  KREL_L(8),  KREL_L(16), KREL_L(9),  KREL_L(2),  KREL_L(3),  KREL_L(10),
    KREL_L(17), KREL_L(24), KREL_L(32), KREL_L(25), KREL_L(18), KREL_L(11), KREL_L(4),  KREL_L(5),
    KREL_L(12), KREL_L(19), KREL_L(26), KREL_L(33), KREL_L(40), KREL_L(48), KREL_L(41), KREL_L(34),
    KREL_L(27), KREL_L(20), KREL_L(13), KREL_L(6),  KREL_L(7),  KREL_L(14), KREL_L(21), KREL_L(28),
    KREL_L(35), KREL_L(42), KREL_L(49), KREL_L(56), KREL_L(57), KREL_L(50), KREL_L(43), KREL_L(36),
    KREL_L(29), KREL_L(22), KREL_L(15), KREL_L(23), KREL_L(30), KREL_L(37), KREL_L(44), KREL_L(51),
    KREL_L(58), KREL_L(59), KREL_L(52), KREL_L(45), KREL_L(38), KREL_L(31), KREL_L(39), KREL_L(46),
    KREL_L(53), KREL_L(60), KREL_L(61), KREL_L(54), KREL_L(47), KREL_L(55), KREL_L(62), KREL_L(63),
#undef KREL_L
};

void KrelFdctBuildDivisors(const uint16_t* quantVal, KrelFdctDivisors* divisors) {
  static const int kVecRow[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  for (int i = 0; i < 64; ++i) {
    const uint32_t divisor = static_cast<uint32_t>(quantVal[i]) << 3;  // the DCT output carries a factor 8
    int r = 16 + HighestBit(divisor);
    uint32_t fq = (uint32_t{1} << r) / divisor;
    const uint32_t fr = (uint32_t{1} << r) % divisor;
    uint32_t c = divisor / 2;  // rounding
    if (fr == 0) {
      // A power of two: the reciprocal would need 17 bits.
      fq >>= 1;
      --r;
    } else if (fr <= divisor / 2) {
      // The reciprocal was rounded down, so the dividend gets one more. For the value 7 the
      // divisor is 56, the reciprocal 37449 and r 21: (28 + 29) * 37449 >> 21 is 1, while a
      // correction of 28 would give 0.
      ++c;
    } else {
      // Rounded up instead: the value 3 has divisor 24, and 43690 with remainder 16 becomes 43691.
      ++fq;
    }
    divisors->reciprocal[i] = static_cast<uint16_t>(fq);
    divisors->correction[i] = static_cast<uint16_t>(c);
    divisors->shift[i] = static_cast<uint16_t>(r - 16);
    divisors->scale[i] = static_cast<uint16_t>(1u << (32 - r));
  }
  for (int k = 0; k < 8; ++k) {
    for (int c = 0; c < 8; ++c) {
      // For k = 1 this copies natural row 4 to elements 8..15, where KrelFdctLayoutIndex puts that
      // row.
      const int from = kVecRow[k] * 8 + c;
      divisors->vecReciprocal[k * 8 + c] = divisors->reciprocal[from];
      divisors->vecCorrection[k * 8 + c] = divisors->correction[from];
      divisors->vecScale[k * 8 + c] = divisors->scale[from];
    }
  }
}

uint64_t KrelFdctQuantize_scalar(const uint8_t* const* rows, uint32_t col, const KrelFdctDivisors* divisors,
                                 int16_t* coef) {
  int32_t ws[64];
  for (int r = 0; r < 8; ++r) {
    const uint8_t* p = rows[r] + col;
    for (int c = 0; c < 8; ++c) ws[r * 8 + c] = static_cast<int32_t>(p[c]) - 128;
  }
  // The row pass must come first, as the column pass removes its 2 extra bits. A block of 255s
  // holds 127 everywhere, gives 4064 in column 0 after the rows and a DC of 8128 after the
  // columns.
  FdctPass(ws, 1, 8, true);   // rows
  FdctPass(ws, 8, 1, false);  // columns
  uint64_t nonzero = 0;
  for (int k = 0; k < 64; ++k) {
    const int n = krelSimpJpegNaturalOrder[k];
    int32_t x = ws[n];
    const bool negative = x < 0;
    // Dividing the magnitude makes halves round away from zero for both signs.
    if (negative) x = -x;
    const uint32_t product = static_cast<uint32_t>(x + divisors->correction[n]) * divisors->reciprocal[n];
    int32_t q = static_cast<int32_t>(product >> (16 + divisors->shift[n]));
    coef[KrelFdctLayoutIndex(n / 8, n % 8)] = static_cast<int16_t>(negative ? -q : q);
    nonzero |= static_cast<uint64_t>(q != 0) << k;
  }
  return nonzero;
}
