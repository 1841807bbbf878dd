// CRC-32C (Castagnoli), reflected, polynomial 0x82F63B78.
#ifndef QRX_UTILS_QRX_CRC32_H
#define QRX_UTILS_QRX_CRC32_H

#include <cstddef>
#include <cstdint>

extern const uint32_t QRX_CRC32_TABLE[256];

// CRC-32C of `length` bytes; 0 for a length of 0 (data untouched).
uint32_t QrxCrc32(const uint8_t* data, size_t length);

#endif  // QRX_UTILS_QRX_CRC32_H
