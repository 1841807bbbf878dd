#define QRX_MODULE QRX_MODULE_KREL_JPEG

#include "imagekernels/krel_simp_jpeg.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "imagekernels/krel_simp_jpeg_pri_encode.h"
#include "utils/qrx_error.h"

namespace {
// A failing step flushes every open output stream before it returns its code.
uint32_t Fail(uint32_t code) {
  (void)fflush(nullptr);
  return code;
}

constexpr uint64_t kEncodeSubPoolSize = 0x500000;
constexpr uint64_t kEncodeLargePoolFree = 0x9FFFFF;
// The sub-pool manager takes a 32-bit length: the largest multiple of 128 that fits.
constexpr uint64_t kSubPoolMaxSize = 0xFFFFFF80u;
}  // namespace

// ---- Encode -------------------------------------------------------------------------------

// The encoder control and its sub-pool: three blocks of the caller's pool (control record,
// sub-pool buffer, sub-pool manager record).
uint32_t KrelSimpJpegCoder::KrelSimpInitEncodeCtrlMgr() {
  if (encodeCtrlMgr != nullptr) return QRX_OK;
  void* ctrlBlock = (memMgr != nullptr) ? memMgr->KrelMalloc(sizeof(KrelSimpJpegEncodeCtrlMgr)) : nullptr;
  if (ctrlBlock == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  std::memset(ctrlBlock, 0, sizeof(KrelSimpJpegEncodeCtrlMgr));
  // A large pool lends half of its free bytes, so that large pictures can be encoded while the
  // other half stays with the caller.
  uint64_t subPoolSize = kEncodeSubPoolSize;
  const uint64_t freeBytes = memMgr->GetUsefulBufSize();
  if (freeBytes > kEncodeLargePoolFree) {
    subPoolSize = freeBytes / 2;
    if (subPoolSize > kSubPoolMaxSize) subPoolSize = kSubPoolMaxSize;
  }
  void* subPoolBuffer = memMgr->KrelMalloc(subPoolSize);
  if (subPoolBuffer == nullptr) {
    memMgr->KrelFree(ctrlBlock);
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  void* subPoolRecord = memMgr->KrelMalloc(sizeof(KrelSimpMemMgr));
  if (subPoolRecord == nullptr) {
    memMgr->KrelFree(subPoolBuffer);
    memMgr->KrelFree(ctrlBlock);
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  auto* subPool = new (subPoolRecord) KrelSimpMemMgr(subPoolBuffer, static_cast<uint32_t>(subPoolSize));
  encodeCtrlMgr = new (ctrlBlock) KrelSimpJpegEncodeCtrlMgr(subPool);
  return QRX_OK;
}

void KrelSimpJpegCoder::KrelSimpDestroyEncodeCtrlMgr() {
  if (encodeCtrlMgr == nullptr) return;
  KrelSimpMemMgr* subPool = encodeCtrlMgr->GetMemMgr();
  memMgr->KrelFree(subPool->GetRootBuffer());
  subPool->~KrelSimpMemMgr();
  memMgr->KrelFree(subPool);
  encodeCtrlMgr->~KrelSimpJpegEncodeCtrlMgr();
  memMgr->KrelFreeAndNull(&encodeCtrlMgr);
}

uint32_t KrelSimpJpegCoder::KrelSimpEncodeJpeg(const KrelSimpImage* image, uint8_t* output, uint32_t capacity,
                                               uint32_t* outputLength, const KrelSimpJpegEncodeParam* param) {
  const uint32_t ret = KrelSimpInitEncodeCtrlMgr();
  if (ret != QRX_OK) return ret;
  const uint32_t encodeRet = encodeCtrlMgr->KrelStartEncodeJpeg(image, output, capacity, param, outputLength);
  KrelSimpDestroyEncodeCtrlMgr();
  return encodeRet;
}
