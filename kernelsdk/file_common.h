// The object behind every handle (`QrxFormatFileObj`), the one opaque type of the interface: the
// base of the writer (QrxWriter, file_encode.h) and of the reader (QrxReader, file_decode.h). It
// holds what both roles share: the container file (stream, name, file lock, log) and the slide's
// records (the same tree whether written or read). The timing table is the writer's; its type is
// here because it prints itself under this module's name.
//
// Locks of a handle, in the order they may nest:
//   the writer's   (QrxWriter, file_encode.h) opMutex, block locks, roiListMutex, work buffers;
//   fileMutex      (here) every position-plus-read or position-plus-write on a writer's `file`
//                  after creation, and the first read of a reader's attached picture, which fills
//                  its cache;
//   tile cache     (QrxReader, file_decode.h) one lookup or insertion of a decoded tile; never
//                  held with another lock.
// A reader's tile reads are positioned reads through its byte source and take no lock. No lock is
// held while an image kernel runs. Destroy takes no handle lock and must not overlap other calls
// on the same handle.
#ifndef QRX_KERNELSDK_FILE_COMMON_H
#define QRX_KERNELSDK_FILE_COMMON_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernelsdk/byte_source.h"
#include "kernelsdk/qrx_records.h"
#include "qrx_sdk.h"
#include "utils/qrx_file.h"
#include "utils/qrx_time.h"

class QrxWriter;
class QrxReader;

// ---- timing table ----

// One timing entry: how often an operation ran and its total duration.
struct TimeCostEntry {
  uint32_t count = 0;
  uint64_t totalMs = 0;
};

// The writer's timing table, printed to the log when a writer handle is destroyed.
class TimeCostStat {
 public:
  // Adds one run lasting from `start` until now.
  static void Record(TimeCostEntry& entry, const QrxTimePoint& start);
  // Adds one run of `ms` milliseconds.
  static void Add(TimeCostEntry& entry, uint64_t ms);
  // Logs the table (writer handles only: type 0).
  void Show(int type) const;

  TimeCostEntry apiCreateQrxFileCost;
  TimeCostEntry apiSetEquipCost;
  TimeCostEntry apiSetAddiImgCost;
  TimeCostEntry apiSetConfigCost;
  TimeCostEntry apiAddRoiCost;
  TimeCostEntry apiWriteAreaCost;
  TimeCostEntry apiFlushScanCost;
  TimeCostEntry apiFlushFileCost;
  TimeCostEntry apiStopWrite;
  TimeCostEntry downSampleCost;
  TimeCostEntry writeFileCost;
  TimeCostEntry flushImageMetaCost;
  TimeCostEntry closeFileCost;
};

// ---- the state of a handle, in groups ----

// The container file of a handle and the log it opened.
struct QrxHandleFile {
  std::mutex fileMutex;  // every position-plus-read or position-plus-write on `file` after creation,
                         // and the first read of a reader's attached picture
  QrxFileHandle file = nullptr;
  std::string fileName;
  uint32_t offsetType = 0;        // entry header width of the file (16, 32 or 64)
  uint64_t scanResultOffset = 0;  // where the list of scan results lies (the header field)
  FILE* logFile = nullptr;        // the log file this handle opened, or none
};

// The slide's records: filled by the writer's calls, or decoded from a file by the reader.
struct QrxSlideRecords {
  EquipmentInfo equipmentInfo;
  std::vector<QrxAttachedImageInfo> attachedImages;  // label, preview, thumbnail
  std::deque<ScanResult> scanResults;                // never moves an element once created
  SpecimenInfo specimenInfo;
  std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>> privateInfos;
};

// ---- the handle ----

// The groups are bases so that the roles' own operations name their fields directly; code
// outside kernelsdk/ (the tools) reads the records through the accessors below. A handle is
// made as a QrxWriter or a QrxReader and released through this type (virtual destructor).
class QrxFormatFileObj : public QrxHandleFile, public QrxSlideRecords {
 public:
  static constexpr int32_t kWriterType = 0;
  static constexpr int32_t kReaderType = 1;

  // Releases pictures, closes the file and the log file, destroys the records.
  virtual ~QrxFormatFileObj();
  QrxFormatFileObj(const QrxFormatFileObj&) = delete;
  QrxFormatFileObj& operator=(const QrxFormatFileObj&) = delete;

  int32_t Type() const { return type_; }
  // The writer or reader behind this handle; null when the handle has the other role.
  virtual QrxWriter* AsWriter() { return nullptr; }
  virtual QrxReader* AsReader() { return nullptr; }

  // -- read-only views of the records, for code outside the library's own operations --
  const std::deque<ScanResult>& ScanResults() const { return scanResults; }
  const std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>>& PrivateInfos() const { return privateInfos; }
  // Where a reader's pixel data lies; empty for a writer.
  virtual const PixelEntryInfo& PixelData() const;
  // Where a reader's bytes come from (its size, its raw bytes); null for a writer.
  virtual QrxByteSource* Source() const { return nullptr; }

 protected:
  // A handle of role `handleType`; opens the log file when the switch asks for it.
  explicit QrxFormatFileObj(int32_t handleType);

 private:
  const int32_t type_;  // kWriterType or kReaderType
};

#endif  // QRX_KERNELSDK_FILE_COMMON_H
