// The coder facade: creates a control in its own sub-pool of the caller's pool for every
// decode and encode, runs it, and hands the whole sub-pool back in one step.
#define QRX_MODULE QRX_MODULE_KREL_JPEG

#include "imagekernels/krel_simp_jpeg.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "imagekernels/krel_simp_jpeg_pri_encode.h"
#include "utils/qrx_error.h"

namespace {
// A failing step writes no text; it flushes every open output stream before it returns its code.
[[nodiscard]] uint32_t Fail(uint32_t code) {
  (void)fflush(nullptr);
  return code;
}

constexpr uint64_t kEncodeSubPoolSize = 0x500000;
constexpr uint64_t kEncodeLargePoolFree = 0x9FFFFF;
// The sub-pool manager takes a 32-bit length: the largest multiple of 128 that fits.
constexpr uint64_t kSubPoolMaxSize = 0xFFFFFF80u;
}  // namespace

KrelSimpJpegCoder::~KrelSimpJpegCoder() { KrelSimpDestroyDecodeCtrlMgr(); }

// ---- Decode -------------------------------------------------------------------------------

uint32_t KrelSimpJpegCoder::KrelSimpInitDecodeCtrlMgr() {
  if (decodeCtrlMgr != nullptr) {
    decodeCtrlMgr->ClearState();
    return QRX_OK;
  }
  if (memMgr == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  void* record = memMgr->KrelMalloc(sizeof(KrelSimpJpegDecodeCtrlMgr));
  if (record == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  memset(record, 0, sizeof(KrelSimpJpegDecodeCtrlMgr));
  void* subPoolBuffer = memMgr->KrelMalloc(kKrelDecodeSubPoolSize);
  if (subPoolBuffer == nullptr) {
    memMgr->KrelFree(record);
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  void* subPoolRecord = memMgr->KrelMalloc(sizeof(KrelSimpMemMgr));
  if (subPoolRecord == nullptr) {
    memMgr->KrelFree(subPoolBuffer);
    memMgr->KrelFree(record);
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  auto* subPool = new (subPoolRecord) KrelSimpMemMgr(subPoolBuffer, kKrelDecodeSubPoolSize);
  decodeCtrlMgr = new (record) KrelSimpJpegDecodeCtrlMgr(subPool);
  decodeCtrlMgr->SetDerivedCache(&derivedCache);
  return QRX_OK;
}

void KrelSimpJpegCoder::KrelSimpDestroyDecodeCtrlMgr() {
  if (decodeCtrlMgr == nullptr) {
    return;
  }
  KrelSimpMemMgr* subPool = decodeCtrlMgr->GetMemMgr();
  memMgr->KrelFree(subPool->GetRootBuffer());
  subPool->~KrelSimpMemMgr();
  memMgr->KrelFree(subPool);
  memMgr->KrelFree(decodeCtrlMgr);  // trivially destructible: no destructor to run
  decodeCtrlMgr = nullptr;
}

uint32_t KrelSimpJpegCoder::KrelSimpGetJpegInfo(const uint8_t* stream, uint32_t length, KrelSimpJpegMeta* meta) {
  if (meta == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  QRX_RETURN_IF_ERROR(KrelSimpInitDecodeCtrlMgr());
  decodeCtrlMgr->SetStream(stream, length);
  uint32_t ret = decodeCtrlMgr->KrelParseHeader();
  if (ret != QRX_OK) {
    return Fail(ret);  // the control stays for the next call to reuse
  }
  ret = decodeCtrlMgr->KrelGetImageInfoNew(meta);
  KrelSimpDestroyDecodeCtrlMgr();
  return ret == QRX_OK ? QRX_OK : Fail(ret);
}

uint32_t KrelSimpJpegCoder::KrelSimpDecodeJpeg(const uint8_t* stream, uint32_t length, KrelSimpImage* image,
                                               KrelUpsampleRounding rounding) {
  if (image == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  QRX_RETURN_IF_ERROR(KrelSimpInitDecodeCtrlMgr());
  decodeCtrlMgr->SetStream(stream, length);
  decodeCtrlMgr->SetImage(image);
  decodeCtrlMgr->SetUpsampleRounding(rounding);
  uint32_t ret = decodeCtrlMgr->KrelParseHeader();
  if (ret == QRX_OK) {
    ret = decodeCtrlMgr->KrelJpegStartDecomp();
  }
  if (ret == QRX_OK) {
    ret = ParseStreamEnd();
  }
  if (ret != QRX_OK) {
    return Fail(ret);  // the control stays; the coder's destructor or the next call removes it
  }
  KrelSimpDestroyDecodeCtrlMgr();
  return QRX_OK;
}

uint32_t KrelSimpJpegCoder::KrelSimpDecodeJpegRect(const uint8_t* stream, uint32_t length, uint32_t x, uint32_t y,
                                                   uint32_t width, uint32_t height, KrelUpsampleRounding rounding,
                                                   uint8_t* out, size_t stride) {
  QRX_RETURN_IF_ERROR(KrelSimpInitDecodeCtrlMgr());
  decodeCtrlMgr->SetStream(stream, length);
  decodeCtrlMgr->SetUpsampleRounding(rounding);
  uint32_t ret = decodeCtrlMgr->KrelParseHeader();
  if (ret == QRX_OK) {
    ret = decodeCtrlMgr->KrelJpegDecodeRect(x, y, width, height, out, stride);
  }
  if (ret == QRX_OK && decodeCtrlMgr->AllRowsDecoded()) {
    ret = ParseStreamEnd();
  }
  if (ret != QRX_OK) {
    return Fail(ret);  // the control stays, as after a failed whole decode
  }
  KrelSimpDestroyDecodeCtrlMgr();
  return QRX_OK;
}

// The marker after the entropy-coded data: an EOI that ends the stream exactly.
uint32_t KrelSimpJpegCoder::ParseStreamEnd() {
  QRX_RETURN_IF_ERROR(decodeCtrlMgr->KrelParseHeader());
  if (!decodeCtrlMgr->IsEoiSeen()) {
    return QRX_ERR(QRX_KIND_INVALID);  // segments after the data used up the allowance before any EOI
  }
  return QRX_OK;
}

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
                                               uint32_t* outputLength, const KrelSimpJpegEncodeParam* param,
                                               uint64_t rowStride) {
  QRX_RETURN_IF_ERROR(KrelSimpInitEncodeCtrlMgr());
  const uint32_t encodeRet =
      encodeCtrlMgr->KrelStartEncodeJpeg(image, output, capacity, param, outputLength, rowStride);
  KrelSimpDestroyEncodeCtrlMgr();
  return encodeRet;
}
