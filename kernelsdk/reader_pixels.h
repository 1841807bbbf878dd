// Pixels and tiles of a reader handle's pyramid for applications: the geometry of a level, its
// tile index, its stored tiles byte for byte and rectangles of raw pixels in the interface's
// formats. Codes of module 0xA5; the drawing of stored tiles itself is region drawing
// (region_draw.h), shared with QrxReadImg.
#ifndef QRX_KERNELSDK_READER_PIXELS_H
#define QRX_KERNELSDK_READER_PIXELS_H

#include <cstdint>

#include "kernelsdk/file_decode.h"
#include "kernelsdk/region_draw.h"
#include "qrx_sdk.h"

// ---- reads over a reader handle (first image of the first scan, as every reader function) ----

// The geometry of `level`; the caller checked that the level exists.
[[nodiscard]] uint32_t QrxReaderLevelInfo(const QrxReader& fp, uint32_t level, QrxLevelInfo& info);
// With `records` null, `count` = stored tiles of the level; else at most `capacity` records by
// y, then x, and `count` = how many.
[[nodiscard]] uint32_t QrxReaderTileRecords(const QrxReader& fp, uint32_t level, QrxTileRecord* records,
                                            uint32_t capacity, uint32_t& count);
// The stream of the tile whose top-left pixel is (x, y) into a new QrxMalloc buffer in `tile`.
[[nodiscard]] uint32_t QrxReaderStoredTile(QrxReader& fp, uint32_t level, uint32_t x, uint32_t y, QrxImageInfo& tile);
// The canvas of `level`: every stored tile under it drawn with IJG rounding (alpha 255), then
// every pixel no tile covers white (alpha 0).
[[nodiscard]] uint32_t QrxReaderRegionPixels(QrxReader& fp, uint32_t level, const QrxPixelCanvas& canvas);

#endif  // QRX_KERNELSDK_READER_PIXELS_H
