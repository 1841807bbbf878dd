// Pixels and tiles of a reader handle's levels for applications. Every read takes its level's
// records through FindLevel, the one place that knows where the handle keeps them.
#define QRX_MODULE QRX_MODULE_READER_PIXELS

#include "kernelsdk/reader_pixels.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <vector>

#include "kernelsdk/focal_planes.h"
#include "kernelsdk/pyramid_geometry.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

// The records of `level` of image `image` (a focal plane; 0 is the first) of the first scan;
// null when the handle has no such level (the interface checked the level against the level
// count, and the plane against the planes, before).
struct LevelRecords {
  const QrxScanConfig* config = nullptr;
  const FrameInfo* frame = nullptr;
};

[[nodiscard]] uint32_t FindLevel(const QrxReader& fp, uint32_t image, uint32_t level, LevelRecords& out) {
  if (fp.scanResults.empty() || image >= fp.scanResults[0].images.size() ||
      level >= fp.scanResults[0].images[image].frames.size()) {
    QRX_LOG_ERROR("level(%u) is not in the file!\n", level);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  out.config = &fp.scanResults[0].config;
  out.frame = &fp.scanResults[0].images[image].frames[level];
  return QRX_OK;
}

// Absolute file position of a stored tile's stream; a position past 2^64 (a hostile index) is
// given as the largest one, which no file holds.
uint64_t AbsoluteOffset(const QrxReader& fp, const QrxJpegInfo& slot) {
  const uint64_t start = fp.pixelEntry.fileOffset;
  return slot.offset > UINT64_MAX - start ? UINT64_MAX : start + slot.offset;
}

QrxTileRecord RecordOf(const QrxReader& fp, const QrxJpegInfo& slot) {
  QrxTileRecord record{};
  record.x = slot.x;
  record.y = slot.y;
  record.width = slot.w;
  record.height = slot.h;
  record.offset = AbsoluteOffset(fp, slot);
  record.bytes = slot.jpegLen;
  return record;
}

// Walks the stored tiles of one region in its row-major grid order, which within the region is
// the order by y, then x.
class RegionCursor {
 public:
  explicit RegionCursor(const FrameRoi& roi) : roi_(&roi) { SkipEmpty(); }
  bool Done() const { return next_ >= roi_->roiTiles.size(); }
  const QrxJpegInfo& Tile() const { return roi_->roiTiles[next_]; }
  void Advance() {
    ++next_;
    SkipEmpty();
  }

 private:
  void SkipEmpty() {
    while (next_ < roi_->roiTiles.size() && !roi_->roiTiles[next_].Recorded()) {
      ++next_;
    }
  }
  const FrameRoi* roi_;
  size_t next_ = 0;
};

// Regions side by side interleave their rows: the records of all regions are merged by y, then
// x (regions never overlap, so no two tiles share a corner).
uint32_t CopyRecordsInRowOrder(const QrxReader& fp, const FrameInfo& frame, QrxTileRecord* records, uint32_t capacity) {
  const auto later = [](const RegionCursor* a, const RegionCursor* b) {
    return a->Tile().y != b->Tile().y ? a->Tile().y > b->Tile().y : a->Tile().x > b->Tile().x;
  };
  std::vector<RegionCursor> cursors;
  cursors.reserve(frame.frameRois.size());
  for (const FrameRoi& roi : frame.frameRois) {
    cursors.emplace_back(roi);
  }
  std::priority_queue<RegionCursor*, std::vector<RegionCursor*>, decltype(later)> heads(later);
  for (RegionCursor& cursor : cursors) {
    if (!cursor.Done()) {
      heads.push(&cursor);
    }
  }
  uint32_t copied = 0;
  while (copied < capacity && !heads.empty()) {
    RegionCursor* cursor = heads.top();
    heads.pop();
    records[copied++] = RecordOf(fp, cursor->Tile());
    cursor->Advance();
    if (!cursor->Done()) {
      heads.push(cursor);
    }
  }
  return copied;
}

// The slot of `frame` whose top-left pixel is (x, y) and which holds a stored tile, or null. The
// tile belongs to the first region containing (x, y), as the index placed it.
const QrxJpegInfo* FindStoredTile(const QrxScanConfig& config, const FrameInfo& frame, uint32_t x, uint32_t y) {
  for (const FrameRoi& roi : frame.frameRois) {
    if (!pyramid::Contains(roi, x, y)) {
      continue;
    }
    const std::optional<pyramid::Grid> grid = pyramid::Grid::Of(roi, config.tileWidth, config.tileHeight);
    const std::optional<pyramid::CellPos> cell = grid ? grid->CellAt(x, y) : std::nullopt;
    if (!cell || !grid->OnCellCorner(x, y)) {
      return nullptr;
    }
    const uint64_t index = grid->Index(cell->col, cell->row);
    if (index >= roi.roiTiles.size() || !roi.roiTiles[index].Recorded()) {
      return nullptr;
    }
    return &roi.roiTiles[index];
  }
  return nullptr;
}

// Writes `count` white pixels with alpha 0 (what a pixel without a stored tile shows).
void FillWhite(uint8_t* dst, uint64_t count, size_t pixelBytes) {
  if (pixelBytes == 3) {
    std::memset(dst, 0xFF, count * 3);
    return;
  }
  constexpr uint32_t kWhite = 0x00FFFFFFu;  // R G B = 255, alpha 0, in memory order
  for (uint64_t i = 0; i < count; ++i, dst += 4) {
    std::memcpy(dst, &kWhite, 4);
  }
}

// Fills every pixel of the canvas outside the drawn tile parts, which never overlap.
void FillUncovered(const QrxPixelCanvas& canvas, std::vector<Rect>& parts) {
  const size_t pixelBytes = QrxPixelBytes(canvas.format);
  std::sort(parts.begin(), parts.end(),
            [](const Rect& a, const Rect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // drawn columns of one row, canvas-relative
  for (uint32_t row = 0; row < canvas.rect.h; ++row) {
    const uint64_t y = static_cast<uint64_t>(canvas.rect.y) + row;
    spans.clear();
    for (const Rect& part : parts) {
      if (part.y > y) {
        break;
      }
      if (y < static_cast<uint64_t>(part.y) + part.h) {
        spans.emplace_back(part.x - canvas.rect.x, static_cast<uint64_t>(part.x - canvas.rect.x) + part.w);
      }
    }
    std::sort(spans.begin(), spans.end());
    spans.emplace_back(canvas.rect.w, canvas.rect.w);
    uint8_t* dst = canvas.data + row * canvas.stride;
    uint64_t from = 0;
    for (const auto& [begin, end] : spans) {
      if (begin > from) {
        FillWhite(dst + from * pixelBytes, begin - from, pixelBytes);
      }
      from = std::max(from, end);
    }
  }
}

}  // namespace

// ======== level geometry and the tile index ========

uint32_t QrxReaderLevelInfo(const QrxReader& fp, uint32_t level, QrxLevelInfo& info, uint32_t image) {
  LevelRecords records;
  QRX_RETURN_IF_ERROR(FindLevel(fp, image, level, records));
  const FrameInfo& frame = *records.frame;
  std::memset(&info, 0, sizeof(info));
  info.level = level;
  info.magnification = frame.frameRatio;
  info.downsample = static_cast<double>(frame.scale);
  info.tileWidth = records.config->tileWidth;
  info.tileHeight = records.config->tileHeight;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t tiles = 0;
  for (const FrameRoi& roi : frame.frameRois) {
    width = std::max<uint64_t>(width, static_cast<uint64_t>(roi.x) + roi.w);
    height = std::max<uint64_t>(height, static_cast<uint64_t>(roi.y) + roi.h);
    for (const QrxJpegInfo& slot : roi.roiTiles) {
      if (slot.Recorded()) {
        ++tiles;
        info.bytes += slot.jpegLen;
      }
    }
  }
  // Regions lie inside the 32-bit range at level 0 and shrink below it.
  info.width = static_cast<uint32_t>(std::min<uint64_t>(width, UINT32_MAX));
  info.height = static_cast<uint32_t>(std::min<uint64_t>(height, UINT32_MAX));
  info.tileCount = static_cast<uint32_t>(std::min<uint64_t>(tiles, UINT32_MAX));
  return QRX_OK;
}

uint32_t QrxReaderTileRecords(const QrxReader& fp, uint32_t level, QrxTileRecord* records, uint32_t capacity,
                              uint32_t& count, uint32_t image) {
  LevelRecords found;
  QRX_RETURN_IF_ERROR(FindLevel(fp, image, level, found));
  if (records == nullptr) {
    uint64_t tiles = 0;
    for (const FrameRoi& roi : found.frame->frameRois) {
      for (const QrxJpegInfo& slot : roi.roiTiles) {
        tiles += slot.Recorded() ? 1 : 0;
      }
    }
    count = static_cast<uint32_t>(std::min<uint64_t>(tiles, UINT32_MAX));
    return QRX_OK;
  }
  count = CopyRecordsInRowOrder(fp, *found.frame, records, capacity);
  return QRX_OK;
}

// ======== stored tiles ========

uint32_t QrxReaderStoredTile(QrxReader& fp, uint32_t level, uint32_t x, uint32_t y, QrxImageInfo& tile,
                             uint32_t image) {
  LevelRecords found;
  QRX_RETURN_IF_ERROR(FindLevel(fp, image, level, found));
  const QrxJpegInfo* slot = FindStoredTile(*found.config, *found.frame, x, y);
  if (slot == nullptr) {
    QRX_LOG_ERROR("no tile is stored at level(%u) x=%u, y=%u!\n", level, x, y);
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (slot->jpegLen == 0) {
    QRX_LOG_ERROR("tile x=%u, y=%u of level(%u) is recorded with 0 bytes: the file is damaged!\n", x, y, level);
    return QRX_ERR(QRX_KIND_READ);
  }
  // The length is the file's word: nothing is allocated for bytes the file does not hold.
  if (fp.PixelBytesInFile(slot->offset, slot->jpegLen) != slot->jpegLen) {
    QRX_LOG_ERROR("tile %s runs past the end of the file! offset=%lu, dataLen=%u\n", slot->ToString().c_str(),
                  slot->offset, slot->jpegLen);
    return QRX_ERR(QRX_KIND_READ);
  }
  QrxBuffer bytes = QrxAllocBuffer(slot->jpegLen);
  if (bytes == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  const uint64_t got = fp.ReadPixelData(slot->offset, bytes.get(), slot->jpegLen);
  if (got != slot->jpegLen) {
    QRX_LOG_ERROR("read file failed! expectLength %u, got %lu\n", slot->jpegLen, got);
    return QRX_ERR(QRX_KIND_READ);
  }
  std::memset(&tile, 0, sizeof(tile));
  tile.x = slot->x;
  tile.y = slot->y;
  tile.width = slot->w;
  tile.height = slot->h;
  tile.dataLen = slot->jpegLen;
  tile.data = bytes.release();
  return QRX_OK;
}

// ======== region pixels ========

uint32_t QrxReaderRegionPixels(QrxReader& fp, uint32_t level, const QrxPixelCanvas& canvas, uint32_t image) {
  LevelRecords found;
  QRX_RETURN_IF_ERROR(FindLevel(fp, image, level, found));
  std::vector<Rect> drawn;
  QrxPixelCanvas target = canvas;
  target.drawn = &drawn;
  QRX_RETURN_IF_ERROR(DrawFrameRegion(fp, *found.config, *found.frame, target, QrxDecodeRounding::kIjg, false));
  FillUncovered(canvas, drawn);
  return QRX_OK;
}

bool QrxReaderPlaneImage(const QrxReader& fp, uint32_t position, uint32_t& image) {
  if (fp.scanResults.empty()) {
    return false;
  }
  const std::vector<ImageInfo>& images = fp.scanResults[0].images;
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i].imagePositionZ == position) {
      image = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

uint32_t QrxReaderFocalPlanes(const QrxReader& fp, QrxFocalPlane* planes, uint32_t capacity, uint32_t& count) {
  std::vector<QrxFocalPlane> found;
  if (!fp.scanResults.empty()) {
    for (const ImageInfo& image : fp.scanResults[0].images) {
      found.push_back(QrxFocalPlane{image.imagePositionZ, std::numeric_limits<float>::quiet_NaN()});
    }
  }
  // The distances the writer recorded, for the planes the entry names.
  const auto entry = fp.privateInfos.find(QRX_UID_FOCAL_PLANES);
  std::vector<QrxFocalPlane> recorded;
  if (entry != fp.privateInfos.end() &&
      qrxplanes::DecodeEntry(entry->second->data.get(), entry->second->length, recorded)) {
    for (QrxFocalPlane& plane : found) {
      for (const QrxFocalPlane& r : recorded) {
        if (r.position == plane.position) {
          plane.distanceUm = r.distanceUm;
        }
      }
    }
  }
  found = qrxplanes::ByPosition(found);
  if (planes == nullptr) {
    count = static_cast<uint32_t>(found.size());
    return QRX_OK;
  }
  count = std::min(capacity, static_cast<uint32_t>(found.size()));
  std::copy(found.begin(), found.begin() + count, planes);
  return QRX_OK;
}
