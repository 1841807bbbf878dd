// Regions of interest for `qrx create`: the tile cells of the picture that hold tissue (anything
// that is not near-white background), grouped into rectangles on the tile grid that keep at
// least one tile of background between them, as the container requires of its regions.
#ifndef QRX_TOOLS_QRX_REGIONS_H
#define QRX_TOOLS_QRX_REGIONS_H

#include <cstdint>
#include <vector>

#include "tools/qrx/image_source.h"

namespace qrx_tool {

struct PixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

// True for a pixel that is not background: coloured, or darker than the bright glass.
inline bool IsForeground(const uint8_t* rgb) {
  const uint8_t lo = rgb[0] < rgb[1] ? (rgb[0] < rgb[2] ? rgb[0] : rgb[2]) : (rgb[1] < rgb[2] ? rgb[1] : rgb[2]);
  const uint8_t hi = rgb[0] > rgb[1] ? (rgb[0] > rgb[2] ? rgb[0] : rgb[2]) : (rgb[1] > rgb[2] ? rgb[1] : rgb[2]);
  return lo < 200 || hi - lo > 20;
}

// Cells of the tile grid (cols x rows, row-major) marked as tissue from an overview whose
// pixels each cover `factor` x `factor` picture pixels: a cell holds tissue when at least one
// in 200 of its overview pixels (and at least one) is foreground.
std::vector<uint8_t> TissueCells(const RgbPicture& overview, uint32_t factor, uint32_t imageWidth, uint32_t imageHeight,
                                 uint32_t tileWidth, uint32_t tileHeight);

// Rectangles in pixels covering every marked cell and its eight neighbours, merged until any
// two are at least one tile apart, sorted top to bottom then left to right. Empty when no cell
// is marked.
std::vector<PixelRect> CellsToRegions(const std::vector<uint8_t>& cells, uint32_t imageWidth, uint32_t imageHeight,
                                      uint32_t tileWidth, uint32_t tileHeight);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_REGIONS_H
