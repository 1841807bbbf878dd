// What `qrx info`, `qrx region` and `qrx verify` need of a container file's layout: the
// down-sampling block, the pixel-data position and length, the private entries' tags and every
// level's frame, read through the public functions (QrxGetSlideLayout, QrxGetLevelLayout,
// QrxGetPrivateTags). `qrx verify` adds every level's tile list as the file stores it (in file
// order, with tiles stored twice or off every region's grid, which the public tile index, one tile
// per place of a grid, leaves out) from the records behind kernelsdk/qrx_internal.h.
#ifndef QRX_TOOLS_QRX_SLIDE_LAYOUT_H
#define QRX_TOOLS_QRX_SLIDE_LAYOUT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qrx_sdk.h"

namespace qrx_tool {

struct TileRecord {
  uint32_t x = 0;  // top-left pixel in its level
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t offset = 0;  // of the JPEG bytes, counted from the pixel-data start
  uint32_t length = 0;  // bytes of the JPEG stream
};

struct LevelRecord {
  uint32_t id = 0;
  float magnification = 0.0f;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;             // sum of the tiles' lengths
  std::vector<TileRecord> tiles;  // in file order (filled by qrx verify only)
};

struct SlideLayout {
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  float scanRatio = 0.0f;
  float downsamplingRatio = 0.0f;
  uint32_t downsamplingWidth = 0;  // one down-sampling block, in pixels of its level
  uint32_t downsamplingHeight = 0;
  std::vector<RoiInfo> regions;     // full-resolution pixels
  std::vector<LevelRecord> levels;  // level 0 first
  uint64_t pixelDataOffset = 0;     // absolute offset of the pixel-data start
  uint64_t pixelDataLength = 0;
  std::vector<std::pair<uint32_t, uint32_t>> privateEntries;  // tag and length, by tag
};

// The tile index of `level` as QrxGetTileRecords gives it (the count, then the records, by y then
// x). 0, or the library's code.
[[nodiscard]] uint32_t ReadTileRecords(QrxFormatFileObj* reader, uint32_t level, std::vector<QrxTileRecord>* records);

// Fills `layout` from a reader handle (first scan, first image), without tile lists. False with a
// message when the file holds no scan or no image, or a query fails.
[[nodiscard]] bool LoadSlideLayout(QrxFormatFileObj* reader, SlideLayout* layout, std::string* error);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SLIDE_LAYOUT_H
