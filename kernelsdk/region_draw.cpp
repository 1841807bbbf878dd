// Region drawing: plan, fetch, decode and place the stored tiles of a frame under a rectangle;
// and the QrxReadImg read, which draws its region on a white canvas and encodes it. A region read
// gathers its tiles first, so that a source paying per request is asked for all their streams at
// once.
#define QRX_MODULE QRX_MODULE_REGION_DRAW

#include "kernelsdk/region_draw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "imagekernels/krel_simplify.h"
#include "kernelsdk/pyramid_geometry.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

// Quality of an encoded region.
constexpr uint32_t kRegionQuality = QRX_DEFAULT_COMPUTED_QUALITY;
// Room of a tile's stream buffer beyond the tile's pixel bytes.
constexpr uint64_t kTileBufferSlack = 0x80000;
// Stream bytes of the tiles a region read fetches together from a source that prefers batches.
constexpr uint64_t kTileBatchBytes = 16ull << 20;

// The part of `r` inside the area [left, right) x [top, bottom) (edges in 64 bits, so that an
// area reaching past the 32-bit coordinates is fine), or nothing when they do not meet. The part
// lies inside `r` and so within 32 bits.
std::optional<Rect> PartOver(const Rect& r, uint64_t left, uint64_t top, uint64_t right, uint64_t bottom) {
  const uint64_t x0 = std::max<uint64_t>(left, r.x);
  const uint64_t x1 = std::min<uint64_t>(right, static_cast<uint64_t>(r.x) + r.w);
  const uint64_t y0 = std::max<uint64_t>(top, r.y);
  const uint64_t y1 = std::min<uint64_t>(bottom, static_cast<uint64_t>(r.y) + r.h);
  if (x0 >= x1 || y0 >= y1) {
    return std::nullopt;
  }
  return Rect(static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0),
              static_cast<uint32_t>(y1 - y0));
}

// ---- planning ----

// Appends the tile parts of `roi` under `over` (inside the region) to `plan` in drawing order;
// a slot outside the index, or without a tile when `missingIsError`, ends it with its code.
[[nodiscard]] uint32_t PlanRegionTiles(const QrxReader& reader, const pyramid::Grid& grid, const FrameRoi& roi,
                                       const Rect& over, bool missingIsError, std::vector<QrxPlannedTile>& plan) {
  const pyramid::CellRange tiles = grid.Covering(over);
  for (uint32_t row = tiles.firstRow; row < tiles.endRow; ++row) {
    for (uint32_t col = tiles.firstCol; col < tiles.endCol; ++col) {
      const QrxJpegInfo* slot = nullptr;
      QRX_RETURN_IF_ERROR(reader.StoredTileOfCell(grid, roi, col, row, missingIsError, slot));
      if (slot == nullptr) {
        continue;
      }
      const std::optional<Rect> part = PartOver(*slot, over.x, over.y, static_cast<uint64_t>(over.x) + over.w,
                                                static_cast<uint64_t>(over.y) + over.h);
      if (part) {
        plan.push_back(QrxPlannedTile{slot, *part});
      }
    }
  }
  return QRX_OK;
}

// ---- fetching ----

// Fetches the streams of plan[first..end) not decoded already with one batched read into
// `scratch.fetched`; the end of the batch (at most kTileBatchBytes of streams, at least one tile).
size_t FetchTileBatch(QrxReader& reader, const FrameInfo& frame, const std::vector<QrxPlannedTile>& plan, size_t first,
                      QrxDecodeRounding rounding, QrxTileScratch& scratch) {
  const uint64_t start = reader.pixelEntry.fileOffset;
  std::vector<QrxByteRange> ranges;
  uint64_t bytes = 0;
  size_t end = first;
  for (; end < plan.size(); ++end) {
    const QrxJpegInfo& slot = *plan[end].slot;
    if (bytes + slot.jpegLen > kTileBatchBytes && end > first) {
      break;
    }
    // Streams that are decoded already, too long for the decoder's buffer (refused when drawn) or
    // twice in the plan are not fetched; their tiles are drawn as without a batch.
    const bool cached =
        reader.tileCache.Enabled() &&
        reader.tileCache.Find(QrxTileKey{&frame, slot.x, slot.y, static_cast<uint32_t>(rounding)}) != nullptr;
    if (cached || slot.jpegLen > scratch.size || scratch.fetched.count(&slot) != 0 ||
        slot.offset > UINT64_MAX - start) {
      continue;
    }
    scratch.fetched.emplace(&slot, bytes);
    ranges.push_back(QrxByteRange{start + slot.offset, slot.jpegLen, nullptr});
    bytes += slot.jpegLen;
  }
  if (ranges.empty()) {
    return end;
  }
  scratch.fetchedBytes = QrxAllocBuffer(static_cast<size_t>(bytes));
  if (scratch.fetchedBytes == nullptr) {
    scratch.fetched.clear();
    return end;
  }
  uint64_t at = 0;
  for (QrxByteRange& range : ranges) {
    range.buffer = scratch.fetchedBytes.get() + at;
    at += range.length;
  }
  // A failed batch leaves every tile to its own read, which reports the failure where it occurs.
  if (!reader.source->ReadRanges(ranges.data(), ranges.size())) {
    scratch.fetched.clear();
    scratch.fetchedBytes.reset();
  }
  return end;
}

// ---- decoding and placing ----

// Reads one stored tile (or takes its stream from the batch) and decodes the rectangle `within`
// (in the tile's own pixels, inside the slot) as packed RGB rows `stride` apart at `out`.
[[nodiscard]] uint32_t DecodeStoredTile(QrxReader& reader, const QrxJpegInfo& slot, const Rect& within,
                                        QrxDecodeRounding rounding, QrxTileScratch& scratch, uint8_t* out,
                                        size_t stride) {
  const auto fetched = scratch.fetched.find(&slot);
  const uint8_t* batched = fetched != scratch.fetched.end() ? scratch.fetchedBytes.get() + fetched->second : nullptr;
  const uint8_t* jpeg = nullptr;
  QRX_RETURN_IF_ERROR(reader.TileStream(slot, batched, scratch.jpeg.get(), scratch.size, jpeg));
  const KrelUpsampleRounding upsampling =
      rounding == QrxDecodeRounding::kIjg ? KrelUpsampleRounding::IJG : KrelUpsampleRounding::FORMAT;
  return DecodeStoredStream(slot, jpeg, within, upsampling, out, stride);
}

// One stored tile's part `part` (inside the slot) into the canvas.
[[nodiscard]] uint32_t DrawTile(QrxReader& reader, const FrameInfo& frame, const QrxJpegInfo& slot, const Rect& part,
                                const QrxPixelCanvas& canvas, QrxDecodeRounding rounding, QrxTileScratch& scratch) {
  // Buffers for one tile's stream and pixels, taken at the first tile a read draws.
  if (scratch.jpeg == nullptr) {
    scratch.jpeg = QrxAllocBuffer(scratch.size);
    scratch.pixels = QrxAllocBuffer(scratch.size);
    if (scratch.jpeg == nullptr || scratch.pixels == nullptr) {
      QRX_LOG_ERROR("allocate memory error!\n");
      return QRX_ERR(QRX_KIND_MEMORY);
    }
  }
  const size_t pixelBytes = QrxPixelBytes(canvas.format);
  uint8_t* target = canvas.data + (static_cast<uint64_t>(part.y) - canvas.rect.y) * canvas.stride +
                    static_cast<size_t>(part.x - canvas.rect.x) * pixelBytes;
  const Rect inTile(part.x - slot.x, part.y - slot.y, part.w, part.h);
  // The part's top-left pixel in packed RGB rows `rowBytes` apart.
  const uint8_t* rows = nullptr;
  size_t rowBytes = 0;
  std::shared_ptr<const QrxDecodedTile> kept;
  QrxTileCache& tileCache = reader.tileCache;
  if (tileCache.Enabled()) {
    const QrxTileKey key{&frame, slot.x, slot.y, static_cast<uint32_t>(rounding)};
    kept = tileCache.Find(key);
    if (kept == nullptr) {
      // Kept cut to its slot: the cache holds no pixel a read could use.
      auto tile = std::make_shared<QrxDecodedTile>();
      const size_t keptRow = static_cast<size_t>(slot.w) * 3;
      tile->width = slot.w;
      tile->height = slot.h;
      tile->pixels = QrxAllocBuffer(keptRow * slot.h);
      if (tile->pixels == nullptr) {
        QRX_LOG_ERROR("allocate memory error!\n");
        return QRX_ERR(QRX_KIND_MEMORY);
      }
      QRX_RETURN_IF_ERROR(
          DecodeStoredTile(reader, slot, Rect(0, 0, slot.w, slot.h), rounding, scratch, tile->pixels.get(), keptRow));
      tileCache.Insert(key, tile);
      kept = std::move(tile);
    }
    rowBytes = static_cast<size_t>(slot.w) * 3;
    rows = kept->pixels.get() + inTile.y * rowBytes + static_cast<size_t>(inTile.x) * 3;
  } else if (canvas.format == QRX_PIXEL_RGB) {
    // Packed RGB is the decoder's own layout: straight into the caller's rows.
    QRX_RETURN_IF_ERROR(DecodeStoredTile(reader, slot, inTile, rounding, scratch, target, canvas.stride));
  } else {
    rowBytes = static_cast<size_t>(part.w) * 3;
    QRX_RETURN_IF_ERROR(DecodeStoredTile(reader, slot, inTile, rounding, scratch, scratch.pixels.get(), rowBytes));
    rows = scratch.pixels.get();
  }
  if (rows != nullptr) {
    for (uint32_t row = 0; row < part.h; ++row) {
      QrxStorePixels(rows + row * rowBytes, part.w, canvas.format, target + row * canvas.stride);
    }
  }
  if (canvas.drawn != nullptr) {
    canvas.drawn->push_back(part);
  }
  return QRX_OK;
}

// Draws the planned parts in order; a source that prefers batches gets their streams in batches.
[[nodiscard]] uint32_t DrawPlannedTiles(QrxReader& reader, const FrameInfo& frame,
                                        const std::vector<QrxPlannedTile>& plan, const QrxPixelCanvas& canvas,
                                        QrxDecodeRounding rounding, QrxTileScratch& scratch) {
  size_t next = 0;
  while (next < plan.size()) {
    // A batch of streams fetched together (sources paying per request only), bounded in bytes.
    size_t end = next + 1;
    if (reader.source->PrefersBatches()) {
      end = FetchTileBatch(reader, frame, plan, next, rounding, scratch);
    }
    for (; next < end; ++next) {
      QRX_RETURN_IF_ERROR(DrawTile(reader, frame, *plan[next].slot, plan[next].part, canvas, rounding, scratch));
    }
    scratch.fetched.clear();
    scratch.fetchedBytes.reset();
  }
  return QRX_OK;
}

}  // namespace

// ======== pixel formats ========

uint32_t QrxPixelBytes(uint32_t format) {
  switch (format) {
    case QRX_PIXEL_RGB:
      return 3;
    case QRX_PIXEL_RGBA:
    case QRX_PIXEL_BGRA:
      return 4;
    default:
      return 0;
  }
}

void QrxStorePixels(const uint8_t* rgb, uint32_t count, uint32_t format, uint8_t* dst) {
  if (format == QRX_PIXEL_RGB) {
    std::memcpy(dst, rgb, static_cast<size_t>(count) * 3);
    return;
  }
  // Four bytes are loaded for each pixel but its last, whose fourth byte lies past the row.
  const bool bgra = format == QRX_PIXEL_BGRA;
  for (uint32_t i = 0; i + 1 < count; ++i, rgb += 3, dst += 4) {
    uint32_t v;
    std::memcpy(&v, rgb, 4);
    v = bgra ? __builtin_bswap32(v << 8) : v;
    v |= 0xFF000000u;
    std::memcpy(dst, &v, 4);
  }
  if (count != 0) {
    const uint8_t last[4] = {rgb[bgra ? 2 : 0], rgb[1], rgb[bgra ? 0 : 2], 0xFF};
    std::memcpy(dst, last, 4);
  }
}

// ======== drawing a frame's region ========

uint32_t DrawFrameRegion(QrxReader& reader, const QrxScanConfig& config, const FrameInfo& frame,
                         const QrxPixelCanvas& canvas, QrxDecodeRounding rounding, bool missingIsError) {
  const uint64_t left = canvas.rect.x;
  const uint64_t top = canvas.rect.y;
  const uint64_t right = left + canvas.rect.w;
  const uint64_t bottom = top + canvas.rect.h;
  QrxTileScratch scratch;
  // Every tile part to draw, in drawing order, gathered first so that a source paying per request
  // is asked for all their streams together; `planned` = the code that ends the plan (a drawing
  // error of a tile before it still comes first).
  std::vector<QrxPlannedTile> plan;
  uint32_t planned = QRX_OK;
  // Every region under the rectangle, in the order of the file; regions never overlap.
  for (const FrameRoi& roi : frame.frameRois) {
    const std::optional<Rect> part = PartOver(roi, left, top, right, bottom);
    if (!part) {
      continue;
    }
    const Rect& over = *part;  // the part of the rectangle over the region
    QRX_LOG_DEBUG("process roi: %s, read region: %s\n", roi.ToString().c_str(), over.ToString().c_str());
    std::optional<pyramid::Grid> grid;
    planned = reader.CheckedTileGrid(config, roi, grid);
    if (planned != QRX_OK) {
      break;
    }
    scratch.size =
        static_cast<uint32_t>(static_cast<uint64_t>(config.tileWidth) * config.tileHeight * 3 + kTileBufferSlack);
    planned = PlanRegionTiles(reader, *grid, roi, over, missingIsError, plan);
    if (planned != QRX_OK) {
      break;
    }
  }
  QRX_RETURN_IF_ERROR(DrawPlannedTiles(reader, frame, plan, canvas, rounding, scratch));
  return planned;
}

// ======== the QrxReadImg read ========

uint32_t ReadRegion(QrxReader& reader, QrxImageInfo& request, float scale, uint32_t scanId, uint32_t imageId) {
  const QrxScanConfig* config = nullptr;
  const FrameInfo* frame = nullptr;
  QRX_RETURN_IF_ERROR(reader.FindRegionFrame(request, scale, scanId, imageId, config, frame));
  // A request that is exactly one stored tile is answered with the tile's own bytes.
  for (const FrameRoi& roi : frame->frameRois) {
    const bool cornerInside = pyramid::Contains(roi, request.x, request.y);
    uint32_t result = QRX_OK;
    if (cornerInside && reader.TryProcRoiTile(*config, roi, request, result)) {
      return result;
    }
  }
  // Otherwise every region's tiles under the rectangle are drawn on a white canvas and encoded.
  const uint64_t canvasBytes = static_cast<uint64_t>(request.width) * request.height * 3;
  std::memset(request.data, 0xFF, request.dataLen);
  QrxPixelCanvas canvas;
  canvas.data = request.data;
  canvas.stride = static_cast<size_t>(request.width) * 3;
  canvas.rect = Rect(request.x, request.y, request.width, request.height);
  canvas.format = QRX_PIXEL_RGB;
  uint32_t ret = DrawFrameRegion(reader, *config, *frame, canvas, QrxDecodeRounding::kPyramid, true);
  if (ret != QRX_OK) {
    return ret;
  }
  const uint32_t outCap = static_cast<uint32_t>(std::min<uint64_t>(2ull * request.dataLen, UINT32_MAX));
  QrxBuffer out = QrxAllocBuffer(outCap);
  if (out == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  KrelJpegCompInParam param{};
  param.width = request.width;
  param.height = request.height;
  param.channels = 3;
  param.data = request.data;
  param.dataLen = static_cast<uint32_t>(canvasBytes);
  param.quality = kRegionQuality;
  uint32_t outLen = outCap;
  ret = KrelJpegCompress(&param, out.get(), &outLen);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("recompress region image failed! ret=%d\n", static_cast<int32_t>(ret));
    return ret;
  }
  QrxFree(request.data);
  request.data = out.release();
  request.dataLen = outLen;
  QRX_LOG_DEBUG("Read region image success, whole size(%u)\n", request.dataLen);
  return QRX_OK;
}
