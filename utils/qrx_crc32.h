// CRC-32C (Castagnoli), reflected, polynomial 0x82F63B78: the one table and the one table-driven
// routine of the library (the image kernels' scalar update is this routine; its SSE4.2 twin gives
// the same values).
#ifndef QRX_UTILS_QRX_CRC32_H
#define QRX_UTILS_QRX_CRC32_H

#include <cstddef>
#include <cstdint>

extern const uint32_t QRX_CRC32_TABLE[256];

// Continues a CRC register (no initial or final complement here) over `length` bytes.
uint32_t QrxCrc32Update(uint32_t crc, const uint8_t* data, size_t length);

// CRC-32C of `length` bytes; 0 for a length of 0 (data untouched).
uint32_t QrxCrc32(const uint8_t* data, size_t length);

#endif  // QRX_UTILS_QRX_CRC32_H
