// The handle object's construction and destruction, the timing table, the task slots, and the
// one-shot JPEG helpers shared by the writer and the reader.
#define QRX_MODULE QRX_MODULE_FILE_COMMON

#include "kernelsdk/file_common.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "imagekernels/krel_simplify.h"
#include "utils/bounds_check.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

namespace {
constexpr const char* kBuildIdentification = "libqrx_sdk 1.0.0 (C++17, x86-64 Linux)\n";
constexpr uint64_t kU32Max = 0xFFFFFFFFu;
// Decode room beyond the pixels of the larger of the two rectangles.
constexpr uint64_t kResizeDecodeExtra = 0x100000;
// Quality of fitted and filler tiles.
constexpr uint32_t kFittedJpegQuality = 70;
}  // namespace

// ---- records ----

const char* QrxAttachedImageInfo::GetName() const {
  switch (imageType) {
    case LABEL_IMAGE:
      return "LABEL_IMAGE";
    case PREVIEW_IMAGE:
      return "PREVIEW_IMAGE";
    case THUMBNAIL_IMAGE:
      return "THUMBNAIL_IMAGE";
    default:
      return "UNKNOWN_IMAGE";
  }
}

// ---- timing table ----

void TimeCostStat::Record(TimeCostEntry& entry, const QrxTimePoint& start) {
  const int64_t elapsed = GetElapsedMillis(start);
  Add(entry, elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0u);
}

void TimeCostStat::Add(TimeCostEntry& entry, uint64_t ms) {
  entry.count++;
  entry.totalMs += ms;
}

namespace {
// "[count, totalms]" or "error" when the text does not fit.
std::string FormatEntry(const TimeCostEntry& entry) {
  char buf[128];
  if (sprintf_s(buf, sizeof(buf), "[%u, %" PRIu64 "ms]", entry.count, entry.totalMs) < 0) {
    return "error";
  }
  return buf;
}
}  // namespace

void TimeCostStat::Show(int type) const {
  if (type != QrxFormatFileObj::kWriterType) {
    return;
  }
  const uint64_t totalTime = apiCreateQrxFileCost.totalMs + apiSetEquipCost.totalMs + apiSetAddiImgCost.totalMs +
                             apiSetConfigCost.totalMs + apiAddRoiCost.totalMs + apiWriteAreaCost.totalMs +
                             apiFlushScanCost.totalMs + apiFlushFileCost.totalMs + apiStopWrite.totalMs;
  QRX_LOG_INFO("name                     [cnt, total]\n");
  QRX_LOG_INFO("apiCreateQrxFileCost:   %s\n", FormatEntry(apiCreateQrxFileCost).c_str());
  QRX_LOG_INFO("apiSetEquipCost:        %s\n", FormatEntry(apiSetEquipCost).c_str());
  QRX_LOG_INFO("apiSetAddiImgCost:      %s\n", FormatEntry(apiSetAddiImgCost).c_str());
  QRX_LOG_INFO("apiSetConfigCost:       %s\n", FormatEntry(apiSetConfigCost).c_str());
  QRX_LOG_INFO("apiAddRoiCost:          %s\n", FormatEntry(apiAddRoiCost).c_str());
  QRX_LOG_INFO("apiWriteAreaCost:       %s\n", FormatEntry(apiWriteAreaCost).c_str());
  QRX_LOG_INFO("apiFlushScanCost:       %s\n", FormatEntry(apiFlushScanCost).c_str());
  QRX_LOG_INFO("apiFlushFileCost:       %s\n", FormatEntry(apiFlushFileCost).c_str());
  QRX_LOG_INFO("apiStopWrite:           %s\n", FormatEntry(apiStopWrite).c_str());
  QRX_LOG_INFO("flushImageMetaCost:     %s\n", FormatEntry(flushImageMetaCost).c_str());
  QRX_LOG_INFO("closeFileCost:          %s\n", FormatEntry(closeFileCost).c_str());
  QRX_LOG_INFO("totalTime:               %" PRIu64 "ms\n", totalTime);
  QRX_LOG_INFO("downSampleCost:          %s\n", FormatEntry(downSampleCost).c_str());
  QRX_LOG_INFO("writeFileCost:           %s\n", FormatEntry(writeFileCost).c_str());
}

// ---- task slots ----

void QrxTaskSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return count_ > 0; });
  count_--;
}

void QrxTaskSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_++;
  }
  cond_.notify_one();
}

// ---- work buffers of the tasks ----

QrxBuffer QrxWorkBufferCache::Take(uint64_t size, uint64_t allocSize, uint64_t& bufSize) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].size >= size) {
        QrxBuffer buffer = std::move(kept_[i].buffer);
        bufSize = kept_[i].size;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        return buffer;
      }
    }
  }
  allocSize = std::max(size, allocSize);
  QrxBuffer buffer = QrxAllocBuffer(allocSize);
  bufSize = buffer ? allocSize : 0;
  return buffer;
}

void QrxWorkBufferCache::Give(QrxBuffer buffer, uint64_t bufSize) {
  if (!buffer) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() < capacity_) {
    kept_.push_back(Entry{std::move(buffer), bufSize});
  }
}

void QrxWorkBufferCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
}

// ---- handle lifecycle ----

QrxWriterState::QrxWriterState(uint32_t parallelNum)
    : parallelNum(parallelNum), taskSlots(parallelNum), workBuffers(parallelNum) {}

QrxFormatFileObj::QrxFormatFileObj(uint32_t parallelNum) : QrxWriterState(parallelNum) {
  if (IsPrintLog()) {
    const std::string logName = GetTimeStr() + ".qrxlog.txt";
    logFile = QrxOpenFile(logName.c_str(), "wb");
    QrxSetLogFile(logFile);
    QRX_LOG_INFO("%s", kBuildIdentification);
  }
}

QrxFormatFileObj::~QrxFormatFileObj() {
  // No task may outlive the records it works on, whichever destroy path led here.
  for (auto& future : futures) {
    if (future.valid()) {
      future.wait();
    }
  }
  futures.clear();

  timeCostStat.Show(type);
  for (auto& slot : attachedImages) {
    slot.data.reset();
  }
  if (file != nullptr) {
    (void)QrxCloseFile(file);
    file = nullptr;
  }
  if (logFile != nullptr) {
    QrxSetLogFile(stderr);  // never standard output: a tool may be writing a picture there
    (void)QrxCloseFile(logFile);
    logFile = nullptr;
  }
  // The remaining state goes in reverse order of declaration; the writer's state, the first
  // base, goes last, and its thread pool, declared first in it, joins its workers at the very end.
}

void QrxFormatFileObj::StartWorkers() {
  if (!threadPool) {
    threadPool = std::make_unique<ThreadPool>(parallelNum);
  }
}

// ---- one-shot JPEG helpers ----

uint32_t ResizeJpeg(const Rect& src, const uint8_t* srcJpeg, uint32_t srcLen, const Rect& dst, uint8_t* dstBuf,
                    uint32_t& dstLen) {
  const uint64_t decodeSize =
      static_cast<uint64_t>(std::max(src.w, dst.w)) * std::max(src.h, dst.h) * 3 + kResizeDecodeExtra;
  QrxBuffer decoded = decodeSize > kU32Max ? nullptr : QrxAllocBuffer(decodeSize);
  if (!decoded) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  uint32_t decodedLen = static_cast<uint32_t>(decodeSize);
  const uint32_t ret = KrelJpegDecompress(srcJpeg, srcLen, decoded.get(), &decodedLen);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("resize jpeg failed! ret=%d\n", static_cast<int>(ret));
    return ret;
  }
  // The rows are addressed as src.w x src.h RGB pixels: the stream must hold exactly that.
  if (decodedLen != static_cast<uint64_t>(src.w) * src.h * 3) {
    QRX_LOG_ERROR("decoded jpeg holds %u bytes, expect %s in RGB!\n", decodedLen, src.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return ResizeRawDataToJpeg(src, decoded.get(), dst, dstBuf, dstLen);
}

uint32_t ResizeRawDataToJpeg(const Rect& src, const uint8_t* pixels, const Rect& dst, uint8_t* dstBuf,
                             uint32_t& dstLen) {
  const uint64_t pictureSize = static_cast<uint64_t>(dst.w) * dst.h * 3;
  QrxBuffer picture = pictureSize > kU32Max ? nullptr : QrxAllocBuffer(pictureSize == 0 ? 1 : pictureSize);
  if (!picture) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  memset(picture.get(), 0xFF, pictureSize);
  const uint64_t srcSize = static_cast<uint64_t>(src.w) * src.h * 3;
  const uint64_t rows = std::min(dst.h, src.h);
  const uint64_t copyLen = static_cast<uint64_t>(std::min(src.w, dst.w)) * 3;
  // Offsets are taken in 64 bits so that a destination left of or above the source cannot wrap.
  const int64_t colOffset = static_cast<int64_t>(dst.x) - static_cast<int64_t>(src.x);
  const int64_t rowOffset = static_cast<int64_t>(dst.y) - static_cast<int64_t>(src.y);
  for (uint64_t i = 0; i < rows; ++i) {
    const int64_t srcRow = rowOffset + static_cast<int64_t>(i);
    const uint64_t dstOff = static_cast<uint64_t>(dst.w) * 3 * i;
    if (colOffset < 0 || srcRow < 0 ||
        static_cast<uint64_t>(colOffset) * 3 + copyLen > static_cast<uint64_t>(src.w) * 3 ||
        (static_cast<uint64_t>(src.w) * static_cast<uint64_t>(srcRow) + static_cast<uint64_t>(colOffset)) * 3 +
                copyLen >
            srcSize ||
        dstOff + copyLen > pictureSize) {
      QRX_LOG_ERROR("memcpy out of range!\n");
      return QRX_ERR(QRX_KIND_STATE);
    }
    const uint64_t srcOff =
        (static_cast<uint64_t>(src.w) * static_cast<uint64_t>(srcRow) + static_cast<uint64_t>(colOffset)) * 3;
    memcpy(picture.get() + dstOff, pixels + srcOff, copyLen);
  }
  KrelJpegCompInParam param{};
  param.width = dst.w;
  param.height = dst.h;
  param.channels = 3;
  param.data = picture.get();
  param.dataLen = static_cast<uint32_t>(pictureSize);
  param.quality = kFittedJpegQuality;
  const uint32_t ret = KrelJpegCompress(&param, dstBuf, &dstLen);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("KrelJpegCompress failed! ret=%d\n", static_cast<int>(ret));
    return ret;
  }
  return QRX_OK;
}

uint32_t FillWhiteJpeg(uint32_t width, uint32_t height, uint8_t* out, uint32_t outCap, uint32_t& outLen,
                       const QrxColor& color) {
  const uint64_t pictureSize = static_cast<uint64_t>(width) * height * 3;
  QrxBuffer picture = pictureSize > kU32Max ? nullptr : QrxAllocBuffer(pictureSize == 0 ? 1 : pictureSize);
  if (!picture) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  uint8_t* p = picture.get();
  for (uint64_t i = 0; i < pictureSize; i += 3) {
    p[i] = color.r;
    p[i + 1] = color.g;
    p[i + 2] = color.b;
  }
  KrelJpegCompInParam param{};
  param.width = width;
  param.height = height;
  param.channels = 3;
  param.data = picture.get();
  param.dataLen = static_cast<uint32_t>(pictureSize);
  param.quality = kFittedJpegQuality;
  uint32_t len = outCap;
  const uint32_t ret = KrelJpegCompress(&param, out, &len);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("Jpeg compress failed. ret(%d)\n", static_cast<int>(ret));
    return QRX_ERR(QRX_KIND_STATE);
  }
  outLen = len;
  return QRX_OK;
}
