// One 8x8 block of the encoder: load the samples minus 128, the accurate integer forward DCT of
// the IJG library (jfdctint: 13-bit constants, 2 extra bits between the passes, output scaled
// by 8), and quantization by 8 * q rounded to the nearest integer, halves away from zero. The
// division is done by multiplying with a reciprocal; for every DCT output of 8-bit samples it
// gives the exact rounded quotient. The coefficients are stored in the order in which the
// vector kernel holds them (below); the entropy coder reaches them in zig-zag order through
// kKrelFdctZigzagToLayout and skips zeros with the nonzero mask that the kernel returns.
#ifndef QRX_IMAGEKERNELS_SIMD_JPEG_FDCT_H
#define QRX_IMAGEKERNELS_SIMD_JPEG_FDCT_H

#include <cstdint>

// Block layout: row r, column c of the coefficient block is element 16 (r % 4) + 8 (r / 4) + c.
inline constexpr int KrelFdctLayoutIndex(int row, int col) { return 16 * (row % 4) + 8 * (row / 4) + col; }
// Layout element of the k-th coefficient in zig-zag order. Element 0 is the DC coefficient.
extern const uint8_t kKrelFdctZigzagToLayout[64];

// Quantization of one table, derived from its 64 values (natural order, each 1..255).
struct KrelFdctDivisors {
  // Natural order: multiply (|x| + correction) by reciprocal and shift right by 16 + shift.
  uint16_t reciprocal[64];
  uint16_t correction[64];
  uint16_t scale[64];  // 1 << (16 - shift): the second high-half multiply of the vector form
  uint16_t shift[64];
  // reciprocal, correction and scale again, rows ordered 0, 4, 1, 5, 2, 6, 3, 7 as the vector
  // kernel holds the block.
  uint16_t vecReciprocal[64];
  uint16_t vecCorrection[64];
  uint16_t vecScale[64];
};

// Fills the divisors for a table of values 1..255 (the divisor is 8 times the value).
void KrelFdctBuildDivisors(const uint16_t* quantVal, KrelFdctDivisors* divisors);

// Reads 8 samples from each of rows[0..7] starting at column `col` and writes the 64
// coefficients in block layout. Returns the nonzero mask in zig-zag order: bit k is set when
// coef[kKrelFdctZigzagToLayout[k]] is not 0.
using KrelFdctQuantizeFn = uint64_t (*)(const uint8_t* const* rows, uint32_t col, const KrelFdctDivisors* divisors,
                                        int16_t* coef);
uint64_t KrelFdctQuantize_scalar(const uint8_t* const* rows, uint32_t col, const KrelFdctDivisors* divisors,
                                 int16_t* coef);
uint64_t KrelFdctQuantize_avx2(const uint8_t* const* rows, uint32_t col, const KrelFdctDivisors* divisors,
                               int16_t* coef);

#endif  // QRX_IMAGEKERNELS_SIMD_JPEG_FDCT_H
