// The reader: decoding a container file into the handle's records, the per-frame tile index,
// the checked access to stored tiles that region drawing (region_draw.cpp) builds on, and the
// metadata queries.
//
// Everything read from the file is treated as hostile: lengths are checked against the rest of
// the file before anything is allocated for them, fixed-width values against their entry's
// length, tile grids against the file's size, stored tiles against the buffers they are read
// into and decoded tiles against their slots. Every byte comes through the handle's byte source
// (a file read with positioned reads, the caller's callbacks, a URL) at an absolute offset, with
// no lock, so reads of many threads on one handle proceed in parallel; only the first read of an
// attached picture, which fills its cache, holds the file mutex.
#define QRX_MODULE QRX_MODULE_FILE_DECODE

#include "kernelsdk/file_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "imagekernels/krel_simplify.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/pyramid_geometry.h"
#include "kernelsdk/qrx_tags.h"
#include "utils/bounds_check.h"
#include "utils/qrx_const.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"
#include "utils/qrx_time.h"

namespace {
constexpr bool kLittleEndian = true;

// The type a slot record has before its entry named one: no slot carries it.
constexpr int32_t kNoAttachedImageType = 3;

// File header.
constexpr size_t kSignatureLength = 6;  // the bytes of QrxConst::SIGNATURE a file must start with

const DataEntryNode* FindChild(const DataEntryNode& node, uint32_t uid) {
  for (const DataEntryNode& child : node.children) {
    if (child.uid == uid) {
      return &child;
    }
  }
  return nullptr;
}

std::string RectText(uint32_t x, uint32_t y, uint32_t w, uint32_t h) { return Rect(x, y, w, h).ToString(); }
}  // namespace

bool QrxIndexBudget::Take(uint64_t units, uint64_t unitBytes) {
  if (unitBytes != 0 && units > bytesLeft / unitBytes) {
    return false;
  }
  bytesLeft -= units * unitBytes;
  return true;
}

// ======== scan results and the tile index ========

uint32_t ParseMultiScanResult(const DataEntryNode& node, std::deque<ScanResult>& scanResults, QrxIndexBudget& budget) {
  if (node.dt != DT_SEQUENCE) {
    QRX_LOG_ERROR("multiScanResult entry dt is invalid! entry=%s\n", node.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  scanResults.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    const DataEntryNode& child = node.children[i];
    QRX_LOG_DEBUG("start parse scanResult(%u)\n", static_cast<uint32_t>(i));
    if (child.uid != kUidScanResult) {
      QRX_LOG_ERROR("multi scan result contains invalid child! uid=%08X\n", child.uid);
      return QRX_ERR(QRX_KIND_INVALID);
    }
    QRX_RETURN_IF_ERROR(ParseScanResult(child, scanResults[i], budget));
  }
  return QRX_OK;
}

uint32_t ParseScanResult(const DataEntryNode& node, ScanResult& scanResult, QrxIndexBudget& budget) {
  if (node.dt != DT_SEQUENCE) {
    QRX_LOG_ERROR("scanResult entry dt is invalid! entry=%s\n", node.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // Both children are looked up by uid, so the configuration is complete before any image is
  // parsed whatever their order.
  const DataEntryNode* config = FindChild(node, kUidScanConfig);
  if (config == nullptr) {
    QRX_LOG_ERROR("panic! no configuration in scan result!\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QRX_RETURN_IF_ERROR(ParseScanConfig(*config, scanResult.config));
  const DataEntryNode* images = FindChild(node, kUidMultiImage);
  if (images == nullptr) {
    return QRX_OK;
  }
  return ParseMultiImageInfo(*images, scanResult.config, scanResult.images, budget);
}

uint32_t ParseMultiImageInfo(const DataEntryNode& node, const QrxScanConfig& config, std::vector<ImageInfo>& images,
                             QrxIndexBudget& budget) {
  images.resize(node.children.size());
  for (size_t j = 0; j < node.children.size(); ++j) {
    const DataEntryNode& child = node.children[j];
    if (child.uid != kUidImage) {
      QRX_LOG_ERROR("multi image contains invalid child! uid=%08X\n", child.uid);
      return QRX_ERR(QRX_KIND_INVALID);
    }
    QRX_RETURN_IF_ERROR(ParseImageInfo(child, config, images[j], budget));
  }
  return QRX_OK;
}

uint32_t ParseImageInfo(const DataEntryNode& node, const QrxScanConfig& config, ImageInfo& image,
                        QrxIndexBudget& budget) {
  std::vector<Rect> roiList;
  QRX_RETURN_IF_ERROR(ParseImageFields(node, image, roiList));
  // A region must lie inside the 32-bit coordinate range: every grid computation below adds
  // a region's start and its size.
  for (const Rect& roi : roiList) {
    if (!pyramid::WithinCoordinates(roi)) {
      QRX_LOG_ERROR("roi %s is beyond the coordinate range!\n", roi.ToString().c_str());
      return QRX_ERR(QRX_KIND_INVALID);
    }
  }
  // Tile index of every frame. The scale factor of frame i is the previous one times the ratio,
  // truncated; a ratio that would make it 0, non-finite or wider than 32 bits is refused.
  uint64_t scale = 1;
  for (size_t f = 0; f < image.frames.size(); ++f) {
    if (f > 0) {
      const std::optional<uint64_t> next = pyramid::NextLevelScale(scale, config.downsamplingRatio);
      if (!next || *next > pyramid::kMaxLevelScale) {
        QRX_LOG_ERROR("downsamplingRatio(%f) gives no valid scale for frame(%u)!\n",
                      static_cast<double>(config.downsamplingRatio), static_cast<uint32_t>(f));
        return QRX_ERR(QRX_KIND_INVALID);
      }
      scale = *next;
    }
    FrameInfo& frame = image.frames[f];
    frame.scale = scale;
    if (!budget.Take(roiList.size(), QrxIndexBudget::kFrameRoiBytes)) {
      QRX_LOG_ERROR("frame(%u) has %lu rois, more than the file can hold!\n", frame.frameId,
                    static_cast<uint64_t>(roiList.size()));
      return QRX_ERR(QRX_KIND_INVALID);
    }
    frame.frameRois.resize(roiList.size());
    for (size_t k = 0; k < roiList.size(); ++k) {
      const Rect onLevel = pyramid::ProjectRect(roiList[k], scale);
      FrameRoi& roi = frame.frameRois[k];
      roi.x = onLevel.x;
      roi.y = onLevel.y;
      roi.w = onLevel.w;
      roi.h = onLevel.h;
    }
    QRX_RETURN_IF_ERROR(PrepareFrameTiles(frame, config, budget));
  }
  QRX_LOG_DEBUG(
      "ImageInfo:imageId(%u),channelNum(%u),planarConfiguration(%d),dataRepresentation(%d),imagePositionZ(%u).\n",
      image.imageId, image.channelNum, image.planarConfiguration, image.dataRepresentation, image.imagePositionZ);
  return QRX_OK;
}

namespace {
// Regions compared pair by pair only up to this many: beyond it every region counts as
// overlapping an earlier one, and each tile's region is searched from the first.
constexpr size_t kMaxPairwiseRegions = 4096;

// For each region: whether it shares a pixel with a region earlier in the list.
std::vector<bool> OverlapsEarlierRegion(const std::vector<FrameRoi>& rois) {
  std::vector<bool> overlaps(rois.size(), rois.size() > kMaxPairwiseRegions);
  for (size_t k = 0; k < rois.size() && rois.size() <= kMaxPairwiseRegions; ++k) {
    for (size_t j = 0; j < k && !overlaps[k]; ++j) {
      const FrameRoi& a = rois[j];
      const FrameRoi& b = rois[k];
      overlaps[k] =
          static_cast<uint64_t>(a.x) < uint64_t{b.x} + b.w && static_cast<uint64_t>(b.x) < uint64_t{a.x} + a.w &&
          static_cast<uint64_t>(a.y) < uint64_t{b.y} + b.h && static_cast<uint64_t>(b.y) < uint64_t{a.y} + a.h;
    }
  }
  return overlaps;
}
}  // namespace

uint32_t PrepareFrameTiles(FrameInfo& frame, const QrxScanConfig& config, QrxIndexBudget& budget) {
  for (FrameRoi& roi : frame.frameRois) {
    const std::optional<pyramid::Grid> grid = pyramid::Grid::Of(roi, config.tileWidth, config.tileHeight);
    if (!grid) {
      QRX_LOG_ERROR("roi %s has no tile grid within the pixel coordinates!\n", roi.ToString().c_str());
      return QRX_ERR(QRX_KIND_INVALID);
    }
    const uint64_t slots = grid->CellCount();
    if (!budget.Take(slots, QrxIndexBudget::kMinTileEntryBytes)) {
      QRX_LOG_ERROR("tile grid of roi %s needs %lu slots, more than the file can hold!\n", roi.ToString().c_str(),
                    slots);
      return QRX_ERR(QRX_KIND_INVALID);
    }
    roi.tilesPerRow = grid->Cols();
    // A fresh grid: slots keep no tile of an earlier parse of the same frame.
    roi.roiTiles.clear();
    roi.roiTiles.resize(static_cast<size_t>(slots));
    for (uint32_t r = 0; r < grid->Rows(); ++r) {
      for (uint32_t c = 0; c < grid->Cols(); ++c) {
        const Rect cell = grid->Cell(c, r);
        QrxJpegInfo& slot = roi.roiTiles[static_cast<size_t>(grid->Index(c, r))];
        slot.x = cell.x;
        slot.y = cell.y;
        slot.w = cell.w;
        slot.h = cell.h;
      }
    }
  }
  // A tile goes to the first region containing its corner. Tiles of one region come in runs, so
  // the region of the previous tile is tried first; it is the first one containing the corner
  // unless an earlier region overlaps it (possible only in a broken file).
  const std::vector<bool> overlapsEarlier = OverlapsEarlierRegion(frame.frameRois);
  size_t last = frame.frameRois.size();
  for (const QrxJpegInfo& tile : frame.tiles) {
    bool matched = false;
    if (last < frame.frameRois.size() && !overlapsEarlier[last] &&
        pyramid::Contains(frame.frameRois[last], tile.x, tile.y)) {
      QRX_RETURN_IF_ERROR(PrepareRoiTile(tile, frame.frameRois[last], frame, config, matched));
    }
    for (size_t k = 0; !matched && k < frame.frameRois.size(); ++k) {
      QRX_RETURN_IF_ERROR(PrepareRoiTile(tile, frame.frameRois[k], frame, config, matched));
      last = k;
    }
    if (!matched) {
      QRX_LOG_WARN("frame[%d] tile: %s does not match any roi!\n", static_cast<int32_t>(frame.frameId),
                   tile.ToString().c_str());
    }
  }
  return QRX_OK;
}

uint32_t PrepareRoiTile(const QrxJpegInfo& tile, FrameRoi& frameRoi, const FrameInfo& frame,
                        const QrxScanConfig& config, bool& matched) {
  // The offsets from the region's corner as the log lines show them.
  const uint32_t dx = tile.x - frameRoi.x;
  const uint32_t dy = tile.y - frameRoi.y;
  QRX_LOG_DEBUG("frameId[%u] tile pisition[x=%u, y=%u], roixy[%u, %u],roiwh[%u, %u],conf[%u, %u]!\n", frame.frameId, dx,
                dy, frameRoi.x, frameRoi.y, frameRoi.w, frameRoi.h, config.tileWidth, config.tileHeight);
  const std::optional<pyramid::Grid> grid = pyramid::Grid::Of(frameRoi, config.tileWidth, config.tileHeight);
  const std::optional<pyramid::CellPos> cell = grid ? grid->CellAt(tile.x, tile.y) : std::nullopt;
  matched = cell.has_value();
  if (!matched) {
    return QRX_OK;
  }
  if (!grid->OnCellCorner(tile.x, tile.y)) {
    QRX_LOG_ERROR("frameId[%u] tile pisition[X=%d, Y=%d] is not aligned! \n", frame.frameId, static_cast<int32_t>(dx),
                  static_cast<int32_t>(dy));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const uint64_t index = grid->Index(cell->col, cell->row);
  if (index >= frameRoi.roiTiles.size()) {
    QRX_LOG_ERROR("frameId[%u] tile %s has no slot in roi %s!\n", frame.frameId, tile.ToString().c_str(),
                  frameRoi.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QrxJpegInfo& slot = frameRoi.roiTiles[static_cast<size_t>(index)];
  slot.offset = tile.offset;
  slot.jpegLen = tile.jpegLen;
  slot.indexed = true;
  return QRX_OK;
}

// ======== equipment, attached pictures, specimen, private entries ========

uint32_t ParseAddiImgEntry(const DataEntryNode& node, std::vector<QrxAttachedImageInfo>& attachedImages) {
  if (node.dt != DT_SEQUENCE) {
    QRX_LOG_ERROR("attachedImage entry dt is invalid! entry=%s\n", node.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QrxAttachedImageInfo scratch(static_cast<AttachedImageType>(kNoAttachedImageType));
  QRX_RETURN_IF_ERROR(ParseAddiImg(node, scratch));
  if (scratch.dataLength == 0) {
    return QRX_OK;
  }
  for (QrxAttachedImageInfo& slot : attachedImages) {
    if (slot.imageType != scratch.imageType) {
      continue;
    }
    QRX_LOG_DEBUG("found %s\n", slot.GetName());
    slot.width = scratch.width;
    slot.height = scratch.height;
    slot.dataOffset = scratch.dataOffset;
    slot.dataLength = scratch.dataLength;
    slot.barcodeValue = std::move(scratch.barcodeValue);
    slot.imageRemarks = std::move(scratch.imageRemarks);
    slot.data.reset();
    slot.present = true;
    break;
  }
  return QRX_OK;
}

uint32_t ParsePrivateInfo(DataEntryNode& node,
                          std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>>& privateInfos) {
  QRX_LOG_DEBUG("found private info: %s\n", node.ToString().c_str());
  if (privateInfos.count(node.uid) != 0) {
    QRX_LOG_ERROR("is repeated private info!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  auto info = std::make_shared<PrivateInfo>();
  info->uid = node.uid;
  info->length = static_cast<uint32_t>(node.length);
  if (node.ownsValue) {
    // The root entry's buffer moves to the record: no bytes are copied.
    info->data.reset(node.ReleaseValue());
  } else if (info->length != 0) {
    info->data = QrxAllocBuffer(info->length);
    if (info->data == nullptr) {
      QRX_LOG_ERROR("allocate memory error!\n");
      return QRX_ERR(QRX_KIND_MEMORY);
    }
    std::memcpy(info->data.get(), node.value, info->length);
  }
  privateInfos.emplace(node.uid, std::move(info));
  return QRX_OK;
}

// ======== JPEG frame header ========

bool PeekJpegFrameHeader(const uint8_t* jpeg, uint32_t length, uint32_t& width, uint32_t& height,
                         uint32_t& components) {
  if (jpeg == nullptr || length < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    return false;
  }
  uint64_t pos = 2;
  while (pos + 1 < length) {
    if (jpeg[pos] != 0xFF) {
      return false;
    }
    const uint8_t marker = jpeg[pos + 1];
    pos += 2;
    if (marker == 0xFF) {  // fill byte: the marker follows
      pos -= 1;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      continue;  // markers without a segment
    }
    if (marker == 0xD9 || marker == 0xDA || pos + 2 > length) {
      return false;  // no frame header before the image data
    }
    const uint32_t segLen = (static_cast<uint32_t>(jpeg[pos]) << 8) | jpeg[pos + 1];
    if (segLen < 2 || pos + segLen > length) {
      return false;
    }
    const bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (isFrame) {
      if (segLen < 8) {
        return false;
      }
      height = (static_cast<uint32_t>(jpeg[pos + 3]) << 8) | jpeg[pos + 4];
      width = (static_cast<uint32_t>(jpeg[pos + 5]) << 8) | jpeg[pos + 6];
      components = jpeg[pos + 7];
      return true;
    }
    pos += segLen;
  }
  return false;
}

// ======== the reader handle: opening and decoding ========

namespace {
// Runs one way of opening; an allocation that fails on the way is the memory kind, logged under
// the name of the opening function `func`.
template <typename Open>
uint32_t OpenCatchingAllocation(const char* func, Open&& open) {
  try {
    return open();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  QRX_LOG_AT_FUNC("ERROR", func, "allocate memory error!\n");
  return QRX_ERR(QRX_KIND_MEMORY);
}
}  // namespace

uint32_t QrxReader::DecodeQrxFormatFile(const std::string& name) {
  return OpenCatchingAllocation(__func__, [&] { return DecodeFile(name); });
}

uint32_t QrxReader::DecodeQrxSource(std::unique_ptr<QrxByteSource> byteSource, const std::string& name) {
  source = std::move(byteSource);
  return OpenCatchingAllocation(__func__, [&] {
    const QrxTimePoint start = NowTimePoint();
    QRX_LOG_AT_FUNC("DEBUG", "DecodeQrxFormatFile", "Decode start, fileName: %s--------------.\n", name.c_str());
    fileName = name;
    readFileSize = source->Size();
    QRX_LOG_AT_FUNC("DEBUG", "DecodeQrxFormatFile", "fileSize=%lu\n", readFileSize);
    return DecodeRecords(name, start);
  });
}

uint32_t QrxReader::DecodeFile(const std::string& name) {
  const QrxTimePoint start = NowTimePoint();
  QRX_LOG_AT_FUNC("DEBUG", "DecodeQrxFormatFile", "Decode start, fileName: %s--------------.\n", name.c_str());
  fileName = name;
  QrxFileHandle opened = QrxOpenFile(name.c_str(), "rb");
  if (opened == nullptr) {
    QRX_LOG_AT_FUNC("ERROR", "DecodeQrxFormatFile", "open file failed!\n");
    return QRX_ERR(QRX_KIND_READ);
  }
  // The source owns the stream from here, whatever happens next.
  auto fileSource = std::make_unique<QrxFileSource>(opened, 0);
  if (QrxGetFileSize(name.c_str(), &readFileSize) != 0) {
    QRX_LOG_AT_FUNC("ERROR", "DecodeQrxFormatFile", "get file size failed!\n");
    source = std::move(fileSource);
    return QRX_ERR(QRX_KIND_READ);
  }
  fileSource->SetSize(readFileSize);
  source = std::move(fileSource);
  QRX_LOG_AT_FUNC("DEBUG", "DecodeQrxFormatFile", "fileSize=%lu\n", readFileSize);
  return DecodeRecords(name, start);
}

uint32_t QrxReader::DecodeRecords(const std::string& name, const QrxTimePoint& start) {
  QRX_RETURN_IF_ERROR(ParseQrxHeaders());
  attachedImages.clear();
  attachedImages.emplace_back(LABEL_IMAGE);
  attachedImages.emplace_back(PREVIEW_IMAGE);
  attachedImages.emplace_back(THUMBNAIL_IMAGE);
  indexBytesLeft = readFileSize;
  uint32_t ret = QRX_OK;
  do {
    DataEntryNode node;
    ret = ReadEntryNode(node);
    if (ret != QRX_OK) {
      QRX_LOG_AT_FUNC("ERROR", "DecodeQrxFormatFile", "read root entry failed!\n");
      return ret;
    }
    ret = ParseEntryNode(node);
    if (ret != QRX_OK) {
      QRX_LOG_AT_FUNC("ERROR", "DecodeQrxFormatFile", "read entry failed!\n");
      return ret;
    }
  } while (readOffset < readFileSize);
  ret = PrintDecodedFileInfo();
  if (ret != QRX_OK) {
    QRX_LOG_AT_FUNC("ERROR", "DecodeQrxFormatFile", "decode failed!\n");
    return ret;
  }
  QRX_LOG_AT_FUNC("DEBUG", "DecodeQrxFormatFile", "Decode success, fileName: %s, decodeTime=%lums-------.\n",
                  name.c_str(), static_cast<uint64_t>(std::max<int64_t>(0, GetElapsedMillis(start))));
  return QRX_OK;
}

uint32_t QrxReader::ParseQrxHeaders() {
  uint8_t header[kQrxHeaderSize] = {0};
  // A short file leaves the rest of the buffer zero, and the checks below fail on it; a file too
  // short to hold "MEDIC" and its terminating zero has no signature at all.
  const size_t got = source->ReadAt(0, header, sizeof(header));
  readOffset = kQrxHeaderSize;
  if (got < kSignatureLength || std::memcmp(header, QrxConst::SIGNATURE, kSignatureLength) != 0) {
    QRX_LOG_ERROR("check signature failed!\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  offsetType = QrxConst::BytesToUInt16(header + kQrxOffsetTypePos, kLittleEndian);
  if (offsetType != 16 && offsetType != 32 && offsetType != 64) {
    QRX_LOG_ERROR("offsetType=%u error!\n", offsetType);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QRX_LOG_DEBUG("offsetType=%u\n", offsetType);
  scanResultOffset = QrxConst::BytesToUInt64(header + kQrxScanResultOffsetPos, kLittleEndian);
  QRX_LOG_DEBUG("scan result offset: %lu\n", scanResultOffset);
  return QRX_OK;
}

uint32_t QrxReader::ReadEntryNode(DataEntryNode& node) {
  const uint32_t hdrLen = DataEntryNode::GetDeHdrSize(offsetType);
  uint8_t hdr[kDeHdrSize64] = {0};
  QRX_LOG_DEBUG("read root entry at %lu, hdrLen=%u\n", readOffset, hdrLen);
  if (source->ReadAt(readOffset, hdr, hdrLen) != hdrLen) {
    QRX_LOG_ERROR("file is broken!\n");
    return QRX_ERR(QRX_KIND_READ);
  }
  readOffset += hdrLen;
  node.DeserializeHdr(offsetType, hdr);
  QRX_LOG_DEBUG("%s\n", node.ToString().c_str());
  // Bytes of the file after the header just read (the file may not be as long as its name's
  // size said when it was opened).
  const uint64_t rest = readOffset < readFileSize ? readFileSize - readOffset : 0;
  if (node.uid == kUidPixelData) {
    // The pixel data is skipped; a value declared longer than the file ends the decoding after
    // this entry.
    pixelEntry.fileOffset = readOffset;
    readOffset = node.length > rest ? std::max(readOffset, readFileSize) : readOffset + node.length;
    // Every entry after the pixel data (the index) is read next, piece by piece.
    if (readOffset < readFileSize) {
      source->WillRead(readOffset, readFileSize - readOffset);
    }
    return QRX_OK;
  }
  // A value longer than the rest of the file could never be read: refused before its buffer is
  // allocated.
  if (node.length > rest) {
    QRX_LOG_ERROR("file is broken! readLen=%u, retLen=%u\n",
                  static_cast<uint32_t>(std::min<uint64_t>(node.length, UINT32_MAX)),
                  static_cast<uint32_t>(std::min<uint64_t>(rest, UINT32_MAX)));
    return QRX_ERR(QRX_KIND_READ);
  }
  if (node.length != 0) {
    node.value = static_cast<uint8_t*>(QrxMalloc(static_cast<size_t>(node.length)));
    if (node.value == nullptr) {
      QRX_LOG_ERROR("allocate memory error!\n");
      return QRX_ERR(QRX_KIND_MEMORY);
    }
    node.ownsValue = true;
    const size_t got = source->ReadAt(readOffset, node.value, static_cast<size_t>(node.length));
    if (got != node.length) {
      QRX_LOG_ERROR("file is broken! readLen=%u, retLen=%u\n", static_cast<uint32_t>(node.length),
                    static_cast<uint32_t>(got));
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  const uint32_t ret = DataEntryNode::BuildEntryNode(offsetType, node);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("build entry node failed! entry=%s\n", node.ToString().c_str());
    return ret;
  }
  readOffset += node.length;
  return QRX_OK;
}

uint32_t QrxReader::ParseEntryNode(DataEntryNode& node) {
  switch (node.uid) {
    case kUidPixelData:
      pixelEntry.pixeLen = node.length;
      return QRX_OK;
    case kUidEquipment:
      return ParseEquipment(node, equipmentInfo);
    case kUidAttachedImage:
      return ParseAddiImgEntry(node, attachedImages);
    case kUidMultiScanResult: {
      QrxIndexBudget budget(indexBytesLeft);
      const uint32_t ret = ParseMultiScanResult(node, scanResults, budget);
      indexBytesLeft = budget.bytesLeft;
      return ret;
    }
    case kUidSpecimen:
      for (const DataEntryNode& child : node.children) {
        (void)ParseSpecimenField(child, specimenInfo);
      }
      return QRX_OK;
    default:
      return ParsePrivateInfo(node, privateInfos);
  }
}

// ---- diagnostics pass ----

namespace {
void PrintEquipmentInfo(const EquipmentInfo& info) {
  QRX_LOG_INFO("manufacturer(%s),modelName(%s),serialNumber(%s),softwareVersion(%s).\n", info.manufacturer.c_str(),
               info.modelName.c_str(), info.serialNumber.c_str(), info.softwareVersion.c_str());
}

void PrintAttachedImageInfo(const QrxAttachedImageInfo& image) {
  QRX_LOG_INFO(
      "attachedImageInfo: type(%u),width(%u),height(%u),dataOffset(%lu),dataLength(%lu),barcodeValue(%s), "
      "imageRemarks(%s)\n",
      static_cast<uint32_t>(image.imageType), image.width, image.height, image.dataOffset, image.dataLength,
      image.barcodeValue.c_str(), image.imageRemarks.c_str());
}

void PrintPixelDataEntryInfo(const PixelEntryInfo& pixelEntry) {
  QRX_LOG_INFO("PixelDataEntry: fileOffset=%lu, pixeLen=%lu\n", pixelEntry.fileOffset, pixelEntry.pixeLen);
}

void PrintScanResultInfo(const QrxScanConfig& c) {
  QRX_LOG_INFO(
      "scanId(%u), scanTime(%s), scanDuration(%u), scanMode(%u), compressMethod(%d), downsamplingMode(%d), "
      "downsamplingRatio(%f),\n tileWidth(%u), tileHeight(%u), downsamplingWidth(%u), downsamplingHeight(%u), "
      "scanRatio(%f), mpp(%f), imageWidth(%u), imageHeight(%u).\n",
      c.scanId, c.scanTime.c_str(), c.scanDuration, c.scanMode, c.compressMethod, c.downsamplingMode,
      static_cast<double>(c.downsamplingRatio), c.tileWidth, c.tileHeight, c.downsamplingWidth, c.downsamplingHeight,
      static_cast<double>(c.scanRatio), static_cast<double>(c.mpp), c.imageWidth, c.imageHeight);
}

void PrintImageInfo(const ImageInfo& image) {
  QRX_LOG_INFO("imgId(%u),channelNum(%u),planarConfiguration(%u),dataRepresentation(%u),imagePositionZ(%u)\n",
               image.imageId, image.channelNum, static_cast<uint32_t>(image.planarConfiguration),
               static_cast<uint32_t>(image.dataRepresentation), image.imagePositionZ);
}

// Logs one frame with its regions; a frame without tiles cannot be read and fails the decoding.
[[nodiscard]] uint32_t PrintFrameInfo(const FrameInfo& frame) {
  const uint64_t numTile = frame.tiles.size();
  if (numTile == 0) {
    QRX_LOG_ERROR("frame tileNum is zero!\n");
  }
  const uint32_t avgTileSize = numTile == 0 ? 0 : static_cast<uint32_t>(frame.frameSize / numTile);
  QRX_LOG_INFO(
      "frameId(%u), frameRatio(%f),frameSize(%lu), numTile(%lu), avgTileSize(%u),frameWidth(%u),"
      "frameHeight(%u).\n",
      frame.frameId, static_cast<double>(frame.frameRatio), frame.frameSize, numTile, avgTileSize, frame.frameWidth,
      frame.frameHeight);
  for (size_t i = 0; i < frame.frameRois.size(); ++i) {
    QRX_LOG_INFO("roiIdx=%u, %s\n", static_cast<uint32_t>(i), frame.frameRois[i].ToString().c_str());
  }
  if (numTile == 0) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

// The image size of a scan: the extent of the regions of the first frame of its first image.
void CompleteImageSize(ScanResult& scan) {
  if (scan.images.empty() || scan.images[0].frames.empty()) {
    return;
  }
  for (const FrameRoi& roi : scan.images[0].frames[0].frameRois) {
    scan.config.imageWidth = std::max(scan.config.imageWidth, roi.x + roi.w);
    scan.config.imageHeight = std::max(scan.config.imageHeight, roi.y + roi.h);
  }
}
}  // namespace

uint32_t QrxReader::PrintDecodedFileInfo() {
  PrintEquipmentInfo(equipmentInfo);
  for (const QrxAttachedImageInfo& image : attachedImages) {
    PrintAttachedImageInfo(image);
  }
  PrintPixelDataEntryInfo(pixelEntry);
  for (ScanResult& scan : scanResults) {
    CompleteImageSize(scan);
    PrintScanResultInfo(scan.config);
    for (const ImageInfo& image : scan.images) {
      PrintImageInfo(image);
      for (const FrameInfo& frame : image.frames) {
        QRX_RETURN_IF_ERROR(PrintFrameInfo(frame));
      }
    }
  }
  return QRX_OK;
}

// ======== stored tiles under a region read ========

const FrameInfo* ImageInfo::GetFrameByScale(float scale) const {
  for (const FrameInfo& frame : frames) {
    if (IsFloatEqual(frame.frameRatio, scale)) {
      return &frame;
    }
  }
  return nullptr;
}

uint32_t QrxReader::FindRegionFrame(const QrxImageInfo& request, float scale, uint32_t scanId, uint32_t imageId,
                                    const QrxScanConfig*& config, const FrameInfo*& frame) const {
  QRX_RETURN_IF_ERROR(CheckImageStreamObjIsValid(scanId, imageId));
  const ScanResult& scan = scanResults[scanId];
  frame = scan.images[imageId].GetFrameByScale(scale);
  if (frame == nullptr) {
    QRX_LOG_ERROR("Invalid scale: %f.\n", static_cast<double>(scale));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  config = &scan.config;
  QRX_LOG_DEBUG("request frame(%.4f) region: %s.\n", static_cast<double>(frame->frameRatio),
                RectText(request.x, request.y, request.width, request.height).c_str());
  // The canvas is the request's own buffer, which must hold the whole region.
  const uint64_t canvasBytes = static_cast<uint64_t>(request.width) * request.height * 3;
  if (request.data == nullptr || canvasBytes > request.dataLen) {
    QRX_LOG_ERROR("request buffer is too small! dataLen=%u, need %lu\n", request.dataLen, canvasBytes);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

uint64_t QrxReader::ReadPixelData(uint64_t offset, uint8_t* buffer, uint32_t length) {
  // An offset that overflows the file position cannot be read; it counts as a short read.
  if (length == 0 || offset > UINT64_MAX - pixelEntry.fileOffset) {
    return 0;
  }
  return source->ReadAt(pixelEntry.fileOffset + offset, buffer, length);
}

bool QrxReader::TryProcRoiTile(const QrxScanConfig& config, const FrameRoi& roi, QrxImageInfo& request,
                               uint32_t& result) {
  const std::optional<pyramid::Grid> grid = pyramid::Grid::Of(roi, config.tileWidth, config.tileHeight);
  const std::optional<pyramid::CellPos> cell = grid ? grid->CellAt(request.x, request.y) : std::nullopt;
  if (!cell || grid->Index(cell->col, cell->row) >= roi.roiTiles.size()) {
    return false;
  }
  const QrxJpegInfo& slot = roi.roiTiles[static_cast<size_t>(grid->Index(cell->col, cell->row))];
  if (slot.x != request.x || slot.y != request.y || slot.w != request.width || slot.h != request.height) {
    return false;
  }
  QRX_LOG_DEBUG("request is Tile!\n");
  if (slot.indexed && slot.jpegLen == 0) {
    QRX_LOG_ERROR("tile x=%u, y=%u is recorded with 0 bytes: the file is damaged!\n", slot.x, slot.y);
    result = QRX_ERR(QRX_KIND_READ);
    return true;
  }
  // The stored tile goes into the request's buffer: a tile longer than the buffer is refused.
  if (slot.jpegLen > request.dataLen || (slot.jpegLen != 0 && request.data == nullptr)) {
    QRX_LOG_ERROR("tile length(%u) is larger than the request buffer(%u)!\n", slot.jpegLen, request.dataLen);
    result = QRX_ERR(QRX_KIND_READ);
    return true;
  }
  const uint64_t got = ReadPixelData(slot.offset, request.data, slot.jpegLen);
  if (got != slot.jpegLen) {
    QRX_LOG_ERROR("read file failed! expectLength %lu, got %lu\n", static_cast<uint64_t>(slot.jpegLen), got);
    result = QRX_ERR(QRX_KIND_READ);
    return true;
  }
  request.dataLen = slot.jpegLen;
  result = QRX_OK;
  return true;
}

uint32_t QrxReader::CheckedTileGrid(const QrxScanConfig& config, const FrameRoi& roi,
                                    std::optional<pyramid::Grid>& grid) const {
  grid = pyramid::Grid::Of(roi, config.tileWidth, config.tileHeight);
  if (!grid) {
    QRX_LOG_ERROR("roi %s has no tile grid within the pixel coordinates!\n", roi.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // A tile whose pixels alone exceed the one-shot decoder's whole work pool can never be
  // decoded: refused before buffers of its size are taken.
  if (static_cast<uint64_t>(config.tileWidth) * config.tileHeight * 3 > kKrelDecodePoolSize) {
    QRX_LOG_ERROR("tile size %ux%u is too big!\n", config.tileWidth, config.tileHeight);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

uint32_t QrxReader::StoredTileOfCell(const pyramid::Grid& grid, const FrameRoi& roi, uint32_t col, uint32_t row,
                                     bool missingIsError, const QrxJpegInfo*& slot) const {
  slot = nullptr;
  const uint64_t index = grid.Index(col, row);
  if (col >= grid.Cols() || row >= grid.Rows() || index >= roi.roiTiles.size()) {
    QRX_LOG_ERROR("tile col=%u, row=%u is outside the tile index!\n", col, row);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const QrxJpegInfo& stored = roi.roiTiles[static_cast<size_t>(index)];
  if (stored.jpegLen != 0) {
    slot = &stored;
    return QRX_OK;
  }
  // A tile the index records with no bytes is damage, never a place left white.
  if (stored.indexed) {
    QRX_LOG_ERROR("tile x=%u, y=%u is recorded with 0 bytes: the file is damaged!\n", stored.x, stored.y);
    return QRX_ERR(QRX_KIND_READ);
  }
  if (!missingIsError) {
    return QRX_OK;
  }
  // The corner of the tile position, whether or not a tile is stored there.
  const Rect cell = grid.Cell(col, row);
  QRX_LOG_ERROR("jpeg dataLen is 0! x=%u, y=%u\n", cell.x, cell.y);
  return QRX_ERR(QRX_KIND_READ);
}

uint32_t QrxReader::TileStream(const QrxJpegInfo& slot, const uint8_t* fetched, uint8_t* buffer, uint32_t capacity,
                               const uint8_t*& stream) {
  if (slot.jpegLen > capacity) {
    QRX_LOG_ERROR("tile length(%u) is larger than the buffer(%u)! x=%u, y=%u\n", slot.jpegLen, capacity, slot.x,
                  slot.y);
    return QRX_ERR(QRX_KIND_READ);
  }
  if (fetched != nullptr) {
    stream = fetched;
    return QRX_OK;
  }
  const uint64_t got = ReadPixelData(slot.offset, buffer, slot.jpegLen);
  if (got != slot.jpegLen) {
    QRX_LOG_ERROR("read file failed! expectLength %lu, got %lu\n", static_cast<uint64_t>(slot.jpegLen), got);
    return QRX_ERR(QRX_KIND_READ);
  }
  stream = buffer;
  return QRX_OK;
}

uint32_t DecodeStoredStream(const QrxJpegInfo& slot, const uint8_t* jpeg, const Rect& within,
                            KrelUpsampleRounding upsampling, uint8_t* out, size_t stride) {
  // The stream must be a three-component picture covering the whole slot: a larger tile is cut to
  // the slot, and a smaller one, or one with another layout, is refused before any pixel is decoded.
  KrelJpegStreamInfo stream;
  uint32_t ret = KrelJpegGetInfo(jpeg, slot.jpegLen, &stream);
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 0;
  if (ret == QRX_OK && (!PeekJpegFrameHeader(jpeg, slot.jpegLen, width, height, components) || components != 3 ||
                        width < slot.w || height < slot.h)) {
    QRX_LOG_ERROR("decoded tile does not fit its slot! jpeg: %s, width=%u, height=%u, components=%u\n",
                  slot.ToString().c_str(), width, height, components);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (ret == QRX_OK) {
    ret = KrelJpegDecodeRect(jpeg, slot.jpegLen, within.x, within.y, within.w, within.h, upsampling, out, stride);
  }
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("jpeg decompress failed! ret=%d, jpeg: %s, dataLen=%u\n", static_cast<int32_t>(ret),
                  slot.ToString().c_str(), slot.jpegLen);
  }
  return ret;
}

// ======== metadata queries ========

uint32_t QrxReader::CheckImageStreamObjIsValid(uint32_t scanId, uint32_t imageId) const {
  if (scanId >= scanResults.size()) {
    QRX_LOG_ERROR("scanId(%u) is out of range! scanNum(%u)\n", scanId, static_cast<uint32_t>(scanResults.size()));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const size_t imageNum = scanResults[scanId].images.size();
  if (imageId >= imageNum) {
    QRX_LOG_ERROR("imageId(%u) is out of range! imageNum(%u)\n", imageId, static_cast<uint32_t>(imageNum));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

uint32_t QrxReader::CheckScanImageIndex(uint32_t scanId, uint32_t imageId) const {
  if (scanId >= scanResults.size()) {
    QRX_LOG_ERROR("scanId(%u) is over than scanResultSize(%lu).\n", scanId, static_cast<uint64_t>(scanResults.size()));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const size_t imageNum = scanResults[scanId].images.size();
  if (imageId >= imageNum) {
    QRX_LOG_ERROR("imageId(%u) is over than imageListSize(%lu).\n", imageId, static_cast<uint64_t>(imageNum));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

uint32_t QrxReader::ReadScanConfiguration(QrxScanConfig& config, uint32_t scanId, uint32_t imageId) const {
  QRX_RETURN_IF_ERROR(CheckScanImageIndex(scanId, imageId));
  config = scanResults[scanId].config;
  return QRX_OK;
}

uint32_t QrxReader::GetRoiInfos(std::vector<RoiInfo>& roiList, uint32_t scanId, uint32_t imageId) const {
  QRX_RETURN_IF_ERROR(CheckScanImageIndex(scanId, imageId));
  const ImageInfo& image = scanResults[scanId].images[imageId];
  // An image without frames has no regions to report.
  if (!image.frames.empty()) {
    for (const FrameRoi& roi : image.frames[0].frameRois) {
      roiList.push_back(RoiInfo{roi.x, roi.y, roi.w, roi.h});
    }
  }
  QRX_LOG_DEBUG("Get roi infos success, the number of roiInfos is %lu.\n", static_cast<uint64_t>(roiList.size()));
  return QRX_OK;
}

uint32_t QrxReader::GetLayerNum(uint32_t& layerNum) const {
  // A file without a scan result or an image has no levels to count: reported as invalid data.
  QRX_RETURN_IF_ERROR(CheckImageStreamObjIsValid(0, 0));
  layerNum = static_cast<uint32_t>(scanResults[0].images[0].frames.size());
  return QRX_OK;
}

uint32_t QrxReader::ReadEquipmentInfo(EquipmentInfo& info) const {
  info.manufacturer = equipmentInfo.manufacturer;
  info.modelName = equipmentInfo.modelName;
  info.serialNumber = equipmentInfo.serialNumber;
  info.softwareVersion = equipmentInfo.softwareVersion;
  return QRX_OK;
}

uint32_t QrxReader::ReadPrivateInfo(QrxPrivateInfo& info) const {
  QRX_LOG_DEBUG("request private info, uid=(%04X, %04X)\n", info.uid >> 16, info.uid & 0xFFFFu);
  info.data = nullptr;
  const auto it = privateInfos.find(info.uid);
  if (it == privateInfos.end()) {
    QRX_LOG_ERROR("uid is not exist!\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const PrivateInfo& stored = *it->second;
  uint8_t* copy = static_cast<uint8_t*>(QrxMalloc(stored.length));
  if (copy == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  if (stored.length != 0 && stored.data != nullptr) {
    std::memcpy(copy, stored.data.get(), stored.length);
  }
  info.length = stored.length;
  info.data = copy;
  return QRX_OK;
}

const QrxAttachedImageInfo* QrxReader::FindAttachedImage(AttachedImageType type) const {
  for (const QrxAttachedImageInfo& image : attachedImages) {
    if (image.imageType == type) {
      return &image;
    }
  }
  return nullptr;
}

uint32_t QrxReader::GetAttachedLen(AttachedImageType type) const {
  const QrxAttachedImageInfo* image = FindAttachedImage(type);
  return image == nullptr ? 0 : static_cast<uint32_t>(image->dataLength);
}

uint32_t QrxReader::GetLabelLen() const { return GetAttachedLen(LABEL_IMAGE); }
uint32_t QrxReader::GetPrevLen() const { return GetAttachedLen(PREVIEW_IMAGE); }
uint32_t QrxReader::GetThumbLen() const { return GetAttachedLen(THUMBNAIL_IMAGE); }

uint64_t QrxReader::PixelBytesInFile(uint64_t offset, uint64_t length) const {
  const uint64_t start = pixelEntry.fileOffset;
  if (offset >= readFileSize || start >= readFileSize - offset) {
    return 0;
  }
  return std::min(length, readFileSize - offset - start);
}

uint64_t QrxReader::GetAttachedBytesInFile(AttachedImageType type) const {
  const QrxAttachedImageInfo* image = FindAttachedImage(type);
  return image == nullptr ? 0 : PixelBytesInFile(image->dataOffset, image->dataLength);
}

uint32_t QrxReader::ReadLabelImage(QrxAttachedImageInfo& image) { return ReadAttachedImageInfo(LABEL_IMAGE, image); }
uint32_t QrxReader::ReadPreviewImage(QrxAttachedImageInfo& image) {
  return ReadAttachedImageInfo(PREVIEW_IMAGE, image);
}
uint32_t QrxReader::ReadThumbnailImage(QrxAttachedImageInfo& image) {
  return ReadAttachedImageInfo(THUMBNAIL_IMAGE, image);
}

uint32_t QrxReader::ReadAttachedImageInfo(AttachedImageType type, QrxAttachedImageInfo& image) {
  QRX_LOG_DEBUG("get %s\n", image.GetName());
  QrxAttachedImageInfo* stored = nullptr;
  for (QrxAttachedImageInfo& slot : attachedImages) {
    if (slot.imageType == type) {
      stored = &slot;
      break;
    }
  }
  if (stored == nullptr) {
    QRX_LOG_ERROR("cannot find imageType(%d)\n", static_cast<int32_t>(type));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (!stored->present) {
    QRX_LOG_ERROR("%s is not exist!\n", stored->GetName());
    return QRX_ERR(QRX_KIND_STATE);
  }
  return ReadProcAddiImg(image, *stored);
}

uint32_t QrxReader::ReadProcAddiImg(QrxAttachedImageInfo& image, QrxAttachedImageInfo& stored) {
  // Held from the test of the cache to its filling: one first read fills it.
  std::unique_lock<std::mutex> lock(fileMutex);
  image.width = stored.width;
  image.height = stored.height;
  const uint64_t length = stored.dataLength;
  if (stored.data == nullptr) {
    // A picture whose bytes run past the end of the file cannot be read in full.
    const uint64_t inFile = PixelBytesInFile(stored.dataOffset, length);
    if (inFile != length) {
      lock.unlock();
      QRX_LOG_ERROR("read %s failed! dataLength=%u, readLen=%lu\n", stored.GetName(), static_cast<uint32_t>(length),
                    inFile);
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  // The caller's buffer holds `image.dataLength` bytes: a longer picture is not written into it.
  if (length > image.dataLength || image.data == nullptr) {
    lock.unlock();
    QRX_LOG_ERROR("%s buffer is too small! capacity=%lu, dataLength=%lu\n", stored.GetName(), image.dataLength, length);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (stored.data != nullptr) {
    std::memcpy(image.data.get(), stored.data.get(), static_cast<size_t>(length));
  } else {
    const uint64_t got =
        source->ReadAt(pixelEntry.fileOffset + stored.dataOffset, image.data.get(), static_cast<size_t>(length));
    if (got != length) {
      lock.unlock();
      QRX_LOG_ERROR("read %s failed! dataLength=%u, readLen=%lu\n", stored.GetName(), static_cast<uint32_t>(length),
                    got);
      return QRX_ERR(QRX_KIND_READ);
    }
    QrxBuffer cache = QrxAllocBuffer(static_cast<size_t>(length));
    if (cache == nullptr) {
      lock.unlock();
      QRX_LOG_ERROR("allocate memory error!\n");
      return QRX_ERR(QRX_KIND_MEMORY);
    }
    std::memcpy(cache.get(), image.data.get(), static_cast<size_t>(length));
    stored.data = std::move(cache);
  }
  lock.unlock();
  QRX_LOG_DEBUG("read %s success!\n", stored.GetName());
  return QRX_OK;
}
