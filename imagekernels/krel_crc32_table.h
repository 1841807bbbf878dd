// The image kernels' own CRC-32C table (Castagnoli, reflected polynomial 0x82F63B78), the same
// 256 entries as the foundation's table; the kernels depend on nothing outside themselves.
#ifndef QRX_IMAGEKERNELS_KREL_CRC32_TABLE_H
#define QRX_IMAGEKERNELS_KREL_CRC32_TABLE_H

#include <cstdint>

extern const uint32_t krelCrc32Table[256];

#endif  // QRX_IMAGEKERNELS_KREL_CRC32_TABLE_H
