// CRC-32C update routines: the table-driven reference and its SSE4.2 twin.
#include "imagekernels/simd/crc32c_kernels.h"

#include <nmmintrin.h>

#include <cstring>

#include "imagekernels/krel_crc32_table.h"

uint32_t KrelCrc32cUpdateC(uint32_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    crc = krelCrc32Table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return crc;
}

namespace {
__attribute__((target("sse4.2"))) uint32_t UpdateSse42(uint32_t crc, const uint8_t* data, size_t length) {
  uint64_t reg = crc;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof(word));
    reg = _mm_crc32_u64(reg, word);
  }
  uint32_t r = static_cast<uint32_t>(reg);
  for (; i < length; ++i) {
    r = _mm_crc32_u8(r, data[i]);
  }
  return r;
}
}  // namespace

KrelCrc32cUpdateFn KrelCrc32cUpdateSse42() { return __builtin_cpu_supports("sse4.2") ? UpdateSse42 : nullptr; }

KrelCrc32cUpdateFn KrelCrc32cUpdateBest() {
  static const KrelCrc32cUpdateFn best =
      KrelCrc32cUpdateSse42() != nullptr ? KrelCrc32cUpdateSse42() : KrelCrc32cUpdateC;
  return best;
}
