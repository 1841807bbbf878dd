// CRC-32C update routines of the image kernels: the table-driven reference and a twin on the
// processor's CRC32 instruction (same polynomial, same values), picked at run time.
#ifndef QRX_IMAGEKERNELS_SIMD_CRC32C_KERNELS_H
#define QRX_IMAGEKERNELS_SIMD_CRC32C_KERNELS_H

#include <cstddef>
#include <cstdint>

// Continues a CRC register (no initial or final complement here) over `length` bytes.
using KrelCrc32cUpdateFn = uint32_t (*)(uint32_t crc, const uint8_t* data, size_t length);

// One byte at a time through krelCrc32Table.
uint32_t KrelCrc32cUpdateC(uint32_t crc, const uint8_t* data, size_t length);
// Eight bytes at a time with the SSE4.2 CRC32 instruction; null when the processor lacks it.
KrelCrc32cUpdateFn KrelCrc32cUpdateSse42();
// The fastest routine the processor runs.
KrelCrc32cUpdateFn KrelCrc32cUpdateBest();

#endif  // QRX_IMAGEKERNELS_SIMD_CRC32C_KERNELS_H
