// Pixels and tiles of a reader handle's pyramid for applications: the geometry of a level, its
// tile index, its stored tiles byte for byte and rectangles of raw pixels in the interface's
// formats. Codes of module 0xA5; the drawing of stored tiles itself is the reader's region
// reading (file_decode.cpp), shared with QrxReadImg.
#ifndef QRX_KERNELSDK_READER_PIXELS_H
#define QRX_KERNELSDK_READER_PIXELS_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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

// ---- reads over a reader handle (first image of the first scan, as every reader function) ----

// The geometry of `level`; the caller checked that the level exists.
[[nodiscard]] uint32_t QrxReaderLevelInfo(const QrxFormatFileObj& fp, uint32_t level, QrxLevelInfo& info);
// With `records` null, `count` = stored tiles of the level; else at most `capacity` records by
// y, then x, and `count` = how many.
[[nodiscard]] uint32_t QrxReaderTileRecords(const QrxFormatFileObj& fp, uint32_t level, QrxTileRecord* records,
                                            uint32_t capacity, uint32_t& count);
// The stream of the tile whose top-left pixel is (x, y) into a new QrxMalloc buffer in `tile`.
[[nodiscard]] uint32_t QrxReaderStoredTile(QrxFormatFileObj& fp, uint32_t level, uint32_t x, uint32_t y,
                                           QrxImageInfo& tile);
// The canvas of `level`: every stored tile under it drawn with IJG rounding (alpha 255), then
// every pixel no tile covers white (alpha 0).
[[nodiscard]] uint32_t QrxReaderRegionPixels(QrxFormatFileObj& fp, uint32_t level, const QrxPixelCanvas& canvas);

#endif  // QRX_KERNELSDK_READER_PIXELS_H
