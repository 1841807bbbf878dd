// The writer: file layout steps, scan configuration and pyramid geometry,
// regions, tile ingestion, down-sampling tasks and finishing a scan. The handle's writer
// operations are declared in file_common.h; this header holds the pieces shared with tests.
#ifndef QRX_KERNELSDK_FILE_ENCODE_H
#define QRX_KERNELSDK_FILE_ENCODE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "kernelsdk/data_entry.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/qrx_records.h"
#include "kernelsdk/qrx_tags.h"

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
  QrxFormatFileObj& writer;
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
