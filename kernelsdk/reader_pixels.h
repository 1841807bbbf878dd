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

// ---- reads over a reader handle (the first scan; `image` is a focal plane's image in it, 0 the
// first, which every reader function of the interface reads) ----

// The geometry of `level`; the caller checked that the level exists.
[[nodiscard]] uint32_t QrxReaderLevelInfo(const QrxReader& fp, uint32_t level, QrxLevelInfo& info, uint32_t image = 0);
// With `records` null, `count` = stored tiles of the level; else at most `capacity` records by
// y, then x, and `count` = how many.
[[nodiscard]] uint32_t QrxReaderTileRecords(const QrxReader& fp, uint32_t level, QrxTileRecord* records,
                                            uint32_t capacity, uint32_t& count, uint32_t image = 0);
// The stream of the tile whose top-left pixel is (x, y) into a new QrxMalloc buffer in `tile`.
[[nodiscard]] uint32_t QrxReaderStoredTile(QrxReader& fp, uint32_t level, uint32_t x, uint32_t y, QrxImageInfo& tile,
                                           uint32_t image = 0);
// The canvas of `level`: every stored tile under it drawn with IJG rounding (alpha 255), then
// every pixel no tile covers white (alpha 0).
[[nodiscard]] uint32_t QrxReaderRegionPixels(QrxReader& fp, uint32_t level, const QrxPixelCanvas& canvas,
                                             uint32_t image = 0);
// The focal planes of the first scan by position (distances from QRX_UID_FOCAL_PLANES, NaN
// without it): with `planes` null only their number in `count`, else at most `capacity`.
[[nodiscard]] uint32_t QrxReaderFocalPlanes(const QrxReader& fp, QrxFocalPlane* planes, uint32_t capacity,
                                            uint32_t& count);
// The image of the first scan whose position (imagePositionZ) is `position`; false when none.
[[nodiscard]] bool QrxReaderPlaneImage(const QrxReader& fp, uint32_t position, uint32_t& image);

#endif  // QRX_KERNELSDK_READER_PIXELS_H
