// KrelSimplify on a 2 x 2 block of hostile tiles. Input layout:
//   byte 0      bit 0: order (1 column-major), bits 1-2: times - 1, bits 3-4: ratio - 1
//   bytes 1..6  lengths of tiles 0, 1, 2 as little-endian 16-bit values (tile 3 takes the rest)
//   then        the four tiles back to back
// The seeds in corpus/simplify_fuzz are blocks of four small libjpeg baseline tiles (4:2:0,
// 4:2:2, 4:4:4, and one block whose right column is narrower). The run must end in success or
// an error code; the work buffer's surroundings and the output bounds must stay intact.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagekernels/krel_simplify.h"

namespace {
constexpr size_t kWorkSize = 24u << 20;
constexpr size_t kGuard = 4096;
constexpr uint8_t kGuardByte = 0x5C;
constexpr uint32_t kOutSize = 4u << 20;

struct Buffers {
  Buffers() : work(kWorkSize + 2 * kGuard, kGuardByte), out(kOutSize), info(kKrelSimpMaxOutJpegs) {}
  std::vector<uint8_t> work;
  std::vector<uint8_t> out;
  std::vector<KrelSimpTileInfo> info;
};

bool GuardsIntact(const std::vector<uint8_t>& v) {
  for (size_t i = 0; i < kGuard; ++i) {
    if (v[i] != kGuardByte || v[v.size() - 1 - i] != kGuardByte) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Buffers* buffers = new Buffers();
  if (size < 7) return 0;
  const uint8_t control = data[0];
  uint32_t lens[4];
  uint64_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    lens[i] = static_cast<uint32_t>(data[1 + 2 * i]) | (static_cast<uint32_t>(data[2 + 2 * i]) << 8);
    sum += lens[i];
  }
  const size_t payload = size - 7;
  if (sum > payload) return 0;
  lens[3] = static_cast<uint32_t>(payload - sum);

  // The tiles in a heap block of exactly their size, so that any read past them is caught.
  std::vector<uint8_t> tiles(data + 7, data + size);

  KrelSimplifyInParam in;
  in.data = tiles.data();
  in.dataLen = static_cast<uint32_t>(payload);
  in.jpegNum = 4;
  in.jpegLens = lens;
  in.cols = in.rows = 2;
  in.order = control & 1u;
  in.times = 1 + ((control >> 1) & 3u);
  in.ratio = 1 + ((control >> 3) & 3u);
  KrelSimplifyWorkMem work;
  work.buf = buffers->work.data() + kGuard;
  work.size = static_cast<uint32_t>(kWorkSize);
  KrelSimplifyOutParam out;
  out.buf = buffers->out.data();
  out.bufSize = kOutSize;
  out.tileInfo = buffers->info.data();

  const int32_t ret = KrelSimplify(&in, &work, &out);
  if (!GuardsIntact(buffers->work)) abort();
  if (out.used > kOutSize || out.jpegNum > kKrelSimpMaxOutJpegs) abort();
  if (ret == 0) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < out.jpegNum; ++i) total += out.tileInfo[i].length;
    if (total != out.used || out.done != 1 || out.frameNum != in.times) abort();
  }
  return 0;
}
