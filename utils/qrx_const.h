// Byte order of the container format (little-endian everywhere), the file signature and
// small arithmetic helpers.
#ifndef QRX_UTILS_QRX_CONST_H
#define QRX_UTILS_QRX_CONST_H

#include <cstdint>

namespace QrxConst {
// "MEDIC" followed by three zero bytes.
extern const uint8_t SIGNATURE[8];

void UInt16ToBytes(uint16_t value, uint8_t* out, bool littleEndian);
void UInt32ToBytes(uint32_t value, uint8_t* out, bool littleEndian);
void UInt64ToBytes(uint64_t value, uint8_t* out, bool littleEndian);
uint16_t BytesToUInt16(const uint8_t* in, bool littleEndian);
uint32_t BytesToUInt32(const uint8_t* in, bool littleEndian);
uint64_t BytesToUInt64(const uint8_t* in, bool littleEndian);
}  // namespace QrxConst

// ⌈value / divisor⌉ for every value (no intermediate sum that could wrap); divisor must not be 0.
// The one round-up of the library: tile grids, MCU counts, block and row sizes.
constexpr uint64_t QrxCeilDiv(uint64_t value, uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// `value` rounded up to a multiple of `multiple` (not 0).
constexpr uint64_t QrxRoundUp(uint64_t value, uint64_t multiple) { return QrxCeilDiv(value, multiple) * multiple; }

// (value + divisor - 1) / divisor in wrapping 32-bit arithmetic; divisor must not be 0.
inline uint32_t Ceil32(uint32_t value, uint32_t divisor) { return (value + divisor - 1u) / divisor; }

// True when |a - b| < 0.001 in single precision.
bool IsFloatEqual(float a, float b);

#endif  // QRX_UTILS_QRX_CONST_H
