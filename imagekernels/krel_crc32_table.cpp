/*
 * Builds the 256 CRC-32C remainders at compile time, one per byte value, checks two of them while
 * compiling, and copies them into the plain array the header declares.
 */
#include "imagekernels/krel_crc32_table.h"

#include <array>

namespace {
constexpr uint32_t kPolynomial = 0x82F63B78u;

constexpr std::array<uint32_t, 256> Build() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = i;
    for (int bit = 0; bit < 8; ++bit) {
      // The bit shifted out decides whether the polynomial is folded in. For i = 0x80, seven steps
      // shift the lone bit down to 1 and the eighth gives 0 ^ kPolynomial.
      reg = (reg & 1u) != 0 ? (reg >> 1) ^ kPolynomial : reg >> 1;
    }
    table[i] = reg;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kBuilt = Build();
static_assert(kBuilt[0x80] == kPolynomial, "entry 0x80 is the polynomial itself");
static_assert(kBuilt[0xFF] == 0xAD7D5351u, "last entry of the CRC-32C table");

}  // namespace

// The rows must run from 0 to 248 in steps of 8; a dropped row would still compile and leave zeros
// at the end.
const uint32_t krelCrc32Table[256] = {
#define KREL_CRC_ROW(i) \
  kBuilt[i], kBuilt[i + 1], kBuilt[i + 2], kBuilt[i + 3], kBuilt[i + 4], kBuilt[i + 5], kBuilt[i + 6], kBuilt[i + 7]
    KREL_CRC_ROW(0),   KREL_CRC_ROW(8),   KREL_CRC_ROW(16),  KREL_CRC_ROW(24),  KREL_CRC_ROW(32),  KREL_CRC_ROW(40),
    KREL_CRC_ROW(48),  KREL_CRC_ROW(56),  KREL_CRC_ROW(64),  KREL_CRC_ROW(72),  KREL_CRC_ROW(80),  KREL_CRC_ROW(88),
    KREL_CRC_ROW(96),  KREL_CRC_ROW(104), KREL_CRC_ROW(112), KREL_CRC_ROW(120), KREL_CRC_ROW(128), KREL_CRC_ROW(136),
    KREL_CRC_ROW(144), KREL_CRC_ROW(152), KREL_CRC_ROW(160), KREL_CRC_ROW(168), KREL_CRC_ROW(176), KREL_CRC_ROW(184),
    KREL_CRC_ROW(192), KREL_CRC_ROW(200), KREL_CRC_ROW(208), KREL_CRC_ROW(216), KREL_CRC_ROW(224), KREL_CRC_ROW(232),
    KREL_CRC_ROW(240), KREL_CRC_ROW(248)
#undef KREL_CRC_ROW
};
