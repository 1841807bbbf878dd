// Full decodes of arbitrary bytes into a buffer sized from the header (capped): the decode
// returns 0 or an error code, touches nothing outside the stream and the buffer, and gives the
// same code, row count and bytes with the scalar kernels as with the vector kernels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "imagekernels/krel_simp_mem.h"

namespace {
constexpr uint64_t kMaxPixels = 1u << 20;

struct Outcome {
  uint32_t code = 0;
  uint32_t dataLen = 0;
};

// Runs the control directly on its own sub-pool with a chosen kernel set, as the facade does.
Outcome DecodeWithKernels(const std::vector<uint8_t>& stream, const KrelJpegDecodeKernels* kernels,
                          std::vector<uint8_t>* out) {
  static std::vector<uint8_t> subPoolBuffer(kKrelDecodeSubPoolSize);
  KrelSimpMemMgr subPool(subPoolBuffer.data(), kKrelDecodeSubPoolSize);
  KrelSimpJpegDecodeCtrlMgr ctrl(&subPool);
  ctrl.SetKernels(kernels);
  KrelSimpImage image;
  image.data = out->data();
  image.bufLen = static_cast<uint32_t>(out->size());
  ctrl.SetStream(stream.data(), static_cast<uint32_t>(stream.size()));
  ctrl.SetImage(&image);
  Outcome o;
  o.code = ctrl.KrelParseHeader();
  if (o.code == 0) o.code = ctrl.KrelJpegStartDecomp();
  if (o.code == 0) o.code = ctrl.KrelParseHeader();
  o.dataLen = image.dataLen;
  return o;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static std::vector<uint8_t> poolBuffer(30u << 20);
  std::vector<uint8_t> stream(data, data + size);
  KrelSimpMemMgr pool(poolBuffer.data(), static_cast<uint32_t>(poolBuffer.size()));
  const uint64_t freeBefore = pool.GetUsefulBufSize();
  KrelSimpJpegCoder coder(&pool);
  KrelSimpJpegMeta meta;
  if (coder.KrelSimpGetJpegInfo(stream.data(), static_cast<uint32_t>(size), &meta) != 0) return 0;
  const uint64_t pixels = uint64_t{meta.width} * meta.height;
  if (pixels > kMaxPixels) return 0;
  // The last byte of the input sometimes shortens the buffer, to reach the full-buffer failure.
  uint64_t bufLen = pixels * 3;
  if (size > 0 && (data[size - 1] & 7) == 0 && bufLen > 0) bufLen -= 1 + data[size - 1] % (bufLen);
  std::vector<uint8_t> out(bufLen);
  KrelSimpImage image;
  image.data = out.data();
  image.bufLen = static_cast<uint32_t>(bufLen);
  const uint32_t code = coder.KrelSimpDecodeJpeg(stream.data(), static_cast<uint32_t>(size), &image);
  if (image.dataLen > bufLen || image.dataLen % (3 * meta.width) != 0) abort();
  if (code == 0 && image.dataLen != pixels * 3) abort();

  const KrelJpegDecodeKernels* vector = KrelJpegDecodeKernelsAvx2();
  if (vector != nullptr) {
    std::vector<uint8_t> scalarOut(bufLen), vectorOut(bufLen);
    const Outcome s = DecodeWithKernels(stream, KrelJpegDecodeKernelsScalar(), &scalarOut);
    const Outcome v = DecodeWithKernels(stream, vector, &vectorOut);
    if (s.code != v.code || s.dataLen != v.dataLen) abort();
    if (memcmp(scalarOut.data(), vectorOut.data(), s.dataLen) != 0) abort();
    if (v.dataLen != image.dataLen || memcmp(vectorOut.data(), out.data(), v.dataLen) != 0) abort();
  }
  if (code == 0 && pool.GetUsefulBufSize() != freeBefore) abort();
  return 0;
}
