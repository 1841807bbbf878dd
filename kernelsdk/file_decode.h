// The reader's parsers: they turn the root entries of a container file into the handle's records
// (scan results with their tile index, attached-picture slots, specimen, private entries). The
// fields of each record are read by the schema-driven parsers of kernelsdk/record_schema.h
// (codes of module 0xA8); the scan tree, the tile index, the slots and the private entries are
// put together here. The handle's own reader operations (decoding, region reading, queries) are
// members of QrxFormatFileObj and live in file_decode.cpp as well; all of them report codes of
// module 0xA1.
//
// The input is hostile: every fixed-width value is checked against its entry's length before it
// is read, and the tile index of a file is bounded by the file's size (QrxIndexBudget) so that no
// file can make the reader allocate without bound.
#ifndef QRX_KERNELSDK_FILE_DECODE_H
#define QRX_KERNELSDK_FILE_DECODE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kernelsdk/data_entry.h"
#include "kernelsdk/qrx_records.h"
#include "kernelsdk/record_schema.h"
#include "qrx_sdk.h"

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

#endif  // QRX_KERNELSDK_FILE_DECODE_H
