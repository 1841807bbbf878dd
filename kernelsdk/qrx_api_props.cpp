// The exported slide fingerprint ("openslide.quickhash-1" for programs written for OpenSlide): one
// definition, built on the exported tile index and stored tiles, so that the tool and the Python
// package show the same digits. No C++ exception leaves this file.
#define QRX_MODULE QRX_MODULE_QRX_API_PROPS

#include <cstring>
#include <vector>

#include "kernelsdk/qrx_api_check.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"
#include "utils/qrx_sha256.h"

namespace {

// A tile record in its hashed form: 32 little-endian bytes.
void HashRecord(QrxSha256& sha, const QrxTileRecord& r) {
  uint8_t bytes[32] = {};
  const auto put = [&bytes](size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0, r.x, 4);
  put(4, r.y, 4);
  put(8, r.width, 4);
  put(12, r.height, 4);
  put(16, r.offset, 8);
  put(24, r.bytes, 4);
  sha.Update(bytes, sizeof(bytes));
}

uint32_t QuickHash(QrxFormatFileObj* fp, char out[65]) {
  uint32_t levels = 0;
  QRX_RETURN_IF_ERROR(QrxGetLayerNum(fp, &levels));
  if (levels == 0) {
    QRX_LOG_ERROR("the slide holds no level to fingerprint!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  QrxSha256 sha;
  std::vector<QrxTileRecord> records;
  for (uint32_t level = 0; level < levels; ++level) {
    uint32_t count = 0;
    QRX_RETURN_IF_ERROR(QrxGetTileRecords(fp, level, nullptr, 0, &count));
    records.assign(count, QrxTileRecord{});
    QRX_RETURN_IF_ERROR(QrxGetTileRecords(fp, level, records.data(), count, &count));
    records.resize(count);
    for (const QrxTileRecord& r : records) HashRecord(sha, r);
  }
  // `records` now holds the smallest level's index.
  for (const QrxTileRecord& r : records) {
    QrxImageInfo tile{};
    QRX_RETURN_IF_ERROR(QrxReadStoredTile(fp, levels - 1, r.x, r.y, &tile));
    sha.Update(tile.data, tile.dataLen);
    QrxDestroyImage(&tile);
  }
  const std::string hex = sha.FinalHex();
  std::memcpy(out, hex.c_str(), 65);
  return QRX_OK;
}

}  // namespace

uint32_t QrxGetQuickHash(QrxFormatFileObj* fp, char out[65]) {
  QRX_CHECK_ARGS(fp == nullptr || out == nullptr, "fp=%p, out=%p\n", QrxArg(fp), static_cast<const void*>(out));
  out[0] = '\0';
  const uint32_t ret = QrxGuarded(QRX_MODULE_QRX_API_PROPS, __func__, [&] { return QuickHash(fp, out); });
  if (ret != QRX_OK) out[0] = '\0';
  return ret;
}
