// CRC-32C update routines: the table-driven scalar routine (the foundation's), its SSE4.2 twin,
// and their tables.
#include "imagekernels/simd/crc32c_kernels.h"

#include <nmmintrin.h>

#include <cstring>

#include "imagekernels/simd/cpu_features.h"
#include "utils/qrx_crc32.h"

// The register passes through without complement at either end, so a buffer split over several
// calls gives the same value as one call.
uint32_t KrelCrc32cUpdate_scalar(uint32_t crc, const uint8_t* data, size_t length) {
  return QrxCrc32Update(crc, data, length);
}

__attribute__((target("sse4.2"))) uint32_t KrelCrc32cUpdate_sse42(uint32_t crc, const uint8_t* data, size_t length) {
  uint64_t reg = crc;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    // Copying through memcpy permits any alignment of data.
    std::memcpy(&word, data + i, sizeof(word));
    reg = _mm_crc32_u64(reg, word);
  }
  // The 64-bit instruction leaves the upper half zero, so the cast loses nothing. A length of 13
  // takes one word here and five single bytes below.
  uint32_t r = static_cast<uint32_t>(reg);
  for (; i < length; ++i) {
    r = _mm_crc32_u8(r, data[i]);
  }
  return r;
}

namespace {
const KrelCrc32cKernels kScalar = {"scalar", KrelCrc32cUpdate_scalar};
const KrelCrc32cKernels kSse42 = {"sse4.2", KrelCrc32cUpdate_sse42};
}  // namespace

const KrelCrc32cKernels* KrelCrc32cKernelsScalar() { return &kScalar; }
// Asks what the processor has, so QRX_SIMD=scalar does not hide this table.
const KrelCrc32cKernels* KrelCrc32cKernelsSse42() { return KrelCpuDetected().sse42 ? &kSse42 : nullptr; }
const KrelCrc32cKernels* KrelCrc32cKernelsChosen() {
  static const KrelCrc32cKernels* const chosen = KrelCpuForKernels().sse42 ? &kSse42 : &kScalar;
  return chosen;
}
