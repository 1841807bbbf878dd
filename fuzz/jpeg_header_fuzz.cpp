// Header queries on arbitrary bytes: KrelSimpGetJpegInfo returns 0 or an error code, reads
// nothing outside the stream, and reports only facts the decoder accepts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static std::vector<uint8_t> poolBuffer(12u << 20);
  // An exact-size copy, so that AddressSanitizer sees any read past the stream.
  std::vector<uint8_t> stream(data, data + size);
  KrelSimpMemMgr pool(poolBuffer.data(), static_cast<uint32_t>(poolBuffer.size()));
  const uint64_t freeBefore = pool.GetUsefulBufSize();
  {
    KrelSimpJpegCoder coder(&pool);
    KrelSimpJpegMeta meta;
    const uint32_t code = coder.KrelSimpGetJpegInfo(stream.data(), static_cast<uint32_t>(size), &meta);
    if (code == 0) {
      if (meta.width == 0 || meta.height == 0 || meta.channel != 3 || meta.comLen > 32 || meta.quality % 5 != 0)
        abort();
      if (meta.downSampleFactor != 1 && meta.downSampleFactor != 3 && meta.downSampleFactor != 7) abort();
    }
    // A second query on the same coder, reusing a control a failure left behind.
    (void)coder.KrelSimpGetJpegInfo(stream.data(), static_cast<uint32_t>(size), &meta);
  }
  if (pool.GetUsefulBufSize() != freeBefore) abort();  // everything went back to the pool
  return 0;
}
