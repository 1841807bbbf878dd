// The writer handle (QrxWriter over the shared handle base): file layout steps, scan configuration
// and pyramid geometry, regions, tile ingestion, down-sampling tasks on its worker pool and
// finishing a scan; plus the one-shot JPEG helpers only the writer uses (fitting a tile to its
// slot, filler tiles). Codes of module 0xA0.
//
// Locks of a writer, in the order they may nest (then the handle's file mutex, file_common.h):
//   opMutex        the writer's setters, configuration, regions and tile calls;
//                  may be held while a task slot is awaited (taskSlots);
//   block locks    one per sample block: filling a slot and detecting completion;
//   roiListMutex   appending to or looking up a frame's region list while tasks run;
//   work buffers   the cache of task work memory (taken and given back around a kernel call);
//   fileMutex      (the handle's) every position-plus-write on `file` after creation;
//   journal        (journal.h) its queue: taken last, under any of the above, never around a sync.
// The task-slot mutex and the file mutex are never held together; no lock is held while an
// image kernel runs. Flush, stop and destroy take no handle lock and must not overlap other
// calls on the same handle.
#ifndef QRX_KERNELSDK_FILE_ENCODE_H
#define QRX_KERNELSDK_FILE_ENCODE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernelsdk/data_entry.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/journal.h"
#include "kernelsdk/qrx_records.h"
#include "kernelsdk/qrx_tags.h"
#include "kernelsdk/thread_pool.h"
#include "utils/qrx_rect.h"

struct WriteToBlockParam;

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

// ---- the writer handle ----

// A writer: its workers and the locks of its operations, where its scan and its file stand, the
// positions it rewrites at the end, and its timing table. The worker pool is declared first: it
// is destroyed last, after every task was waited for.
class QrxWriter final : public QrxFormatFileObj {
 public:
  // A writer that would run `parallelNum` workers; starts none (see StartWorkers). Sizes the task
  // slots and the work-buffer cache.
  explicit QrxWriter(uint32_t parallelNum);
  // Waits for every task, prints the timing table; the base closes the file and the log file,
  // and the workers are joined last.
  ~QrxWriter() override;

  QrxWriter* AsWriter() override { return this; }
  // Starts the parallel number of workers (GetQrxWriter does). Throws what std::thread throws
  // when threads are exhausted.
  void StartWorkers();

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

 public:
  std::unique_ptr<ThreadPool> threadPool;            // runs the down-sampling tasks; none until StartWorkers
  uint32_t parallelNum;                              // workers started by StartWorkers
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
  std::atomic<int> firstWriteErrno{0};       // errno of the first failed write, seek or close of the file
  std::atomic<uint64_t> receivedTiles{0};    // full-resolution tiles the caller's tile calls placed
  std::atomic<uint64_t> fillerTiles{0};      // full-resolution tile places completed with fillers at the flush
  bool attachedImagesPending = true;         // the first-tile emission is still to be done
  uint64_t pixelDataStart = 0;               // absolute offset of the first byte of pixel data
  uint64_t attachedEntriesOffset = 0;        // offset of the first picture-slot entry
  std::vector<uint32_t> attachedEntrySizes;  // bytes of each picture-slot entry written at the first tile
  uint32_t statedQuality = 0;                // QrxSetTileCoding's quality of the caller's tiles; 0 until stated
  uint32_t statedSampling = 0;               // and their sampling (KREL_DOWNSAMPLE_*)
  TimeCostStat timeCostStat;
  std::unique_ptr<QrxJournal> journal;  // NAME.journal while the file is written; null when turned off

  // -- journal --
  // Queues a record of what the caller set; nothing without a journal.
  void Journal(uint32_t type, const qrxjournal::Payload& payload);
  // Sets the journal's interval before the first tile; 0 removes the journal for good. Kind 0xFD
  // once a tile was written, after stop or flush, or to turn on a journal that was turned off.
  [[nodiscard]] uint32_t SetJournalInterval(uint32_t intervalMs);
};

// ---- one-shot JPEG helpers of the writer ----

// Fits a JPEG covering `src` to the rectangle `dst` of the same pixel grid: decodes it, crops it
// at the right and bottom or pads it there with white, and encodes the result (quality
// QRX_DEFAULT_FITTED_QUALITY) into
// `dstBuf`, whose capacity is `dstLen` on entry and the encoded length on return.
[[nodiscard]] uint32_t ResizeJpeg(const Rect& src, const uint8_t* srcJpeg, uint32_t srcLen, const Rect& dst,
                                  uint8_t* dstBuf, uint32_t& dstLen);
// The crop/pad and encode step of ResizeJpeg on decoded `pixels` (src.w x src.h x 3 bytes).
[[nodiscard]] uint32_t ResizeRawDataToJpeg(const Rect& src, const uint8_t* pixels, const Rect& dst, uint8_t* dstBuf,
                                           uint32_t& dstLen);
// Encodes a `width` x `height` picture of one colour (quality QRX_DEFAULT_FITTED_QUALITY) into `out` (capacity
// `outCap`); `outLen` = encoded length.
[[nodiscard]] uint32_t FillWhiteJpeg(uint32_t width, uint32_t height, uint8_t* out, uint32_t outCap, uint32_t& outLen,
                                     const QrxColor& color);

// ---- constants of the format and the pipeline ----

constexpr uint32_t kQrxWriterOffsetType = 64;
// Most tiles one down-sampling task accepts.
constexpr uint32_t kDownSampleMaxJpegNum = 2048;
// Work memory of a task beyond 9 bytes per block pixel.
constexpr uint64_t kDownSampleWorkExtra = 10485760;
// Room for the headers of one produced JPEG, added to the output buffer of a task so that blocks
// of small tiles, whose produced JPEGs are mostly header, still fit.
constexpr uint64_t kDownSampleOutHeaderRoom = 4096;
// Most tile slots one region may create over all frames; bounds the memory of its grids.
constexpr uint64_t kMaxRoiSlots = 1ull << 24;

// ---- task parameter and working records ----

// Hands a tile to a sample block, and describes a down-sampling task (copied into the task).
struct WriteToBlockParam {
  uint32_t frameId;                        // frame of the sample block
  std::shared_ptr<SampleAsyncInfo> block;  // the sample block
  QrxScanConfig& config;
  ImageInfo& image;
  uint8_t async;  // 1: run the block's task on the pool; 0: in this thread
  QrxWriter& writer;
};

// A task's working record: the block's tiles gathered column by column, and what it produced.
class QrxSampleBlock : public Rect {
 public:
  std::vector<std::shared_ptr<QrxJpegInfo>> inTiles;  // slot records, column-major
  QrxBuffer inBuf;                                    // their bytes in the same order
  uint32_t inBufLen = 0;
  uint32_t rows = 0;
  uint32_t cols = 0;
  QrxBuffer outBuf;                                    // the produced JPEGs back to back
  uint32_t outBufLen = 0;                              // capacity, then bytes produced
  std::vector<std::shared_ptr<QrxJpegInfo>> outTiles;  // one per produced JPEG
  std::vector<uint32_t> tilesPerFrame;                 // produced JPEGs per output frame
  std::vector<uint32_t> bytesPerFrame;                 // produced bytes per output frame
};

// The down-sampling task of one complete sample block.
[[nodiscard]] ProcStreamStat DownSampleAndWriteFile(WriteToBlockParam param);

// ---- configuration checks (the geometry itself is in pyramid_geometry.h) ----

// Validation of a configuration, 0 when valid.
[[nodiscard]] uint32_t CheckScanConfig(QrxScanConfig* config);
// Geometry of frame `frameId` at `scale` = ratio^frameId.
void InitFrameInfo(QrxScanConfig* config, uint32_t frameId, FrameInfo& frame, uint64_t scale);
// The closed-interval collision test of a new region against the regions of frame 0.
[[nodiscard]] uint32_t CheckRoiValid(ImageInfo& image, const RoiInfo& roi);
// JPEG markers and real size of a tile; overwrites the record's size with the JPEG's.
[[nodiscard]] uint32_t CheckUpdateTileInfo(QrxImageInfo* tile);

#endif  // QRX_KERNELSDK_FILE_ENCODE_H
