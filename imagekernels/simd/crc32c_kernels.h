// CRC-32C update routines of the image kernels: the table-driven scalar routine and a twin on
// the processor's CRC32 instruction (same polynomial, same values), one chosen per process.
#ifndef QRX_IMAGEKERNELS_SIMD_CRC32C_KERNELS_H
#define QRX_IMAGEKERNELS_SIMD_CRC32C_KERNELS_H

#include <cstddef>
#include <cstdint>

// Continues a CRC register (no initial or final complement here) over `length` bytes.
using KrelCrc32cUpdateFn = uint32_t (*)(uint32_t crc, const uint8_t* data, size_t length);

// One byte at a time through the foundation's table (QrxCrc32Update).
uint32_t KrelCrc32cUpdate_scalar(uint32_t crc, const uint8_t* data, size_t length);
// Eight bytes at a time with the SSE4.2 CRC32 instruction.
uint32_t KrelCrc32cUpdate_sse42(uint32_t crc, const uint8_t* data, size_t length);

struct KrelCrc32cKernels {
  const char* name;
  KrelCrc32cUpdateFn update;
};

const KrelCrc32cKernels* KrelCrc32cKernelsScalar();
// Null when the processor lacks SSE4.2.
const KrelCrc32cKernels* KrelCrc32cKernelsSse42();
// The table of this process: the fastest that KrelCpuForKernels() allows, chosen at the first call.
const KrelCrc32cKernels* KrelCrc32cKernelsChosen();

#endif  // QRX_IMAGEKERNELS_SIMD_CRC32C_KERNELS_H
