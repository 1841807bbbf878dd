// The object behind every handle (`QrxFormatFileObj`), writer or reader, and its state in four
// groups: the file (stream, name, file lock, log), the slide's records (the same tree whether
// written or read), the writer's state (worker pool, task slots, locks, scan and file state,
// timing table) and the reader's state (pixel-data position, decoding budget, decoded-tile cache).
// Plus the one-shot JPEG helpers shared by the writer and the reader (fitting a tile to a slot,
// making a plain-colour filler tile).
//
// Locks of a handle, in the order they may nest:
//   opMutex        the writer's setters, configuration, regions and tile calls;
//                  may be held while a task slot is awaited (taskSlots);
//   block locks    one per sample block: filling a slot and detecting completion;
//   roiListMutex   appending to or looking up a frame's region list while tasks run;
//   work buffers   the cache of task work memory (taken and given back around a kernel call);
//   fileMutex      every position-plus-read or position-plus-write on `file` after creation (the
//                  reader's tile reads are positioned reads and take no lock);
//   tile cache     one lookup or insertion of a decoded tile; never held with another lock.
// The task-slot mutex and the file mutex are never held together; no lock is held while an
// image kernel runs. Flush, stop and destroy take no handle lock and must not overlap other
// calls on the same handle.
#ifndef QRX_KERNELSDK_FILE_COMMON_H
#define QRX_KERNELSDK_FILE_COMMON_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernelsdk/byte_source.h"
#include "kernelsdk/qrx_records.h"
#include "kernelsdk/reader_pixels.h"
#include "kernelsdk/thread_pool.h"
#include "kernelsdk/tile_cache.h"
#include "qrx_sdk.h"
#include "utils/qrx_file.h"
#include "utils/qrx_rect.h"
#include "utils/qrx_time.h"

class DataEntryNode;
namespace pyramid {
class Grid;
}
struct WriteToBlockParam;
struct QrxTileScratch;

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

// ---- task slots ----

// A counting semaphore bounding the down-sampling tasks queued or running at once.
class QrxTaskSlots {
 public:
  explicit QrxTaskSlots(uint32_t count) : count_(count) {}
  // Waits until a slot is free and takes it.
  void Acquire();
  // Gives a slot back and wakes one waiter.
  void Release();

 private:
  uint32_t count_;
  std::condition_variable cond_;
  std::mutex mutex_;
};

// Keeps the large work buffers of finished down-sampling tasks for the next ones, so that a task
// does not map and fault in tens of megabytes afresh. Holds at most `capacity` buffers (the number
// of tasks that can be in flight), so it adds no memory beyond the peak of the running tasks.
class QrxWorkBufferCache {
 public:
  explicit QrxWorkBufferCache(size_t capacity) : capacity_(capacity) {}
  // A buffer of at least `size` bytes: a kept one when one is large enough, else a new one of
  // `allocSize` (at least `size`) bytes; null when that cannot be allocated. `bufSize` = its size.
  QrxBuffer Take(uint64_t size, uint64_t allocSize, uint64_t& bufSize);
  // Keeps a buffer for later tasks, or releases it when the cache is full.
  void Give(QrxBuffer buffer, uint64_t bufSize);
  // Releases every kept buffer.
  void Clear();

 private:
  struct Entry {
    QrxBuffer buffer;
    uint64_t size;
  };
  size_t capacity_;
  std::mutex mutex_;
  std::vector<Entry> kept_;
};

// Result of one down-sampling task, delivered through its future.
struct ProcStreamStat {
  uint64_t downSampleMs = 0;  // gathering, simplification and building the output records
  uint64_t writeMs = 0;       // file writes
  int32_t ret = 0;            // 0 or the task's error code
};

// Where a writer handle stands. Only kOpen accepts configuration, regions, tiles and a flush.
enum class WriterState {
  kOpen,     // accepting calls
  kBroken,   // a step of the file failed part-way (leading entries or final flush): it cannot be completed
  kClosed,   // the file was flushed and closed
  kStopped,  // the scan was abandoned
};

// Where the scan of a writer stands.
enum class ScanState {
  kNoScan,    // no configuration accepted yet, or the scan was stopped and its tree discarded
  kScanning,  // a configuration accepted: regions and tiles are taken
  kFlushed,   // every image completed and every task finished: the tree is ready to be written
};

// ---- the state of a handle, in groups ----

// The container file of a handle and the log it opened.
struct QrxHandleFile {
  std::mutex fileMutex;  // every position-plus-read or position-plus-write on `file` after creation
                         // (the reader's tile reads are positioned reads and take no lock)
  QrxFileHandle file = nullptr;
  std::string fileName;
  uint32_t offsetType = 0;  // entry header width of the file (16, 32 or 64)
  FILE* logFile = nullptr;  // the log file this handle opened, or none
};

// The slide's records: filled by the writer's calls, or decoded from a file by the reader.
struct QrxSlideRecords {
  EquipmentInfo equipmentInfo;
  std::vector<QrxAttachedImageInfo> attachedImages;  // label, preview, thumbnail
  std::deque<ScanResult> scanResults;                // never moves an element once created
  SpecimenInfo specimenInfo;
  std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>> privateInfos;
};

// What only a writer uses: its workers and the locks of its operations, where its scan and its
// file stand, the positions it rewrites at the end, and its timing table.
struct QrxWriterState {
  // Sizes the task slots and the work-buffer cache; starts no thread (see StartWorkers).
  explicit QrxWriterState(uint32_t parallelNum);

  uint32_t parallelNum;                              // workers started by StartWorkers
  std::unique_ptr<ThreadPool> threadPool;            // runs the down-sampling tasks; none until StartWorkers
  QrxTaskSlots taskSlots;                            // bounds the tasks in flight to the parallel number
  QrxWorkBufferCache workBuffers;                    // work memory of the tasks, reused from task to task
  std::vector<std::future<ProcStreamStat>> futures;  // tasks submitted and not yet waited for
  std::mutex opMutex;                                // the writer's setters, configuration, regions and tiles
  std::mutex roiListMutex;                           // guards growth and lookup of frames' region lists
  WriterState writerState = WriterState::kOpen;
  ScanState scanState = ScanState::kNoScan;
  int32_t tileCount = 0;                     // tiles offered to the writer
  int32_t curImageIdx = -1;                  // image being filled; -1 until a tile was accepted
  int32_t curScanIdx = -1;                   // scan result of that image
  std::atomic<int32_t> failedCnt{0};         // failed down-sampling tasks
  bool attachedImagesPending = true;         // the first-tile emission is still to be done
  uint64_t pixelDataStart = 0;               // absolute offset of the first byte of pixel data
  uint64_t scanResultOffset = 0;             // where the list of scan results was written (the header field)
  uint64_t attachedEntriesOffset = 0;        // offset of the first picture-slot entry
  std::vector<uint32_t> attachedEntrySizes;  // bytes of each picture-slot entry written at the first tile
  uint32_t statedQuality = 0;                // QrxSetTileCoding's quality of the caller's tiles; 0 until stated
  uint32_t statedSampling = 0;               // and their sampling (KREL_DOWNSAMPLE_*)
  TimeCostStat timeCostStat;
};

// What only a reader uses: where the pixel data lies, how far decoding has got, and the tiles it
// keeps decoded.
struct QrxReaderState {
  PixelEntryInfo pixelEntry;    // the pixel-data region
  uint64_t readOffset = 0;      // offset of the next root entry
  uint64_t readFileSize = 0;    // size of the file when it was opened
  std::unique_ptr<QrxByteSource> source;  // where every byte is read from (a file, callbacks, a URL)
  uint64_t indexBytesLeft = 0;  // file bytes the tile index may still account for
  QrxTileCache tileCache;       // decoded tiles kept for region reads
};

// ---- the handle ----

// The groups are bases so that the library's own operations name their fields directly; code
// outside kernelsdk/ (the tools) reads the records through the accessors below. The writer's
// state comes first: its worker pool is destroyed last.
class QrxFormatFileObj : public QrxWriterState, public QrxHandleFile, public QrxSlideRecords, public QrxReaderState {
 public:
  static constexpr int32_t kWriterType = 0;
  static constexpr int32_t kReaderType = 1;

  // A handle whose writer would run `parallelNum` workers; starts none. Opens the log file when
  // the switch asks for it.
  explicit QrxFormatFileObj(uint32_t parallelNum);
  // Prints the timing table (writers), releases pictures, closes the file and the log file,
  // destroys the records, and joins the workers last.
  ~QrxFormatFileObj();
  QrxFormatFileObj(const QrxFormatFileObj&) = delete;
  QrxFormatFileObj& operator=(const QrxFormatFileObj&) = delete;

  void SetType(int32_t handleType) { type = handleType; }
  // Starts the parallel number of workers of a writer (GetQrxWriter does); a reader never has
  // any. Throws what std::thread throws when threads are exhausted.
  void StartWorkers();

  // -- read-only views of the records, for code outside the library's own operations --
  const std::deque<ScanResult>& ScanResults() const { return scanResults; }
  const PixelEntryInfo& PixelData() const { return pixelEntry; }
  const std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>>& PrivateInfos() const { return privateInfos; }
  // Where a reader's bytes come from (its size, its raw bytes); null for a writer.
  QrxByteSource* Source() const { return source.get(); }

  // ======== writer operations (file_encode.cpp) ========

  // -- file layout --
  // Creates the file (mode "wb+"), writes 128 zero bytes, creates the three empty picture slots.
  [[nodiscard]] uint32_t CreateQrxFormatFile(const std::string& name);
  // Serialises one root entry and appends it at the current position; `written` = its size.
  // Kind 0xFB when the buffer cannot be allocated, 0xFF when the write fails.
  [[nodiscard]] uint32_t WriteEntry(const DataEntryNode& node, uint32_t& written);
  // Writes the 128-byte header at the current position (the caller seeks to 0 first).
  [[nodiscard]] uint32_t WriteQrxHeader();
  // Rewrites the pixel-data entry header with count 1 and `pixelLength`, then seeks back.
  [[nodiscard]] uint32_t UpdatePixelDataHdr(uint64_t pixelLength);
  // True once the scan result was flushed successfully.
  bool IsFlushed() const { return scanState == ScanState::kFlushed; }
  // The final flush: pictures, scan results, specimen, pixel-data length, header, private
  // entries; closes the file.
  [[nodiscard]] uint32_t FlushQrxFormatFile();

  // -- metadata --
  [[nodiscard]] uint32_t SetEquipmentInfo(const EquipmentInfo& info);
  [[nodiscard]] uint32_t SetAttachedImage(const QrxAttachedImageInfo& info, const uint8_t* data);
  [[nodiscard]] uint32_t WritePrivateInfo(const QrxPrivateInfo& info);
  // First-tile emission: equipment, the three slot entries, the pixel-data entry header.
  [[nodiscard]] uint32_t FlushAttachedImages();
  // Flush-time pictures: bytes appended after the tiles, slot entries rewritten in place.
  [[nodiscard]] uint32_t UpdateAddiImgData();
  [[nodiscard]] uint32_t FlushPrivateInfos();

  // -- configuration and regions --
  [[nodiscard]] uint32_t SetScanConfiguration(const QrxScanConfig& config);
  [[nodiscard]] uint32_t AddRoiInfoForImage(uint32_t imageId, const RoiInfo& roi);

  // -- tiles --
  // Places a frame-0 tile into its slot; `imageIdx` selects the image by imagePositionZ.
  [[nodiscard]] uint32_t WriteSingleImg(QrxImageInfo* tile, uint32_t imageIdx);
  [[nodiscard]] uint32_t WriteToRoi(const QrxImageInfo* tile, FrameRoi& roi, QrxScanConfig* config, ImageInfo* image);
  // Places a tile into the slot of `param`'s sample block (copying its bytes, or taking them
  // over when `takeData`), then submits the block once complete. Called by API threads for
  // frame 0 and by workers for the next band.
  [[nodiscard]] uint32_t WriteToSample(QrxImageInfo* tile, WriteToBlockParam& param, bool takeData);
  // Submits the block of `param` as a down-sampling task when it is complete.
  [[nodiscard]] uint32_t TryUnloadSample(WriteToBlockParam& param);

  // -- finishing --
  // Completes the open frame-0 blocks of an image (by default the one receiving tiles) with filler
  // tiles and submits them.
  [[nodiscard]] uint32_t QrxFillFrame0Blanks(int32_t scanIdx = -1, int32_t imageIdx = -1);
  [[nodiscard]] uint32_t UnloadCachedFrame();
  [[nodiscard]] uint32_t FlushScanResult();
  // Abandons the scan: waits for the tasks and discards the tree and the pictures. Kind 0xFD
  // when the write was already stopped.
  [[nodiscard]] uint32_t StopWrite();

  // ======== reader operations (file_decode.cpp) ========

  // -- opening and decoding --
  // Opens the file (mode "rb"), checks the header and parses every root entry into the records;
  // then logs the records and completes the image size of each scan. Kind 0xFB when memory runs
  // out, whatever step it happens in.
  [[nodiscard]] uint32_t DecodeQrxFormatFile(const std::string& name);
  // Decodes the slide `byteSource` reads (taken over whatever the result); `name` names it in the
  // log. Kind 0xFB when memory runs out.
  [[nodiscard]] uint32_t DecodeQrxSource(std::unique_ptr<QrxByteSource> byteSource, const std::string& name);
  [[nodiscard]] uint32_t ParseQrxHeaders();
  // Reads the root entry at readOffset (header, value, children) and moves readOffset past it.
  [[nodiscard]] uint32_t ReadEntryNode(DataEntryNode& node);
  [[nodiscard]] uint32_t ParseEntryNode(DataEntryNode& node);
  [[nodiscard]] uint32_t PrintDecodedFileInfo();

  // -- region reading --
  // Encodes the region of `request` at the level of magnification `scale` into a JPEG stream
  // that replaces `request.data` (capacity `request.dataLen`, at least width x height x 3 bytes).
  [[nodiscard]] uint32_t ReadRegion(QrxImageInfo& request, float scale, uint32_t scanId, uint32_t imageId);
  [[nodiscard]] uint32_t ReadFrameRegion(const QrxScanConfig& config, const FrameInfo& frame, QrxImageInfo& request);
  // True when the request is exactly one slot of `roi`; `result` then holds the outcome of
  // copying the stored tile into the request.
  bool TryProcRoiTile(const QrxScanConfig& config, const FrameRoi& roi, QrxImageInfo& request, uint32_t& result);
  // Draws every stored tile of `frame` under the canvas's rectangle into the canvas, decoded with
  // `rounding`: from the tile cache when it is on (decoding and keeping whole tiles), else only the
  // part each tile lends. Pixels without a stored tile are left as they are; a region slot without
  // a tile is an error when `missingIsError` (kind 0xFE, as QrxReadImg always answered it).
  [[nodiscard]] uint32_t DrawFrameRegion(const QrxScanConfig& config, const FrameInfo& frame,
                                         const QrxPixelCanvas& canvas, QrxDecodeRounding rounding, bool missingIsError);
  // Appends the tile parts of `roi` under `over` (inside the region) to `plan` in drawing order;
  // a slot outside the index, or without a tile when `missingIsError`, ends it with its code.
  [[nodiscard]] uint32_t PlanRegionTiles(const pyramid::Grid& grid, const FrameRoi& roi, const Rect& over,
                                         bool missingIsError, std::vector<QrxPlannedTile>& plan);
  // Draws the planned parts in order; a source that prefers batches gets their streams in batches.
  [[nodiscard]] uint32_t DrawPlannedTiles(const FrameInfo& frame, const std::vector<QrxPlannedTile>& plan,
                                          const QrxPixelCanvas& canvas, QrxDecodeRounding rounding,
                                          QrxTileScratch& scratch);
  // Fetches the streams of plan[first..end) not decoded already with one batched read into
  // `scratch.fetched`; the end of the batch (at most kTileBatchBytes of streams, at least one tile).
  size_t FetchTileBatch(const FrameInfo& frame, const std::vector<QrxPlannedTile>& plan, size_t first,
                        QrxDecodeRounding rounding, QrxTileScratch& scratch);
  // One stored tile's part `part` (inside the slot) into the canvas.
  [[nodiscard]] uint32_t DrawTile(const FrameInfo& frame, const QrxJpegInfo& slot, const Rect& part,
                                  const QrxPixelCanvas& canvas, QrxDecodeRounding rounding, QrxTileScratch& scratch);
  // Reads one stored tile and decodes the rectangle `within` (in the tile's own pixels, inside the
  // slot) as packed RGB rows `stride` apart at `out`, checking first that the tile covers its slot.
  [[nodiscard]] uint32_t DecodeStoredTile(const QrxJpegInfo& slot, const Rect& within, QrxDecodeRounding rounding,
                                          QrxTileScratch& scratch, uint8_t* out, size_t stride);
  // Reads `length` bytes at `offset` of the pixel data with one positioned read (no lock: reads
  // of many threads proceed in parallel); the count read.
  [[nodiscard]] uint64_t ReadPixelData(uint64_t offset, uint8_t* buffer, uint32_t length);

  // -- metadata queries --
  [[nodiscard]] uint32_t CheckImageStreamObjIsValid(uint32_t scanId, uint32_t imageId) const;
  [[nodiscard]] uint32_t ReadScanConfiguration(QrxScanConfig& config, uint32_t scanId, uint32_t imageId) const;
  // Appends the regions of the first frame of the image (full-resolution pixels) to `roiList`.
  [[nodiscard]] uint32_t GetRoiInfos(std::vector<RoiInfo>& roiList, uint32_t scanId, uint32_t imageId) const;
  [[nodiscard]] uint32_t GetLayerNum(uint32_t& layerNum) const;
  [[nodiscard]] uint32_t ReadEquipmentInfo(EquipmentInfo& info) const;
  // A fresh QrxMalloc copy of the private entry `info.uid` in `info.data`.
  [[nodiscard]] uint32_t ReadPrivateInfo(QrxPrivateInfo& info) const;
  uint32_t GetLabelLen() const;
  uint32_t GetPrevLen() const;
  uint32_t GetThumbLen() const;
  // Bytes of [pixel-data start + offset, + length) that lie inside the file.
  uint64_t PixelBytesInFile(uint64_t offset, uint64_t length) const;
  // Bytes of the picture of `type` that lie inside the file (at most its length).
  uint64_t GetAttachedBytesInFile(AttachedImageType type) const;
  // The picture's bytes into `image.data` (capacity `image.dataLength`), its width and height;
  // the first read fills the picture's cache under the file mutex.
  [[nodiscard]] uint32_t ReadLabelImage(QrxAttachedImageInfo& image);
  [[nodiscard]] uint32_t ReadPreviewImage(QrxAttachedImageInfo& image);
  [[nodiscard]] uint32_t ReadThumbnailImage(QrxAttachedImageInfo& image);
  [[nodiscard]] uint32_t ReadAttachedImageInfo(AttachedImageType type, QrxAttachedImageInfo& image);
  [[nodiscard]] uint32_t ReadProcAddiImg(QrxAttachedImageInfo& image, QrxAttachedImageInfo& stored);

 private:
  [[nodiscard]] uint32_t DecodeFile(const std::string& name);
  // Parses the records from `source` (of `readFileSize` bytes).
  [[nodiscard]] uint32_t DecodeRecords(const std::string& name, const QrxTimePoint& start);
  [[nodiscard]] uint32_t CheckScanImageIndex(uint32_t scanId, uint32_t imageId) const;
  const QrxAttachedImageInfo* FindAttachedImage(AttachedImageType type) const;
  uint32_t GetAttachedLen(AttachedImageType type) const;

  int32_t type = kWriterType;  // 0 writer, 1 reader: only a writer prints its timing table
};

// ---- one-shot JPEG helpers (module file_common) ----

// Fits a JPEG covering `src` to the rectangle `dst` of the same pixel grid: decodes it, crops it
// at the right and bottom or pads it there with white, and encodes the result (quality
// QRX_DEFAULT_FITTED_QUALITY) into `dstBuf`, whose capacity is `dstLen` on entry and the encoded
// length on return.
[[nodiscard]] uint32_t ResizeJpeg(const Rect& src, const uint8_t* srcJpeg, uint32_t srcLen, const Rect& dst,
                                  uint8_t* dstBuf, uint32_t& dstLen);
// The crop/pad and encode step of ResizeJpeg on decoded `pixels` (src.w x src.h x 3 bytes).
[[nodiscard]] uint32_t ResizeRawDataToJpeg(const Rect& src, const uint8_t* pixels, const Rect& dst, uint8_t* dstBuf,
                                           uint32_t& dstLen);
// Encodes a `width` x `height` picture of one colour (quality QRX_DEFAULT_FITTED_QUALITY) into
// `out` (capacity `outCap`); `outLen` = encoded length.
[[nodiscard]] uint32_t FillWhiteJpeg(uint32_t width, uint32_t height, uint8_t* out, uint32_t outCap, uint32_t& outLen,
                                     const QrxColor& color);

#endif  // QRX_KERNELSDK_FILE_COMMON_H
