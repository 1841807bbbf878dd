// The exported C functions: argument checks (one line on standard error and a code of this
// module), the handle's role (writer or reader, resolved once per call), then the operation of
// that role. No C++ exception leaves this file.
#define QRX_MODULE QRX_MODULE_QRX_API

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernelsdk/file_common.h"
#include "kernelsdk/file_decode.h"
#include "kernelsdk/file_encode.h"
#include "kernelsdk/qrx_api_check.h"
#include "kernelsdk/qrx_api_open.h"
#include "kernelsdk/qrx_api_role.h"
#include "kernelsdk/reader_pixels.h"
#include "kernelsdk/region_draw.h"
#include "kernelsdk/url_source.h"
#include "qrx_sdk.h"
#include "utils/bounds_check.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

// The limit is inclusive: both tile writers compare with >, so a tile of exactly 2,097,152 bytes
// is accepted and one byte more is refused before the writer sees it. The attached pictures are
// not measured against it.
constexpr uint32_t kMaxTileDataLen = 0x200000;
// Bounds the strnlen in FieldText, so it must not exceed the declared size of the scanner fields.
// CopyScannerField carries the same 256 in its parameter type; a change of the field size has to
// reach both.
constexpr size_t kScannerFieldLen = 256;

// The guard of this file's exported functions: its module byte on an escaping exception.
template <typename Operation>
[[nodiscard]] uint32_t Guarded(const char* func, Operation&& operation) {
  // `func` comes from the caller because __func__ inside a lambda names the lambda's call
  // operator, not the exported function. Exported functions therefore evaluate __func__ outside
  // the lambda they pass.
  return QrxGuarded(QRX_MODULE, func, std::forward<Operation>(operation));
}

// A scanner field: text up to its first zero byte, never past its 256 bytes.
std::string FieldText(const char* field) { return std::string(field, strnlen(field, kScannerFieldLen)); }

// ---- the role of a handle, resolved once per call ----

// Runs `operation` on the writer behind `fp`; a reader handle is refused (kind 0xFD) untouched.
template <typename Operation>
[[nodiscard]] uint32_t OnWriter(QrxFormatFileObj* fp, Operation&& operation) {
  // The role is looked up before the operation runs, so on a reader handle the lambda is never
  // entered. What the caller prepared before this call, such as a filled info struct, is simply
  // dropped.
  QrxWriter* writer = QrxWriterOf(fp);
  return writer == nullptr ? QRX_ERR(QRX_KIND_STATE) : operation(*writer);
}

// Runs `operation` on the reader behind `fp`; a writer handle is refused (kind 0xFD) untouched.
template <typename Operation>
[[nodiscard]] uint32_t OnReader(QrxFormatFileObj* fp, Operation&& operation) {
  QrxReader* reader = QrxReaderOf(fp);
  return reader == nullptr ? QRX_ERR(QRX_KIND_STATE) : operation(*reader);
}

// Releases a handle of either role: a writer whose file was neither flushed nor stopped is stopped
// first, so that its tasks end and its scan is discarded.
void ReleaseHandle(QrxFormatFileObj* fp, const char* func) {
  // Null for a reader, which then goes straight to the delete. A writer already in kStopped is not
  // stopped a second time.
  QrxWriter* writer = fp->AsWriter();
  if (writer != nullptr && !writer->IsFlushed() && writer->writerState != WriterState::kStopped) {
    (void)Guarded(func, [&] { return writer->StopWrite(); });
  }
  // Reached whatever StopWrite returned or threw: Guarded turns an exception into a code, and the
  // code is dropped because the destroy functions return nothing. The stop has to come first, as
  // it works on the object deleted here.
  delete fp;
}

// Stores one attached picture; shared by the three picture writers.
[[nodiscard]] uint32_t QrxAddImage(QrxFormatFileObj* fp, AttachedImageType type, uint32_t width, uint32_t height,
                                   uint32_t dataLen, const uint8_t* data) {
  // Both pointers are checked here once for the label, preview and thumbnail writers, so a refusal
  // is the same for all three. The sizes are not checked at this point; they travel in `info` to
  // SetAttachedImage.
  QRX_CHECK_ARGS(fp == nullptr || data == nullptr, "fp=%p, data=%p\n", QrxArg(fp), QrxArg(data));
  return Guarded(__func__, [&] {
    QrxAttachedImageInfo info(type);
    info.width = width;
    info.height = height;
    info.dataOffset = 0;
    info.dataLength = dataLen;
    return OnWriter(fp, [&](QrxWriter& writer) { return writer.SetAttachedImage(info, data); });
  });
}

}  // namespace

// ======== lifecycle ========

QrxFormatFileObj* GetQrxWriter(const char* fileName, uint32_t parallelNum) {
  QRX_CHECK_ARGS_OR_RETURN(fileName == nullptr, nullptr, "fileName=%p\n", QrxArg(fileName));
  QRX_CHECK_ARGS_OR_RETURN(parallelNum == 0, nullptr, "parallelNum=%u\n", parallelNum);
  // hardware_concurrency may return 0 when the number is unknown; the request is then kept as it
  // is. Otherwise it is lowered to the number of hardware threads: a request for 64 on a machine
  // with 16 gives 16 and a warning, not a failure.
  const unsigned maxParallelNum = std::thread::hardware_concurrency();
  if (maxParallelNum != 0 && maxParallelNum < parallelNum) {
    fprintf(stderr, "warning! parallelNum(%u) is large than maxParallelNum(%u)\n", parallelNum, maxParallelNum);
    parallelNum = maxParallelNum;
  }
  try {
    // The unique_ptr owns the writer until release(), so a failed file creation or an exception
    // from StartWorkers destroys it on the way out. The caller sees nullptr in each of these cases
    // and has nothing to release.
    auto handle = std::make_unique<QrxWriter>(parallelNum);
    handle->StartWorkers();
    if (handle->CreateQrxFormatFile(fileName) != QRX_OK) {
      return nullptr;
    }
    // From here the caller owns the handle and gives it back through DestroyQrxWriter, whose
    // delete matches this allocation.
    return handle.release();
  } catch (...) {
    // Memory or threads exhausted while building the handle.
    return nullptr;
  }
}

void DestroyQrxWriter(QrxFormatFileObj* fp) {
  // The empty second argument is the return value: this function returns void, so the macro has to
  // expand to a plain return.
  QRX_CHECK_ARGS_OR_RETURN(fp == nullptr, , "fp=%p\n", QrxArg(fp));
  // A handle of the wrong role only earns a warning. ReleaseHandle asks the object itself for its
  // role, so a reader passed here is released as completely as by DestroyQrxReader.
  if (fp->AsWriter() == nullptr) {
    fprintf(stderr, "warning! fp=%p is a reader handle, released as one\n", static_cast<void*>(fp));
  }
  ReleaseHandle(fp, __func__);
}

void DestroyQrxReader(QrxFormatFileObj* fp) {
  if (fp == nullptr) {
    fprintf(stderr, "fp is nullptr!\n");
    return;
  }
  // The mirror case of DestroyQrxWriter: a writer released here still passes through the stop in
  // ReleaseHandle, so an unfinished scan is ended before the delete.
  if (fp->AsReader() == nullptr) {
    fprintf(stderr, "warning! fp=%p is a writer handle, released as one\n", static_cast<void*>(fp));
  }
  ReleaseHandle(fp, __func__);
}

// ======== writer family ========

uint32_t QrxWriteEquipInfo(QrxFormatFileObj* fp, const QrxScannerInfo* scannerInfo) {
  QRX_CHECK_ARGS(fp == nullptr || scannerInfo == nullptr, "fp=%p, scannerInfo=%p\n", QrxArg(fp), QrxArg(scannerInfo));
  return Guarded(__func__, [&] {
    EquipmentInfo info;
    // The four fields go through FieldText because a name that fills its 256 bytes has no
    // terminating zero; building a std::string straight from the pointer would read past the
    // field.
    info.manufacturer = FieldText(scannerInfo->manufacturer);
    info.modelName = FieldText(scannerInfo->modelName);
    info.serialNumber = FieldText(scannerInfo->serialNumber);
    info.softwareVersion = FieldText(scannerInfo->softwareVersion);
    return OnWriter(fp, [&](QrxWriter& writer) { return writer.SetEquipmentInfo(info); });
  });
}

uint32_t QrxWriteLabelImg(QrxFormatFileObj* fp, uint32_t width, uint32_t height, uint32_t dataLen,
                          const uint8_t* data) {
  return QrxAddImage(fp, LABEL_IMAGE, width, height, dataLen, data);
}

uint32_t QrxWritePrevImg(QrxFormatFileObj* fp, uint32_t width, uint32_t height, uint32_t dataLen, const uint8_t* data) {
  return QrxAddImage(fp, PREVIEW_IMAGE, width, height, dataLen, data);
}

uint32_t QrxWriteThumbImg(QrxFormatFileObj* fp, uint32_t width, uint32_t height, uint32_t dataLen,
                          const uint8_t* data) {
  return QrxAddImage(fp, THUMBNAIL_IMAGE, width, height, dataLen, data);
}

uint32_t QrxSetScanConfig(QrxFormatFileObj* fp, const QrxConfigInfo* cfg) {
  QRX_CHECK_ARGS(fp == nullptr || cfg == nullptr, "fp=%p, cfg=%p\n", QrxArg(fp), QrxArg(cfg));
  return Guarded(__func__, [&] {
    QrxScanConfig config;
    // The scan mode is fixed here and not taken from the caller.
    config.scanMode = 4;
    config.tileWidth = cfg->tileWidth;
    config.tileHeight = cfg->tileHeight;
    config.imageWidth = cfg->imageWidth;
    config.imageHeight = cfg->imageHeight;
    config.scanRatio = cfg->scanRatio;
    config.downsamplingRatio = cfg->downsamplingRatio;
    config.mpp = cfg->mpp;
    // Also fixed: cfg->downsamplingMode is ignored on write, although QrxReadConfig does report
    // the mode that the reader returns. A caller who sets another mode gets no error.
    config.downsamplingMode = 0;
    return OnWriter(fp, [&](QrxWriter& writer) { return writer.SetScanConfiguration(config); });
  });
}

uint32_t QrxAddRoiInfo(QrxFormatFileObj* fp, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  QRX_CHECK_ARGS(fp == nullptr, "fp=%p\n", QrxArg(fp));
  return Guarded(__func__, [&] {
    const RoiInfo roi{x, y, width, height};
    // The 0 is the image the region is added to; this function offers no way to name another one.
    // The rectangle is handed on without a check of its own.
    return OnWriter(fp, [&](QrxWriter& writer) { return writer.AddRoiInfoForImage(0, roi); });
  });
}

uint32_t QrxWriteImageSingle(QrxFormatFileObj* fp, const QrxImageInfo* tile) {
  QRX_CHECK_ARGS(fp == nullptr || tile == nullptr || tile->data == nullptr || tile->dataLen > kMaxTileDataLen,
                 "fp=%p, tile=%p\n", QrxArg(fp), QrxArg(tile));
  return Guarded(__func__, [&] {
    // WriteSingleImg takes a pointer to a non-const struct, while the caller's tile is const, so
    // it gets a copy. The copy is shallow: its `data` still points to the caller's bytes.
    QrxImageInfo copy = *tile;
    // The 0 is the focal plane position, the argument QrxWriteImageToPlane fills from its caller.
    // Writing here is thus the same as writing to position 0 there.
    return OnWriter(fp, [&](QrxWriter& writer) { return writer.WriteSingleImg(&copy, 0); });
  });
}

uint32_t QrxWriteImageMulti(QrxFormatFileObj* fp, uint32_t count, const QrxImageInfo* tiles) {
  QRX_CHECK_ARGS(fp == nullptr || tiles == nullptr, "fp=%p, tiles=%p\n", QrxArg(fp), QrxArg(tiles));
  // Not wrapped in Guarded itself: the loop only calls QrxWriteImageSingle, which checks and
  // guards each tile on its own.
  return OnWriter(fp, [&](QrxWriter& writer) -> uint32_t {
    // Stops at the first tile that fails and returns its code. The tiles before it have already
    // been handed to the writer and are not taken back, and the index of the failing tile is not
    // reported. A count of 0 succeeds on a writer handle, but `tiles` must still be non-null.
    for (uint32_t i = 0; i < count; ++i) {
      QRX_RETURN_IF_ERROR(QrxWriteImageSingle(&writer, &tiles[i]));
    }
    return QRX_OK;
  });
}

uint32_t QrxWritePrivateInfo(QrxFormatFileObj* fp, const QrxPrivateInfo* privInfo) {
  QRX_CHECK_ARGS(fp == nullptr || privInfo == nullptr || privInfo->data == nullptr, "fp=%p, privInfo=%p\n", QrxArg(fp),
                 QrxArg(privInfo));
  return Guarded(__func__,
                 [&] { return OnWriter(fp, [&](QrxWriter& writer) { return writer.WritePrivateInfo(*privInfo); }); });
}

uint32_t QrxFlushFile(QrxFormatFileObj* fp) {
  QRX_CHECK_ARGS(fp == nullptr, "fp=%p\n", QrxArg(fp));
  return Guarded(__func__, [&] {
    return OnWriter(fp, [&](QrxWriter& writer) {
      // The scan result is flushed before the file. If that first step fails, its code is returned
      // and FlushQrxFormatFile is not called.
      const uint32_t ret = writer.FlushScanResult();
      return ret != QRX_OK ? ret : writer.FlushQrxFormatFile();
    });
  });
}

uint32_t QrxStopWrite(QrxFormatFileObj* fp) {
  QRX_CHECK_ARGS(fp == nullptr, "fp=%p\n", QrxArg(fp));
  return Guarded(__func__, [&] { return OnWriter(fp, [&](QrxWriter& writer) { return writer.StopWrite(); }); });
}

// ======== reader family ========

namespace {
// QrxReadImg sizes its buffer as width x height x 3 plus this slack and refuses larger requests.
constexpr uint64_t kReadImgSlack = 0x4000;
// Applies to the sum with the slack, 1,073,741,823 bytes at most. A square of 18,918 pixels a side
// still passes (1,073,672,172 + 16,384 bytes); 20,000 a side needs over 1.2 billion and is
// refused.
constexpr uint64_t kReadImgMaxSize = 0x3FFFFFFF;

// Copies `text` into a 256-byte scanner field: up to 256 bytes (exactly 256 leave no terminating
// zero); a longer text leaves the field all zero.
void CopyScannerField(char (&field)[256], const std::string& text) {
  // `field` is a reference to an array, so sizeof gives 256 and not the size of a pointer. A
  // longer text is skipped, not cut; that the field then reads as zeros depends on the caller
  // having cleared the struct first.
  if (text.size() <= sizeof(field)) {
    (void)memcpy_s(field, sizeof(field), text.data(), text.size());
  }
}

// The three picture readers: a working buffer of the picture's length (bounded by the bytes the
// file really holds for it), the read, then a fresh copy for the caller.
[[nodiscard]] uint32_t ReadAttachedPicture(QrxReader* fp, QrxImageInfo* out, AttachedImageType type) {
  // The length for the chosen type; a type other than label or preview falls through to the
  // thumbnail, here and in the choice of the read below.
  const uint32_t length = type == LABEL_IMAGE     ? fp->GetLabelLen()
                          : type == PREVIEW_IMAGE ? fp->GetPrevLen()
                                                  : fp->GetThumbLen();
  const uint64_t capacity = std::min<uint64_t>(length, fp->GetAttachedBytesInFile(type));
  // Owns the working buffer, so the early returns below release it without further code.
  QrxAttachedImageInfo work(type);
  work.data = QrxAllocBuffer(static_cast<size_t>(capacity));
  if (work.data == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  work.dataLength = capacity;
  // Runs before `out` is touched: after a failed read the caller's struct still holds what it held
  // before the call.
  QRX_RETURN_IF_ERROR(type == LABEL_IMAGE     ? fp->ReadLabelImage(work)
                      : type == PREVIEW_IMAGE ? fp->ReadPreviewImage(work)
                                              : fp->ReadThumbnailImage(work));
  (void)memset_s(out, sizeof(*out), 0, sizeof(*out));
  // The size comes from the read, which fills it into `work`; only the length was known
  // beforehand.
  out->width = work.width;
  out->height = work.height;
  // A separate buffer from QrxMalloc, because the caller releases it through QrxDestroyImage,
  // which calls QrxFree; the working buffer ends with this function. If the allocation fails,
  // `out` keeps the width and height, a null `data` and a length of 0.
  out->data = static_cast<uint8_t*>(QrxMalloc(length));
  if (out->data == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  if (length != 0) {
    std::memcpy(out->data, work.data.get(), length);
  }
  out->dataLen = length;
  return QRX_OK;
}
}  // namespace

QrxFormatFileObj* GetQrxReader(const char* fileName) {
  if (fileName == nullptr) {
    fprintf(stderr, "fileName is nullptr!\n");
    return nullptr;
  }
  // Starts as null, and the code of GetQrxReaderEx is dropped, so a null handle is the one sign of
  // failure here. Callers who need the reason use the Ex form.
  QrxFormatFileObj* reader = nullptr;
  (void)GetQrxReaderEx(fileName, &reader);
  return reader;
}

QrxFormatFileObj* GetQrxReaderFromIo(const QrxIoSource* io) {
  // Both callbacks are required, the size as well as the read; a source lacking either is refused
  // before an open is tried.
  QRX_CHECK_ARGS_OR_RETURN(io == nullptr || io->size == nullptr || io->readAt == nullptr, nullptr, "io=%p\n",
                           QrxArg(io));
  QrxFormatFileObj* reader = nullptr;
  (void)GetQrxReaderFromIoEx(io, &reader);
  return reader;
}

// No options and no error buffer: the Ex form skips its text handling when `error` is null.
QrxFormatFileObj* GetQrxReaderFromUrl(const char* url) { return GetQrxReaderFromUrlEx(url, nullptr, nullptr, 0); }

QrxFormatFileObj* GetQrxReaderFromUrlEx(const char* url, const QrxUrlOptions* options, char* error, size_t errorCap) {
  // Cleared before the argument check, so a buffer with room holds a valid string in every
  // outcome: empty after success or a null url, the reason after a failed open.
  if (error != nullptr && errorCap != 0) {
    error[0] = '\0';
  }
  QRX_CHECK_ARGS_OR_RETURN(url == nullptr, nullptr, "url=%p\n", QrxArg(url));
  QrxFormatFileObj* reader = nullptr;
  std::string why;
  // The open stands first in the condition, so it runs whether or not the caller passed an error
  // buffer; the other tests only decide if the reason is copied.
  if (QrxOpenUrlReader(url, options, &reader, why) != QRX_OK && error != nullptr && errorCap != 0) {
    // One byte is kept for the terminating zero, and a longer reason is cut. With errorCap 8 and a
    // reason of 20 characters, 7 are copied and the zero goes to error[7]. The test for errorCap
    // != 0 above keeps the subtraction from wrapping.
    const size_t n = std::min(errorCap - 1, why.size());
    std::memcpy(error, why.data(), n);
    error[n] = '\0';
  }
  return reader;
}

uint32_t QrxReadScannerInfo(QrxFormatFileObj* fp, QrxScannerInfo* scannerInfo) {
  QRX_CHECK_ARGS(fp == nullptr || scannerInfo == nullptr, "fp=%p, scannerInfo=%p\n", QrxArg(fp), QrxArg(scannerInfo));
  return Guarded(__func__, [&]() -> uint32_t {
    // Read into a local first, so that a refused handle or a failed read leaves the caller's
    // struct unchanged.
    EquipmentInfo info;
    QRX_RETURN_IF_ERROR(OnReader(fp, [&](QrxReader& reader) { return reader.ReadEquipmentInfo(info); }));
    (void)memset_s(scannerInfo, sizeof(*scannerInfo), 0, sizeof(*scannerInfo));
    // Needs the struct cleared just before: CopyScannerField writes neither a terminating zero nor
    // anything at all for a text that is too long.
    CopyScannerField(scannerInfo->manufacturer, info.manufacturer);
    CopyScannerField(scannerInfo->modelName, info.modelName);
    CopyScannerField(scannerInfo->serialNumber, info.serialNumber);
    CopyScannerField(scannerInfo->softwareVersion, info.softwareVersion);
    return QRX_OK;
  });
}

uint32_t QrxReadConfig(QrxFormatFileObj* fp, QrxConfigInfo* cfg) {
  QRX_CHECK_ARGS(fp == nullptr || cfg == nullptr, "fp=%p, cfg=%p\n", QrxArg(fp), QrxArg(cfg));
  return Guarded(__func__, [&]() -> uint32_t {
    QrxScanConfig config;
    // The two zeros choose the first image of the first scan. As the result lands in a local,
    // `cfg` changes only after a successful read.
    QRX_RETURN_IF_ERROR(OnReader(fp, [&](QrxReader& reader) { return reader.ReadScanConfiguration(config, 0, 0); }));
    (void)memset_s(cfg, sizeof(*cfg), 0, sizeof(*cfg));
    cfg->tileWidth = config.tileWidth;
    cfg->tileHeight = config.tileHeight;
    cfg->imageWidth = config.imageWidth;
    cfg->imageHeight = config.imageHeight;
    cfg->scanRatio = config.scanRatio;
    cfg->downsamplingMode = config.downsamplingMode;
    cfg->downsamplingRatio = config.downsamplingRatio;
    cfg->mpp = config.mpp;
    return QRX_OK;
  });
}

uint32_t QrxGetLayerNum(QrxFormatFileObj* fp, uint32_t* layerNum) {
  QRX_CHECK_ARGS(fp == nullptr || layerNum == nullptr, "fp=%p, layerNum=%p\n", QrxArg(fp), QrxArg(layerNum));
  return Guarded(__func__, [&]() -> uint32_t {
    return OnReader(fp, [&](QrxReader& reader) { return reader.GetLayerNum(*layerNum); });
  });
}

uint32_t QrxReadImg(QrxFormatFileObj* fp, QrxImageInfo* img, float scale) {
  QRX_CHECK_ARGS(fp == nullptr || img == nullptr, "fp=%p, img=%p\n", QrxArg(fp), QrxArg(img));
  // Resolved here and not through OnReader, so that a writer handle is refused before memory is
  // allocated and the buffer can be released in one place after the read.
  QrxReader* reader = QrxReaderOf(fp);
  if (reader == nullptr) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  // The caller sets width and height as the request; three bytes a pixel plus the slack gives the
  // buffer. For 1000 x 1000 that is 3,000,000 + 16,384 = 3,016,384 bytes.
  const uint64_t size = static_cast<uint64_t>(img->width) * img->height * 3 + kReadImgSlack;
  if (size > kReadImgMaxSize) {
    fprintf(stderr, "QrxReadImg request image is too big! width=%u, height=%u, expect memory size=%lu\n", img->width,
            img->height, size);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // The cast loses nothing, since the check above holds `size` below 2^30.
  img->dataLen = static_cast<uint32_t>(size);
  img->data = static_cast<uint8_t*>(QrxMalloc(size));
  if (img->data == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  // Guarded covers just the read, so an exception comes back as a code and the release below still
  // runs.
  const uint32_t ret = Guarded(__func__, [&]() -> uint32_t { return ReadRegion(*reader, *img, scale, 0, 0); });
  if (ret != QRX_OK) {
    // On failure the caller gets no buffer. With the pointer cleared, a later QrxDestroyImage on
    // the same struct does nothing instead of freeing twice.
    QrxFree(img->data);
    img->data = nullptr;
  }
  return ret;
}

uint32_t QrxGetRoiNum(QrxFormatFileObj* fp, uint32_t* roiNum) {
  QRX_CHECK_ARGS(fp == nullptr || roiNum == nullptr, "fp=%p, roiNum=%p\n", QrxArg(fp), QrxArg(roiNum));
  return Guarded(__func__, [&]() -> uint32_t {
    // The count is found by reading the whole list and taking its size. *roiNum is written only
    // when that read succeeds.
    std::vector<RoiInfo> rois;
    const uint32_t ret = OnReader(fp, [&](QrxReader& reader) { return reader.GetRoiInfos(rois, 0, 0); });
    if (ret == QRX_OK) {
      *roiNum = static_cast<uint32_t>(rois.size());
    }
    return ret;
  });
}

uint32_t QrxGetRoiInfos(QrxFormatFileObj* fp, RoiInfo* rois, uint32_t roiNum) {
  QRX_CHECK_ARGS(fp == nullptr || rois == nullptr, "fp=%p, rois=%p\n", QrxArg(fp), QrxArg(rois));
  return Guarded(__func__, [&]() -> uint32_t {
    std::vector<RoiInfo> list;
    QRX_RETURN_IF_ERROR(OnReader(fp, [&](QrxReader& reader) { return reader.GetRoiInfos(list, 0, 0); }));
    // The smaller of the caller's room and the list. With room for 3 and 5 regions, the first 3
    // are copied; with room for 5 and 2 regions, the last 3 entries stay as they were. Neither
    // case is reported, so callers ask QrxGetRoiNum first.
    const size_t n = std::min<size_t>(roiNum, list.size());
    for (size_t i = 0; i < n; ++i) {
      rois[i] = list[i];
    }
    return QRX_OK;
  });
}

uint32_t QrxReadLabel(QrxFormatFileObj* fp, QrxImageInfo* labelImg) {
  QRX_CHECK_ARGS(fp == nullptr || labelImg == nullptr, "fp=%p, labelImg=%p\n", QrxArg(fp), QrxArg(labelImg));
  return Guarded(__func__, [&]() -> uint32_t {
    // On success labelImg->data is a new buffer that the caller releases with QrxDestroyImage. A
    // pointer already in the struct is overwritten, not freed; the same holds for the preview and
    // the thumbnail.
    return OnReader(fp, [&](QrxReader& reader) { return ReadAttachedPicture(&reader, labelImg, LABEL_IMAGE); });
  });
}

uint32_t QrxReadPreview(QrxFormatFileObj* fp, QrxImageInfo* prevImg) {
  QRX_CHECK_ARGS(fp == nullptr || prevImg == nullptr, "fp=%p, prevImg=%p\n", QrxArg(fp), QrxArg(prevImg));
  return Guarded(__func__, [&]() -> uint32_t {
    return OnReader(fp, [&](QrxReader& reader) { return ReadAttachedPicture(&reader, prevImg, PREVIEW_IMAGE); });
  });
}

uint32_t QrxReadThumb(QrxFormatFileObj* fp, QrxImageInfo* thumbImg) {
  QRX_CHECK_ARGS(fp == nullptr || thumbImg == nullptr, "fp=%p, thumbImg=%p\n", QrxArg(fp), QrxArg(thumbImg));
  return Guarded(__func__, [&]() -> uint32_t {
    return OnReader(fp, [&](QrxReader& reader) { return ReadAttachedPicture(&reader, thumbImg, THUMBNAIL_IMAGE); });
  });
}

uint32_t QrxReadPrivateInfo(QrxFormatFileObj* fp, QrxPrivateInfo* privInfo) {
  // Unlike on write, privInfo->data may be null here, since it is an output of the read.
  // QrxDestroyPrivateInfo releases it.
  QRX_CHECK_ARGS(fp == nullptr || privInfo == nullptr, "fp=%p, privInfo=%p\n", QrxArg(fp), QrxArg(privInfo));
  return Guarded(__func__, [&]() -> uint32_t {
    return OnReader(fp, [&](QrxReader& reader) { return reader.ReadPrivateInfo(*privInfo); });
  });
}

// ======== pixels and tiles ========

namespace {
// Output at most 2^31 bytes: the interface's largest region, far beyond any viewer's or tile
// server's read, and within what every caller can index with a signed 32-bit count.
constexpr uint64_t kMaxRegionPixelBytes = 1ull << 31;

// Refuses a level not below the level count with its check line; the reader's code when the
// handle has no image.
uint32_t CheckLevel(const QrxReader& reader, uint32_t level) {
  uint32_t layerNum = 0;
  const uint32_t ret = reader.GetLayerNum(layerNum);
  if (ret != QRX_OK) {
    return ret;
  }
  // Levels count from 0, so with 5 levels the values 0 to 4 pass and 5 is refused.
  QRX_CHECK_ARGS(level >= layerNum, "level=%u, layerNum=%u\n", level, layerNum);
  return QRX_OK;
}

// True when `height` rows `stride` bytes apart, the last one `width` pixels long, fit the output
// limit and no row is longer than the stride.
bool RegionFitsStride(uint32_t width, uint32_t height, uint32_t pixelBytes, size_t stride) {
  const uint64_t row = static_cast<uint64_t>(width) * pixelBytes;
  // An empty region needs no bytes and fits any stride, even 0. Leaving here also keeps `height -
  // 1` below from wrapping around at height 0.
  if (width == 0 || height == 0) {
    return true;
  }
  uint64_t bytes = 0;
  // The last row counts only its pixels, not a full stride. For 100 x 50 pixels of 3 bytes and a
  // stride of 320, that is 320 x 49 + 300 = 15,980 bytes. The builtins return true on overflow,
  // and the multiplication must come first because it sets `bytes` for the addition.
  return row <= stride && !__builtin_mul_overflow(static_cast<uint64_t>(stride), height - 1, &bytes) &&
         !__builtin_add_overflow(bytes, row, &bytes) && bytes <= kMaxRegionPixelBytes;
}
}  // namespace

namespace {

// The plane a reader call reads: the first image of the first scan (every function that names no
// plane), or the focal plane at a position the caller named.
struct PlaneChoice {
  // While this is false, `position` is not looked at; PlaneChoice{} therefore means the default
  // plane, and PlaneChoice{true, 0} a lookup of position 0.
  bool named = false;
  uint32_t position = 0;
};

// Refuses a plane the slide lacks and a level not below the level count, each with its check
// line; `image` is the chosen plane's image.
uint32_t CheckPlaneLevel(const QrxReader& reader, PlaneChoice plane, uint32_t level, uint32_t& image) {
  // Image 0 stands for the unnamed plane; a named one replaces it through the lookup in the check
  // below.
  image = 0;
  if (plane.named) {
    QRX_CHECK_ARGS(!QrxReaderPlaneImage(reader, plane.position, image),
                   "position=%u is not a focal plane of the slide\n", plane.position);
  }
  // Comes after the plane, so a call with both wrong reports the position. The level count is
  // asked of the reader without naming an image, so one count serves whichever plane was chosen.
  return CheckLevel(reader, level);
}

// Shared by the plain and the plane form of the call. `func` carries the name of the exported
// function, as __func__ would give this helper's name here.
uint32_t LevelInfoOn(QrxFormatFileObj* fp, PlaneChoice plane, uint32_t level, QrxLevelInfo* info, const char* func) {
  QRX_CHECK_ARGS(fp == nullptr || info == nullptr, "fp=%p, info=%p\n", QrxArg(fp), QrxArg(info));
  return OnReader(fp, [&](QrxReader& reader) -> uint32_t {
    uint32_t image = 0;
    QRX_RETURN_IF_ERROR(CheckPlaneLevel(reader, plane, level, image));
    return Guarded(func, [&]() -> uint32_t { return QrxReaderLevelInfo(reader, level, *info, image); });
  });
}

uint32_t TileRecordsOn(QrxFormatFileObj* fp, PlaneChoice plane, uint32_t level, QrxTileRecord* records,
                       uint32_t capacity, uint32_t* count, const char* func) {
  // Only `count` must be non-null; `records` and `capacity` go to QrxReaderTileRecords as the
  // caller gave them.
  QRX_CHECK_ARGS(fp == nullptr || count == nullptr, "fp=%p, count=%p\n", QrxArg(fp), QrxArg(count));
  return OnReader(fp, [&](QrxReader& reader) -> uint32_t {
    uint32_t image = 0;
    QRX_RETURN_IF_ERROR(CheckPlaneLevel(reader, plane, level, image));
    return Guarded(func,
                   [&]() -> uint32_t { return QrxReaderTileRecords(reader, level, records, capacity, *count, image); });
  });
}

uint32_t StoredTileOn(QrxFormatFileObj* fp, PlaneChoice plane, uint32_t level, uint32_t x, uint32_t y,
                      QrxImageInfo* tile, const char* func) {
  QRX_CHECK_ARGS(fp == nullptr || tile == nullptr, "fp=%p, tile=%p\n", QrxArg(fp), QrxArg(tile));
  return OnReader(fp, [&](QrxReader& reader) -> uint32_t {
    uint32_t image = 0;
    QRX_RETURN_IF_ERROR(CheckPlaneLevel(reader, plane, level, image));
    return Guarded(func, [&]() -> uint32_t { return QrxReaderStoredTile(reader, level, x, y, *tile, image); });
  });
}

uint32_t RegionPixelsOn(QrxFormatFileObj* fp, PlaneChoice plane, uint32_t level, const Rect& rect, uint32_t pixelFormat,
                        uint8_t* out, size_t stride, const char* func) {
  QRX_CHECK_ARGS(fp == nullptr || out == nullptr, "fp=%p, out=%p\n", QrxArg(fp), QrxArg(out));
  // Asked first because the stride check needs the bytes per pixel; 0 marks a format that has none
  // and is refused.
  const uint32_t pixelBytes = QrxPixelBytes(pixelFormat);
  QRX_CHECK_ARGS(pixelBytes == 0, "pixelFormat=%u\n", pixelFormat);
  // Compares the rectangle with the stride and the output limit only. The size of `out` is not a
  // parameter, so the caller must provide stride x (height - 1) + width x pixel bytes.
  QRX_CHECK_ARGS(!RegionFitsStride(rect.w, rect.h, pixelBytes, stride), "width=%u, height=%u, stride=%zu\n", rect.w,
                 rect.h, stride);
  QrxReader* reader = QrxReaderOf(fp);
  if (reader == nullptr) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint32_t image = 0;
  QRX_RETURN_IF_ERROR(CheckPlaneLevel(*reader, plane, level, image));
  // An empty region succeeds without touching `out`, but only now: a bad format, handle, plane or
  // level is reported for it as for any other.
  if (rect.w == 0 || rect.h == 0) {
    return QRX_OK;
  }
  // The canvas only points to the caller's memory. Pixels are written straight into it, so nothing
  // is allocated for the caller to release.
  QrxPixelCanvas canvas;
  canvas.data = out;
  canvas.stride = stride;
  canvas.rect = rect;
  canvas.format = pixelFormat;
  return Guarded(func, [&]() -> uint32_t { return QrxReaderRegionPixels(*reader, level, canvas, image); });
}

}  // namespace

uint32_t QrxGetLevelInfo(QrxFormatFileObj* fp, uint32_t level, QrxLevelInfo* info) {
  // PlaneChoice{} reads image 0; QrxGetPlaneLevelInfo runs the same helper with a named position.
  // The tile record, stored tile and region calls are paired in the same way.
  return LevelInfoOn(fp, PlaneChoice{}, level, info, __func__);
}

uint32_t QrxGetTileRecords(QrxFormatFileObj* fp, uint32_t level, QrxTileRecord* records, uint32_t capacity,
                           uint32_t* count) {
  return TileRecordsOn(fp, PlaneChoice{}, level, records, capacity, count, __func__);
}

uint32_t QrxReadStoredTile(QrxFormatFileObj* fp, uint32_t level, uint32_t x, uint32_t y, QrxImageInfo* tile) {
  return StoredTileOn(fp, PlaneChoice{}, level, x, y, tile, __func__);
}

uint32_t QrxReadRegionPixels(QrxFormatFileObj* fp, uint32_t level, uint32_t x, uint32_t y, uint32_t width,
                             uint32_t height, uint32_t pixelFormat, uint8_t* out, size_t stride) {
  return RegionPixelsOn(fp, PlaneChoice{}, level, Rect(x, y, width, height), pixelFormat, out, stride, __func__);
}

// ======== focal planes ========

uint32_t QrxSetFocalPlanes(QrxFormatFileObj* fp, uint32_t count, const QrxFocalPlane* planes) {
  QRX_CHECK_ARGS(fp == nullptr || planes == nullptr || count == 0 || count > QRX_MAX_FOCAL_PLANES,
                 "fp=%p, count=%u, planes=%p\n", QrxArg(fp), count, QrxArg(planes));
  return Guarded(__func__, [&] {
    // Copied inside Guarded, so running out of memory becomes a code. The check above has already
    // bounded `count`, which limits how much is read from the caller's array.
    const std::vector<QrxFocalPlane> list(planes, planes + count);
    return OnWriter(fp, [&](QrxWriter& writer) { return writer.SetFocalPlanes(list); });
  });
}

uint32_t QrxWriteImageToPlane(QrxFormatFileObj* fp, uint32_t position, const QrxImageInfo* tile) {
  QRX_CHECK_ARGS(fp == nullptr || tile == nullptr || tile->data == nullptr || tile->dataLen > kMaxTileDataLen,
                 "fp=%p, tile=%p\n", QrxArg(fp), QrxArg(tile));
  return Guarded(__func__, [&] {
    QrxImageInfo copy = *tile;
    // The position is passed on without a check here; the argument check covers just the pointers
    // and the data length.
    return OnWriter(fp, [&](QrxWriter& writer) { return writer.WriteSingleImg(&copy, position); });
  });
}

uint32_t QrxGetFocalPlanes(QrxFormatFileObj* fp, QrxFocalPlane* planes, uint32_t capacity, uint32_t* count) {
  QRX_CHECK_ARGS(fp == nullptr || count == nullptr, "fp=%p, count=%p\n", QrxArg(fp), QrxArg(count));
  return OnReader(fp, [&](QrxReader& reader) -> uint32_t {
    uint32_t levels = 0;
    // Called for its code alone: a reader that cannot give a level count is refused here, and the
    // number itself is not used.
    QRX_RETURN_IF_ERROR(reader.GetLayerNum(levels));
    return Guarded(__func__, [&]() -> uint32_t { return QrxReaderFocalPlanes(reader, planes, capacity, *count); });
  });
}

uint32_t QrxGetPlaneLevelInfo(QrxFormatFileObj* fp, uint32_t position, uint32_t level, QrxLevelInfo* info) {
  // The position must belong to a focal plane of the slide; unlike in the form without a position,
  // it is looked up before the level is checked.
  return LevelInfoOn(fp, PlaneChoice{true, position}, level, info, __func__);
}

uint32_t QrxGetPlaneTileRecords(QrxFormatFileObj* fp, uint32_t position, uint32_t level, QrxTileRecord* records,
                                uint32_t capacity, uint32_t* count) {
  return TileRecordsOn(fp, PlaneChoice{true, position}, level, records, capacity, count, __func__);
}

uint32_t QrxReadPlaneStoredTile(QrxFormatFileObj* fp, uint32_t position, uint32_t level, uint32_t x, uint32_t y,
                                QrxImageInfo* tile) {
  return StoredTileOn(fp, PlaneChoice{true, position}, level, x, y, tile, __func__);
}

uint32_t QrxReadPlaneRegionPixels(QrxFormatFileObj* fp, uint32_t position, uint32_t level, uint32_t x, uint32_t y,
                                  uint32_t width, uint32_t height, uint32_t pixelFormat, uint8_t* out, size_t stride) {
  return RegionPixelsOn(fp, PlaneChoice{true, position}, level, Rect(x, y, width, height), pixelFormat, out, stride,
                        __func__);
}

uint32_t QrxSetTileCacheLimit(QrxFormatFileObj* fp, uint64_t bytes) {
  QRX_CHECK_ARGS(fp == nullptr, "fp=%p\n", QrxArg(fp));
  return OnReader(fp, [&](QrxReader& reader) {
    // Sets the limit on the cache of this one reader; other handles keep theirs.
    reader.tileCache.SetLimit(bytes);
    return QRX_OK;
  });
}

// ======== memory family ========

void QrxDestroyImage(QrxImageInfo* img) {
  // Null structs and null data are accepted, so the call is harmless on a struct whose read failed
  // or that was released before.
  if (img == nullptr || img->data == nullptr) {
    return;
  }
  QrxFree(img->data);
  // Makes a second call a no-op. The struct itself belongs to the caller and is not freed, and its
  // width, height and length keep their old values.
  img->data = nullptr;
}

void QrxDestroyPrivateInfo(QrxPrivateInfo* privInfo) {
  if (privInfo == nullptr || privInfo->data == nullptr) {
    return;
  }
  // Frees with QrxFree, so `data` must come from the library's own allocation; a buffer the caller
  // made for QrxWritePrivateInfo does not belong here.
  QrxFree(privInfo->data);
  privInfo->data = nullptr;
}
