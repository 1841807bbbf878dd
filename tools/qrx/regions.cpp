/*
 * Finds the tile cells of a picture that hold tissue and turns them into separate pixel
 * rectangles. TissueCells marks cells from a reduced overview, and CellsToRegions groups the
 * marks, widens the groups and merges those that come too close. Both rebuild the grid from the
 * picture and tile sizes, so they must be given the same sizes for the row-major marks to fit.
 */
#include "tools/qrx/regions.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "tools/qrx/tile_grid.h"

namespace qrx_tool {
namespace {

struct CellBox {
  uint32_t c0, r0, c1, r1;  // inclusive
};

// Boxes closer than one cell (touching, overlapping or adjacent) must become one region.
bool TooClose(const CellBox& a, const CellBox& b) {
  // Too close means within reach on both axes. With a.c1 = 3, a box starting at column 4 or less
  // is too close, while one starting at 5 leaves column 4 free and stays apart whatever its rows.
  return a.c0 <= b.c1 + 1 && b.c0 <= a.c1 + 1 && a.r0 <= b.r1 + 1 && b.r0 <= a.r1 + 1;
}

// The picture's tile grid; none for a tile side of 0.
std::optional<TileGrid> PictureTiles(uint32_t imageWidth, uint32_t imageHeight, uint32_t tileWidth,
                                     uint32_t tileHeight) {
  return TileGrid::Of(Rect(0, 0, imageWidth, imageHeight), tileWidth, tileHeight);
}

}  // namespace

std::vector<uint8_t> TissueCells(const RgbPicture& overview, uint32_t factor, uint32_t imageWidth, uint32_t imageHeight,
                                 uint32_t tileWidth, uint32_t tileHeight) {
  const std::optional<TileGrid> grid = PictureTiles(imageWidth, imageHeight, tileWidth, tileHeight);
  // Without a grid both counts are 0, the loops do not run and the result is empty.
  const uint32_t cols = grid ? grid->Cols() : 0;
  const uint32_t rows = grid ? grid->Rows() : 0;
  std::vector<uint8_t> cells(static_cast<size_t>(cols) * rows, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      // The overview pixels that cover any part of the cell.
      const Rect cell = grid->Cell(c, r);
      const uint64_t px1 = static_cast<uint64_t>(cell.x) + cell.w, py1 = static_cast<uint64_t>(cell.y) + cell.h;
      const uint32_t ox0 = static_cast<uint32_t>(std::min<uint64_t>(cell.x / factor, overview.width));
      // The start rounds down and the end rounds up, so neighbouring cells may share an overview
      // pixel: with factor 16, a cell over 100 to 200 reads overview pixels 6 to 12. The factor
      // must not be 0.
      const uint32_t ox1 = static_cast<uint32_t>(std::min<uint64_t>(QrxCeilDiv(px1, factor), overview.width));
      const uint32_t oy0 = static_cast<uint32_t>(std::min<uint64_t>(cell.y / factor, overview.height));
      const uint32_t oy1 = static_cast<uint32_t>(std::min<uint64_t>(QrxCeilDiv(py1, factor), overview.height));
      uint64_t foreground = 0;
      for (uint32_t oy = oy0; oy < oy1; ++oy) {
        const uint8_t* p = overview.pixels.data() + (static_cast<size_t>(oy) * overview.width + ox0) * 3;
        for (uint32_t ox = ox0; ox < ox1; ++ox, p += 3) foreground += IsForeground(p) ? 1 : 0;
      }
      const uint64_t area = static_cast<uint64_t>(ox1 - ox0) * (oy1 - oy0);
      // Whole-number form of the 1 in 200 share: 2500 overview pixels need 13 foreground ones,
      // since 12 * 200 is only 2400. The test for 0 keeps a cell with no overview pixels unmarked,
      // as 0 >= 0 would hold.
      cells[static_cast<size_t>(r) * cols + c] = (foreground != 0 && foreground * 200 >= area) ? 1 : 0;
    }
  }
  return cells;
}

// The cells must be the cols x rows marks of this same grid, because positions are taken apart
// with cols and neighbours are indexed without a further check.
std::vector<PixelRect> CellsToRegions(const std::vector<uint8_t>& cells, uint32_t imageWidth, uint32_t imageHeight,
                                      uint32_t tileWidth, uint32_t tileHeight) {
  const std::optional<TileGrid> grid = PictureTiles(imageWidth, imageHeight, tileWidth, tileHeight);
  const uint32_t cols = grid ? grid->Cols() : 0;
  const uint32_t rows = grid ? grid->Rows() : 0;
  // Connected groups of marked cells (eight neighbours) as bounding boxes; the one-cell margin
  // added when merging keeps the edges of faint tissue inside a region.
  std::vector<uint8_t> seen(cells.size(), 0);
  std::vector<CellBox> boxes;
  std::vector<uint32_t> stack;
  for (uint32_t start = 0; start < cells.size(); ++start) {
    if (cells[start] == 0 || seen[start] != 0) continue;
    CellBox box = {start % cols, start / cols, start % cols, start / cols};
    // A cell is marked as seen when it is pushed, not when it is popped, so it enters the stack
    // once however many neighbours reach it.
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const uint32_t cell = stack.back();
      stack.pop_back();
      const uint32_t c = cell % cols, r = cell / cols;
      box.c0 = std::min(box.c0, c), box.c1 = std::max(box.c1, c);
      box.r0 = std::min(box.r0, r), box.r1 = std::max(box.r1, r);
      // The ranges are cut at the grid's edges; at row or column 0 the unsigned subtraction would
      // wrap.
      for (uint32_t nr = r == 0 ? 0 : r - 1; nr <= std::min(rows - 1, r + 1); ++nr) {
        for (uint32_t nc = c == 0 ? 0 : c - 1; nc <= std::min(cols - 1, c + 1); ++nc) {
          const uint32_t n = nr * cols + nc;
          if (cells[n] != 0 && seen[n] == 0) {
            seen[n] = 1;
            stack.push_back(n);
          }
        }
      }
    }
    // Grow by one cell on every side, within the picture.
    box.c0 = box.c0 == 0 ? 0 : box.c0 - 1;
    box.r0 = box.r0 == 0 ? 0 : box.r0 - 1;
    // As each box grows, groups with one or two background cells between them merge below, and
    // three are needed to stay apart: columns ending at 3 and starting at 7 grow to 4 and 6,
    // leaving 5 free.
    box.c1 = std::min(cols - 1, box.c1 + 1);
    box.r1 = std::min(rows - 1, box.r1 + 1);
    boxes.push_back(box);
  }
  // Merge until every pair keeps a full cell of background between them.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < boxes.size() && !merged; ++i) {
      for (size_t j = i + 1; j < boxes.size(); ++j) {
        if (TooClose(boxes[i], boxes[j])) {
          // The union can reach boxes that were already compared, so the scan starts again after
          // each merge. It ends because each merge removes one box.
          boxes[i] = {std::min(boxes[i].c0, boxes[j].c0), std::min(boxes[i].r0, boxes[j].r0),
                      std::max(boxes[i].c1, boxes[j].c1), std::max(boxes[i].r1, boxes[j].r1)};
          boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          break;
        }
      }
    }
  }
  std::vector<PixelRect> regions;
  for (const CellBox& b : boxes) {
    // Span is given ends one past the last cell, while the box ends are inclusive.
    const Rect span = grid->Span(b.c0, b.r0, b.c1 + 1, b.r1 + 1);
    regions.push_back(PixelRect{span.x, span.y, span.w, span.h});
  }
  // Two regions with the same corner would have been merged, so the order has no ties.
  std::sort(regions.begin(), regions.end(),
            [](const PixelRect& a, const PixelRect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  return regions;
}

}  // namespace qrx_tool
