// Region drawing over a reader handle: the stored tiles of a frame under a rectangle are planned
// in drawing order, their streams fetched in batches from a source that prefers them, decoded
// (through the tile cache when it is on) and placed into caller memory in one of the interface's
// pixel formats. QrxReadImg draws its regions here and encodes them; reader_pixels draws raw
// pixels here. What the file says about the tiles (grids, slots, streams, their fit) is checked by
// the reader (file_decode.h) with its codes (module 0xA1); codes of this module (0xA6) are for
// memory that region drawing itself cannot take.
#ifndef QRX_KERNELSDK_REGION_DRAW_H
#define QRX_KERNELSDK_REGION_DRAW_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kernelsdk/file_decode.h"
#include "kernelsdk/qrx_records.h"
#include "qrx_sdk.h"
#include "utils/qrx_rect.h"

// The up-sampling rounding a stored tile is decoded with.
enum class QrxDecodeRounding : uint32_t {
  kPyramid = 0,  // the decoder's own constants, with which the pyramid was built: QrxReadImg
  kIjg = 1,      // libjpeg's: pixels bit-identical to the system libjpeg's, for analysis
};

// A rectangle of a level drawn into caller memory.
struct QrxPixelCanvas {
  uint8_t* data = nullptr;  // the rectangle's top-left pixel
  size_t stride = 0;        // bytes from one row to the next
  Rect rect;                // in pixels of the level; its right and bottom edges may pass 2^32
  uint32_t format = QRX_PIXEL_RGB;
  std::vector<Rect>* drawn = nullptr;  // when set, receives the rectangle of every tile part drawn
};

// Work memory of one region read: one tile's stream and its decoded picture, reused from tile
// to tile.
struct QrxTileScratch {
  QrxBuffer jpeg;
  QrxBuffer pixels;
  uint32_t size = 0;  // bytes of each buffer; 0 until the first tile needs them
  // Streams fetched together for a batch of tiles: where each slot's stream starts in `fetchedBytes`.
  std::unordered_map<const QrxJpegInfo*, uint64_t> fetched;
  QrxBuffer fetchedBytes;
};

// One tile part a region read draws: the tile's slot and the part of the level it lends.
struct QrxPlannedTile {
  const QrxJpegInfo* slot = nullptr;
  Rect part;
};

// Bytes per pixel of a pixel format; 0 for an unknown one.
uint32_t QrxPixelBytes(uint32_t format);
// Writes `count` packed RGB pixels to `dst` in `format`, alpha 255.
void QrxStorePixels(const uint8_t* rgb, uint32_t count, uint32_t format, uint8_t* dst);

// Draws every stored tile of `frame` under the canvas's rectangle into the canvas, decoded with
// `rounding`: from the tile cache when it is on (decoding and keeping whole tiles), else only the
// part each tile lends. Pixels without a stored tile are left as they are; a region slot without
// a tile is an error when `missingIsError` (kind 0xFE, as QrxReadImg always answered it).
[[nodiscard]] uint32_t DrawFrameRegion(QrxReader& reader, const QrxScanConfig& config, const FrameInfo& frame,
                                       const QrxPixelCanvas& canvas, QrxDecodeRounding rounding, bool missingIsError);

// The QrxReadImg read: encodes the region of `request` at the level of magnification `scale` into
// a JPEG stream that replaces `request.data` (capacity `request.dataLen`, at least width x height
// x 3 bytes); a request that is exactly one stored tile gets the tile's own bytes.
[[nodiscard]] uint32_t ReadRegion(QrxReader& reader, QrxImageInfo& request, float scale, uint32_t scanId,
                                  uint32_t imageId);

#endif  // QRX_KERNELSDK_REGION_DRAW_H
