// The reader's parsers: they turn the root entries of a container file into the handle's records
// (scan results with their tile index, equipment, attached pictures, specimen, private entries);
// and the reader handle (QrxReader over the shared handle base) with its operations: decoding,
// the checked access to stored tiles that region drawing builds on, and the metadata queries.
// The fields of each record are read by the schema-driven parsers of kernelsdk/record_schema.h
// (codes of module 0xA8); everything else here reports codes of module 0xA1.
//
// The input is hostile: every fixed-width value is checked against its entry's length before it
// is read, and the tile index of a file is bounded by the file's size (QrxIndexBudget) so that no
// file can make the reader allocate without bound.
#ifndef QRX_KERNELSDK_FILE_DECODE_H
#define QRX_KERNELSDK_FILE_DECODE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "imagekernels/krel_upsample_rounding.h"
#include "kernelsdk/byte_source.h"
#include "kernelsdk/data_entry.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/pyramid_geometry.h"
#include "kernelsdk/qrx_records.h"
#include "kernelsdk/record_schema.h"
#include "kernelsdk/tile_cache.h"
#include "qrx_sdk.h"
#include "utils/qrx_rect.h"
#include "utils/qrx_time.h"

// What the tile index of one file may grow to. Every slot of a region's tile grid stands for a
// tile entry of the file, and no tile entry takes fewer than kMinTileEntryBytes bytes; every
// projection of a region onto a frame stands for at least one such tile with its JPEG stream.
// A grid that needs more file bytes than the file has cannot correspond to the file.
struct QrxIndexBudget {
  static constexpr uint64_t kMinTileEntryBytes = kDeHdrSize16 + kQrxTileEntryLen;  // narrowest header + value
  static constexpr uint64_t kFrameRoiBytes = 64;

  explicit QrxIndexBudget(uint64_t fileBytes) : bytesLeft(fileBytes) {}
  // Takes `units` x `unitBytes` bytes; false (nothing taken) when they exceed what is left.
  [[nodiscard]] bool Take(uint64_t units, uint64_t unitBytes);

  uint64_t bytesLeft;
};

// ---- scan results and the tile index ----

// Root entry kUidMultiScanResult: one scan result per child, parsed over the existing list.
[[nodiscard]] uint32_t ParseMultiScanResult(const DataEntryNode& node, std::deque<ScanResult>& scanResults,
                                            QrxIndexBudget& budget);
// kUidScanResult: the first configuration (required), then the first image list (optional).
[[nodiscard]] uint32_t ParseScanResult(const DataEntryNode& node, ScanResult& scanResult, QrxIndexBudget& budget);
// kUidMultiImage: one image per child.
[[nodiscard]] uint32_t ParseMultiImageInfo(const DataEntryNode& node, const QrxScanConfig& config,
                                           std::vector<ImageInfo>& images, QrxIndexBudget& budget);
// kUidImage: the image's fields, regions and frames (ParseImageFields); then the tile index of
// every frame.
[[nodiscard]] uint32_t ParseImageInfo(const DataEntryNode& node, const QrxScanConfig& config, ImageInfo& image,
                                      QrxIndexBudget& budget);
// Builds the tile grid of every region of `frame` and places each tile of the frame into the slot
// of the first region that contains it.
[[nodiscard]] uint32_t PrepareFrameTiles(FrameInfo& frame, const QrxScanConfig& config, QrxIndexBudget& budget);
// Places `tile` into `frameRoi` when the region contains its corner (`matched` then true); a tile
// inside the region but off its tile grid is an error.
[[nodiscard]] uint32_t PrepareRoiTile(const QrxJpegInfo& tile, FrameRoi& frameRoi, const FrameInfo& frame,
                                      const QrxScanConfig& config, bool& matched);

// ---- attached pictures and private entries ----

// One attached-picture entry into the slot of its type (a picture of length 0 is not stored).
[[nodiscard]] uint32_t ParseAddiImgEntry(const DataEntryNode& node, std::vector<QrxAttachedImageInfo>& attachedImages);
// A root entry of unknown uid, kept whole (its value buffer is taken over when the node owns it).
[[nodiscard]] uint32_t ParsePrivateInfo(DataEntryNode& node,
                                        std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>>& privateInfos);

// Size and component count from the frame header of a JPEG stream, without decoding it.
// False when no frame header is found inside the `length` bytes.
[[nodiscard]] bool PeekJpegFrameHeader(const uint8_t* jpeg, uint32_t length, uint32_t& width, uint32_t& height,
                                       uint32_t& components);

// Decodes the rectangle `within` (in the tile's own pixels, inside the slot) of the stored stream
// `jpeg` of `slot` as packed RGB rows `stride` apart at `out`, checking first that the stream is a
// three-component picture covering the whole slot (kind 0xFC otherwise).
[[nodiscard]] uint32_t DecodeStoredStream(const QrxJpegInfo& slot, const uint8_t* jpeg, const Rect& within,
                                          KrelUpsampleRounding upsampling, uint8_t* out, size_t stride);

// ---- the reader handle ----

// A reader: where the pixel data lies, where its bytes come from, how far decoding has got, and
// the tiles it keeps decoded. It works on its callers' threads and starts no workers. Its lock,
// the tile cache's, is held for one lookup or insertion and never with another lock.
class QrxReader final : public QrxFormatFileObj {
 public:
  QrxReader() : QrxFormatFileObj(kReaderType) {}

  QrxReader* AsReader() override { return this; }
  const PixelEntryInfo& PixelData() const override { return pixelEntry; }
  QrxByteSource* Source() const override { return source.get(); }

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

  // -- stored tiles, checked against what the file can hold (region drawing builds on these) --
  // The configuration of scan `scanId` and the frame of its image `imageId` whose magnification
  // equals `scale`, for the region request `request`, whose buffer (`request.dataLen` bytes) must
  // hold width x height x 3 bytes.
  [[nodiscard]] uint32_t FindRegionFrame(const QrxImageInfo& request, float scale, uint32_t scanId, uint32_t imageId,
                                         const QrxScanConfig*& config, const FrameInfo*& frame) const;
  // True when the request is exactly one slot of `roi`; `result` then holds the outcome of
  // copying the stored tile into the request.
  bool TryProcRoiTile(const QrxScanConfig& config, const FrameRoi& roi, QrxImageInfo& request, uint32_t& result);
  // The tile grid of `roi` under `config`, refused (kind 0xFC) when it does not fit the pixel
  // coordinates or when one tile's pixels alone exceed what the one-shot decoder can hold.
  [[nodiscard]] uint32_t CheckedTileGrid(const QrxScanConfig& config, const FrameRoi& roi,
                                         std::optional<pyramid::Grid>& grid) const;
  // The slot of cell (col, row) of `roi`'s grid: kind 0xFC outside the tile index; null when no
  // tile is stored there, or kind 0xFE then when `missingIsError`.
  [[nodiscard]] uint32_t StoredTileOfCell(const pyramid::Grid& grid, const FrameRoi& roi, uint32_t col, uint32_t row,
                                          bool missingIsError, const QrxJpegInfo*& slot) const;
  // The stream of a stored tile: `fetched` when it came with a batch, else read into `buffer`
  // (capacity `capacity`, refused with kind 0xFE when the stream is longer).
  [[nodiscard]] uint32_t TileStream(const QrxJpegInfo& slot, const uint8_t* fetched, uint8_t* buffer, uint32_t capacity,
                                    const uint8_t*& stream);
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

  PixelEntryInfo pixelEntry;              // the pixel-data region
  uint64_t readOffset = 0;                // offset of the next root entry
  uint64_t readFileSize = 0;              // size of the file when it was opened
  std::unique_ptr<QrxByteSource> source;  // where every byte is read from (a file, callbacks, a URL)
  uint64_t indexBytesLeft = 0;            // file bytes the tile index may still account for
  QrxTileCache tileCache;                 // decoded tiles kept for region reads

 private:
  [[nodiscard]] uint32_t DecodeFile(const std::string& name);
  // Parses the records from `source` (of `readFileSize` bytes).
  [[nodiscard]] uint32_t DecodeRecords(const std::string& name, const QrxTimePoint& start);
  [[nodiscard]] uint32_t CheckScanImageIndex(uint32_t scanId, uint32_t imageId) const;
  const QrxAttachedImageInfo* FindAttachedImage(AttachedImageType type) const;
  uint32_t GetAttachedLen(AttachedImageType type) const;
};

#endif  // QRX_KERNELSDK_FILE_DECODE_H
