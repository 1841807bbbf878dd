/*
 * Turns unsigned integers into bytes and back by shifting, so the result follows the littleEndian
 * argument and not the machine's own byte order. The public functions only fix the width for one
 * pair of templates.
 */
#include "utils/qrx_const.h"

#include <cmath>

namespace QrxConst {
const uint8_t SIGNATURE[8] = {'M', 'E', 'D', 'I', 'C', 0, 0, 0};

namespace {
template <typename T>
void ToBytes(T value, uint8_t* out, bool littleEndian) {
  for (unsigned i = 0; i < sizeof(T); ++i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    // The uint16_t value 0x1234 is stored as 34 12 when littleEndian is set, otherwise as 12 34.
    out[littleEndian ? i : sizeof(T) - 1 - i] = byte;
  }
}

template <typename T>
T FromBytes(const uint8_t* in, bool littleEndian) {
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) {
    // Held as T because a uint8_t would be promoted to int, too narrow for the 56-bit shift of a
    // uint64_t.
    const T byte = in[littleEndian ? i : sizeof(T) - 1 - i];
    value = static_cast<T>(value | static_cast<T>(byte << (8 * i)));
  }
  return value;
}
}  // namespace

void UInt16ToBytes(uint16_t value, uint8_t* out, bool littleEndian) { ToBytes(value, out, littleEndian); }
void UInt32ToBytes(uint32_t value, uint8_t* out, bool littleEndian) { ToBytes(value, out, littleEndian); }
void UInt64ToBytes(uint64_t value, uint8_t* out, bool littleEndian) { ToBytes(value, out, littleEndian); }
uint16_t BytesToUInt16(const uint8_t* in, bool littleEndian) { return FromBytes<uint16_t>(in, littleEndian); }
uint32_t BytesToUInt32(const uint8_t* in, bool littleEndian) { return FromBytes<uint32_t>(in, littleEndian); }
uint64_t BytesToUInt64(const uint8_t* in, bool littleEndian) { return FromBytes<uint64_t>(in, littleEndian); }
}  // namespace QrxConst

// NaN equals nothing here, and two equal infinities also compare unequal because their difference
// is NaN.
bool IsFloatEqual(float a, float b) { return std::fabs(a - b) < 0.001f; }
