// The exported functions of the levels' coding: the writer's caller states how its tiles were
// coded, and a reader asks how each level was coded (recorded in the file, or estimated from the
// level's first stored tile). Argument checks as in qrx_api.cpp: one line on standard error and a
// code of this module. No C++ exception leaves this file.
#define QRX_MODULE QRX_MODULE_LEVEL_CODING

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "imagekernels/krel_simplify.h"
#include "kernelsdk/file_decode.h"
#include "kernelsdk/file_encode.h"
#include "kernelsdk/level_coding.h"
#include "kernelsdk/qrx_api_check.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

// The record's documented layout.
static_assert(sizeof(QrxLevelCoding) == 16 && offsetof(QrxLevelCoding, quality) == 0 &&
                  offsetof(QrxLevelCoding, sampling) == 4 && offsetof(QrxLevelCoding, source) == 8 &&
                  offsetof(QrxLevelCoding, reserved) == 12,
              "QrxLevelCoding is 16 bytes as qrx_sdk.h describes it");

namespace {

// The guard of this file's exported functions: its module byte on an escaping exception.
template <typename Operation>
[[nodiscard]] uint32_t Guarded(const char* func, Operation&& operation) {
  return QrxGuarded(QRX_MODULE, func, std::forward<Operation>(operation));
}

// The statement of a writer that has taken no tile yet.
[[nodiscard]] uint32_t StateTileCoding(QrxFormatFileObj& handle, uint32_t quality, uint32_t sampling) {
  QrxWriter* writer = handle.AsWriter();
  if (writer == nullptr) {
    QRX_LOG_ERROR("the tile coding is stated to a writer, this handle is a reader!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  QrxWriter& fp = *writer;
  std::lock_guard<std::mutex> lock(fp.opMutex);
  if (fp.writerState != WriterState::kOpen || fp.IsFlushed()) {
    QRX_LOG_ERROR("the writer takes no more data, the tile coding comes too late!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (fp.tileCount != 0) {
    // The lower levels of the tiles already taken may be built with the estimate by now.
    QRX_LOG_ERROR("the tile coding comes after %d tiles, it must come before the first!\n", fp.tileCount);
    return QRX_ERR(QRX_KIND_STATE);
  }
  fp.statedQuality = quality;
  fp.statedSampling = QrxFactorOfSampling(sampling);
  fp.Journal(qrxjournal::kCoding, qrxjournal::Payload().U32(quality).U32(sampling));
  QRX_LOG_DEBUG("tile coding stated: quality=%u, sampling=%u\n", quality, sampling);
  return QRX_OK;
}

// The coding of `level` as estimated from its first stored tile's header.
[[nodiscard]] uint32_t EstimateLevelCoding(QrxFormatFileObj* fp, uint32_t level, QrxLevelCoding& coding) {
  QrxTileRecord first{};
  uint32_t count = 0;
  QRX_RETURN_IF_ERROR(QrxGetTileRecords(fp, level, &first, 1, &count));
  if (count == 0) {
    QRX_LOG_ERROR("level %u has no stored tile to estimate its coding from!\n", level);
    return QRX_ERR(QRX_KIND_STATE);
  }
  QrxImageInfo tile{};
  QRX_RETURN_IF_ERROR(QrxReadStoredTile(fp, level, first.x, first.y, &tile));
  KrelJpegStreamInfo info;
  const uint32_t ret = KrelJpegGetInfo(tile.data, tile.dataLen, &info);
  QrxDestroyImage(&tile);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("the header of level %u's tile at (%u, %u) cannot be read! ret=0x%08X\n", level, first.x, first.y,
                  ret);
    return ret;
  }
  coding.quality = info.quality;
  coding.sampling = QrxSamplingOfFactor(info.downSampleFactor);
  coding.source = QRX_CODING_ESTIMATED;
  return QRX_OK;
}

}  // namespace

uint32_t QrxSetTileCoding(QrxFormatFileObj* fp, uint32_t quality, uint32_t sampling) {
  QRX_CHECK_ARGS(fp == nullptr, "fp=%p\n", QrxArg(fp));
  QRX_CHECK_ARGS(quality < 1 || quality > 100 || !QrxIsNamedSampling(sampling), "quality=%u, sampling=%u\n", quality,
                 sampling);
  return Guarded(__func__, [&] { return StateTileCoding(*fp, quality, sampling); });
}

uint32_t QrxGetLevelCoding(QrxFormatFileObj* fp, uint32_t level, QrxLevelCoding* coding) {
  QRX_CHECK_ARGS(fp == nullptr || coding == nullptr, "fp=%p, coding=%p\n", QrxArg(fp), QrxArg(coding));
  QrxReader* reader = fp->AsReader();
  if (reader == nullptr) {
    QRX_LOG_ERROR("the level coding is asked of a reader, this handle is a writer!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint32_t layerNum = 0;
  QRX_RETURN_IF_ERROR(reader->GetLayerNum(layerNum));
  QRX_CHECK_ARGS(level >= layerNum, "level=%u, layerNum=%u\n", level, layerNum);
  memset(coding, 0, sizeof(*coding));
  return Guarded(__func__, [&]() -> uint32_t {
    const auto& infos = fp->PrivateInfos();
    const auto it = infos.find(QRX_UID_LEVEL_CODING);
    std::vector<QrxLevelCoding> recorded;
    if (it != infos.end() && it->second && it->second->data &&
        QrxDecodeLevelCoding(it->second->data.get(), it->second->length, &recorded) && level < recorded.size()) {
      *coding = recorded[level];
      return QRX_OK;
    }
    return EstimateLevelCoding(fp, level, *coding);
  });
}
