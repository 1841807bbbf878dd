/*
 * Builds the checksum table at compile time and runs a byte-at-a-time CRC over it. QrxCrc32 starts
 * the register at all ones and complements the result. To checksum data in pieces, a caller does
 * those two steps itself and passes each returned register to the next QrxCrc32Update.
 */
#include "utils/qrx_crc32.h"

#include <array>

namespace {
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = i;
    for (int bit = 0; bit < 8; ++bit) {
      // The lowest bit leaves first. Index 0x80 is shifted down to 1 in seven steps, and the
      // eighth step leaves the polynomial alone in the register.
      reg = (reg & 1u) ? (reg >> 1) ^ kCrc32cPoly : reg >> 1;
    }
    table[i] = reg;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0xF26B8303u, "CRC-32C table entry 1");
static_assert(kTable[0x80] == kCrc32cPoly, "entry 0x80 is the polynomial itself");
static_assert(kTable[0xFF] == 0xAD7D5351u, "last entry of the CRC-32C table");
}  // namespace

const uint32_t QRX_CRC32_TABLE[256] = {
#define QRX_CRC_ROW(i) \
  kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], kTable[i + 6], kTable[i + 7]
    QRX_CRC_ROW(0),   QRX_CRC_ROW(8),   QRX_CRC_ROW(16),  QRX_CRC_ROW(24),  QRX_CRC_ROW(32),  QRX_CRC_ROW(40),
    QRX_CRC_ROW(48),  QRX_CRC_ROW(56),  QRX_CRC_ROW(64),  QRX_CRC_ROW(72),  QRX_CRC_ROW(80),  QRX_CRC_ROW(88),
    QRX_CRC_ROW(96),  QRX_CRC_ROW(104), QRX_CRC_ROW(112), QRX_CRC_ROW(120), QRX_CRC_ROW(128), QRX_CRC_ROW(136),
    QRX_CRC_ROW(144), QRX_CRC_ROW(152), QRX_CRC_ROW(160), QRX_CRC_ROW(168), QRX_CRC_ROW(176), QRX_CRC_ROW(184),
    QRX_CRC_ROW(192), QRX_CRC_ROW(200), QRX_CRC_ROW(208), QRX_CRC_ROW(216), QRX_CRC_ROW(224), QRX_CRC_ROW(232),
    QRX_CRC_ROW(240), QRX_CRC_ROW(248)
#undef QRX_CRC_ROW
};

uint32_t QrxCrc32Update(uint32_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // One table entry stands for eight of the bit steps in MakeTable.
    crc = (crc >> 8) ^ QRX_CRC32_TABLE[(crc ^ data[i]) & 0xFFu];
  }
  return crc;
}

uint32_t QrxCrc32(const uint8_t* data, size_t length) {
  // For no bytes the formula would give 0 as well; a null pointer also yields 0, whatever the
  // length, so the result alone does not show it.
  if (length == 0 || data == nullptr) {
    return 0;
  }
  return QrxCrc32Update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}
