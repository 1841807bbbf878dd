// Region decodes of arbitrary bytes: the last eight bytes of the input choose a rectangle and the
// rounding, the rest is the stream. The region decode returns 0 or an error code, writes nothing
// outside the rectangle's rows, and whenever the whole decode succeeds, it succeeds too and gives
// exactly the whole decode's pixels cut to the rectangle, with either kernel table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "imagekernels/krel_simp_mem.h"

namespace {
// At three bytes per pixel the cap keeps the whole picture to 3 MiB, which also fits the 32-bit
// bufLen.
constexpr uint64_t kMaxPixels = 1u << 20;
constexpr uint8_t kGuard = 0x5C;

// Builds a control in static storage by placement new, so each call overwrites the control and
// sub-pool of the call before. A pointer from an earlier call must not be used after the next one.
KrelSimpJpegDecodeCtrlMgr* FreshControl(KrelSimpMemMgr** subPool, const KrelJpegDecodeKernels* kernels,
                                        KrelUpsampleRounding rounding, const std::vector<uint8_t>& stream) {
  static std::vector<uint8_t> subPoolBuffer(kKrelDecodeSubPoolSize);
  static std::vector<uint8_t> controlBuffer(sizeof(KrelSimpJpegDecodeCtrlMgr));
  static std::vector<uint8_t> poolRecord(sizeof(KrelSimpMemMgr));
  *subPool = new (poolRecord.data()) KrelSimpMemMgr(subPoolBuffer.data(), kKrelDecodeSubPoolSize);
  auto* ctrl = new (controlBuffer.data()) KrelSimpJpegDecodeCtrlMgr(*subPool);
  ctrl->SetKernels(kernels);
  ctrl->SetUpsampleRounding(rounding);
  ctrl->SetStream(stream.data(), static_cast<uint32_t>(stream.size()));
  return ctrl;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  const uint8_t* choice = data + size - 8;
  // The copy ends where the choice bytes begin, so a read past the stream leaves the heap block
  // instead of landing in them.
  const std::vector<uint8_t> stream(data, data + size - 8);
  const KrelUpsampleRounding rounding = (choice[7] & 1) ? KrelUpsampleRounding::IJG : KrelUpsampleRounding::FORMAT;

  std::vector<const KrelJpegDecodeKernels*> tables = {KrelJpegDecodeKernelsScalar()};
  if (KrelJpegDecodeKernelsAvx2() != nullptr) tables.push_back(KrelJpegDecodeKernelsAvx2());
  for (const KrelJpegDecodeKernels* kernels : tables) {
    KrelSimpMemMgr* subPool = nullptr;
    KrelSimpJpegDecodeCtrlMgr* whole = FreshControl(&subPool, kernels, rounding, stream);
    KrelSimpJpegMeta meta;
    if (whole->KrelParseHeader() != 0 || whole->KrelGetImageInfoNew(&meta) != 0) return 0;
    const uint64_t pixels = uint64_t{meta.width} * meta.height;
    if (pixels == 0 || pixels > kMaxPixels) return 0;
    std::vector<uint8_t> picture(pixels * 3);
    KrelSimpImage image;
    image.data = picture.data();
    image.bufLen = static_cast<uint32_t>(picture.size());
    whole->SetImage(&image);
    const bool wholeOk = whole->KrelJpegStartDecomp() == 0;

    // The rectangle: any position and size, mostly inside the picture.
    const uint32_t x = (choice[0] | choice[1] << 8) % (meta.width + 2);
    // The remainder reaches height + 1, so some rectangles start on or past the bottom edge and
    // must be refused.
    const uint32_t y = (choice[2] | choice[3] << 8) % (meta.height + 2);
    const uint32_t w = 1 + (choice[4] | choice[5] << 8) % meta.width;
    const uint32_t h = 1 + choice[6] % meta.height;
    // The top four bits of choice[7] add 0 to 15 padding bytes per row, while its lowest bit picks
    // the rounding. With w = 10 and choice[7] = 0x35 the stride is 30 + 3 = 33.
    const size_t stride = size_t{3} * w + (choice[7] >> 4);
    std::vector<uint8_t> out(stride * h + 32, kGuard);
    // This takes over the storage behind whole; only picture, meta and wholeOk carry its result
    // on.
    KrelSimpJpegDecodeCtrlMgr* region = FreshControl(&subPool, kernels, rounding, stream);
    if (region->KrelParseHeader() != 0) abort();
    const uint32_t code = region->KrelJpegDecodeRect(x, y, w, h, out.data(), stride);
    // The position tests come first so that the unsigned subtractions cannot wrap.
    const bool inside = x < meta.width && y < meta.height && w <= meta.width - x && h <= meta.height - y;
    if (!inside && code == 0) abort();
    // Row padding and the tail are checked whatever the code was, since a failed decode must keep
    // to its rows too.
    for (uint32_t r = 0; r < h; r++) {
      for (size_t i = size_t{3} * w; i < stride; i++) {
        if (out[r * stride + i] != kGuard) abort();
      }
    }
    for (size_t i = stride * h; i < out.size(); i++) {
      if (out[i] != kGuard) abort();
    }
    // A refused rectangle must leave even its own pixel bytes untouched.
    if (!inside) {
      for (uint8_t v : out) {
        if (v != kGuard) abort();
      }
      continue;
    }
    if (wholeOk) {
      if (code != 0) abort();
      for (uint32_t r = 0; r < h; r++) {
        // The picture has no row padding: with width 100, x = 5, y = 2 and r = 1, the source
        // offset is (3 * 100 + 5) * 3 = 915.
        if (memcmp(out.data() + r * stride, picture.data() + ((uint64_t{y} + r) * meta.width + x) * 3, size_t{3} * w) !=
            0) {
          abort();
        }
      }
    }
  }
  return 0;
}
