// The handle base's construction and destruction (the log file, the file, the pictures) and the
// writer's timing table.
#define QRX_MODULE QRX_MODULE_FILE_COMMON

#include "kernelsdk/file_common.h"

#include <cinttypes>

#include "utils/bounds_check.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

namespace {
constexpr const char* kBuildIdentification = "libqrx_sdk 1.0.0 (C++17, x86-64 Linux)\n";
}  // namespace

// ---- records ----

const char* QrxAttachedImageInfo::GetName() const {
  // The default also covers the placeholder value 3, which the reader casts into a scratch record
  // before the entry has named its picture type.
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
  // A negative elapsed time counts as 0: cast directly, -1 would become 2^64 - 1 and ruin the
  // running total. The run itself is still counted.
  const int64_t elapsed = GetElapsedMillis(start);
  Add(entry, elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0u);
}

// Takes no lock, so callers sharing an entry between threads must serialise their calls.
void TimeCostStat::Add(TimeCostEntry& entry, uint64_t ms) {
  entry.count++;
  entry.totalMs += ms;
}

namespace {
// "[count, totalms]" or "error" when the text does not fit.
std::string FormatEntry(const TimeCostEntry& entry) {
  // The longest text has 36 characters (10 digits of count, 20 of milliseconds, 6 of punctuation
  // and unit), so 128 bytes leave ample room. Count 3 and total 120 give "[3, 120ms]".
  char buf[128];
  if (sprintf_s(buf, sizeof(buf), "[%u, %" PRIu64 "ms]", entry.count, entry.totalMs) < 0) {
    return "error";
  }
  return buf;
}
}  // namespace

// To reach this handle's own log file, this must run before the base destructor, which redirects
// the log and closes that file.
void TimeCostStat::Show(int type) const {
  if (type != QrxFormatFileObj::kWriterType) {
    return;
  }
  // Sums only the nine api entries. The flushImageMeta, closeFile, downSample and writeFile rows
  // are logged but not added, so a new api entry has to be entered both here and in the rows
  // below.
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

// ---- handle lifecycle ----

QrxFormatFileObj::QrxFormatFileObj(int32_t handleType) : type_(handleType) {
  if (IsPrintLog()) {
    const std::string logName = GetTimeStr() + ".qrxlog.txt";
    logFile = QrxOpenFile(logName.c_str(), "wb");
    QrxSetLogFile(logFile);
    QRX_LOG_INFO("%s", kBuildIdentification);
  }
}

QrxFormatFileObj::~QrxFormatFileObj() {
  for (auto& slot : attachedImages) {
    slot.data.reset();
  }
  // Stays null in a reader opened by name, whose stream belongs to its byte source.
  if (file != nullptr) {
    (void)QrxCloseFile(file);
    file = nullptr;
  }
  if (logFile != nullptr) {
    // Redirected before the close, so that no later message is written to a closed stream.
    QrxSetLogFile(stderr);  // never standard output: a tool may be writing a picture there
    (void)QrxCloseFile(logFile);
    logFile = nullptr;
  }
}

const PixelEntryInfo& QrxFormatFileObj::PixelData() const {
  // Static because a reference is returned: the empty record must outlive the call, and all
  // handles without an override share it.
  static const PixelEntryInfo kNoPixelData{};
  return kNoPixelData;
}
