// The tools' own tilings: a rectangle cut into cells, as DeepZoom cuts each of its levels into
// square tiles, `qrx create` cuts an input picture into the tiles it hands the writer, and the
// region finder groups those tiles. The container's pyramid (levels, regions, stored tiles) is
// read through the public level and tile records instead.
#ifndef QRX_TOOLS_QRX_TILE_GRID_H
#define QRX_TOOLS_QRX_TILE_GRID_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/qrx_const.h"

namespace qrx_tool {

// A rectangle in pixels.
struct Rect {
  Rect() = default;
  Rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) : x(x), y(y), w(w), h(h) {}
  // "[x, y] => [x+w, y+h] (W=w, H=h)" for messages.
  std::string ToString() const {
    return "[" + std::to_string(x) + ", " + std::to_string(y) + "] => [" + std::to_string(uint64_t{x} + w) + ", " +
           std::to_string(uint64_t{y} + h) + "] (W=" + std::to_string(w) + ", H=" + std::to_string(h) + ")";
  }
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

// `area` cut into cells of cellWidth x cellHeight: ceil(w / cellWidth) columns, ceil(h /
// cellHeight) rows, row-major indices, the last column and row cut at the edges.
class TileGrid {
 public:
  // Nullopt for a cell side of 0 or an area whose right or bottom edge passes 2^32 - 1.
  static std::optional<TileGrid> Of(const Rect& area, uint32_t cellWidth, uint32_t cellHeight) {
    if (cellWidth == 0 || cellHeight == 0 || uint64_t{area.x} + area.w > UINT32_MAX ||
        uint64_t{area.y} + area.h > UINT32_MAX) {
      return std::nullopt;
    }
    return TileGrid(area, cellWidth, cellHeight);
  }

  const Rect& Area() const { return area_; }
  uint32_t Cols() const { return cols_; }
  uint32_t Rows() const { return rows_; }
  uint64_t CellCount() const { return uint64_t{cols_} * rows_; }
  uint64_t Index(uint32_t col, uint32_t row) const { return uint64_t{row} * cols_ + col; }
  // Cell (col, row), col < Cols() and row < Rows().
  Rect Cell(uint32_t col, uint32_t row) const {
    const uint64_t dx = uint64_t{col} * cellWidth_, dy = uint64_t{row} * cellHeight_;
    return Rect(static_cast<uint32_t>(area_.x + dx), static_cast<uint32_t>(area_.y + dy),
                static_cast<uint32_t>(std::min<uint64_t>(cellWidth_, area_.w - dx)),
                static_cast<uint32_t>(std::min<uint64_t>(cellHeight_, area_.h - dy)));
  }
  // The smallest rectangle holding cells [firstCol, endCol) x [firstRow, endRow), both non-empty.
  Rect Span(uint32_t firstCol, uint32_t firstRow, uint32_t endCol, uint32_t endRow) const {
    const Rect first = Cell(firstCol, firstRow), last = Cell(endCol - 1, endRow - 1);
    return Rect(first.x, first.y, last.x + last.w - first.x, last.y + last.h - first.y);
  }

 private:
  TileGrid(const Rect& area, uint32_t cellWidth, uint32_t cellHeight)
      : area_(area),
        cellWidth_(cellWidth),
        cellHeight_(cellHeight),
        cols_(static_cast<uint32_t>(QrxCeilDiv(area.w, cellWidth))),
        rows_(static_cast<uint32_t>(QrxCeilDiv(area.h, cellHeight))) {}

  Rect area_;
  uint32_t cellWidth_;
  uint32_t cellHeight_;
  uint32_t cols_;
  uint32_t rows_;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_TILE_GRID_H
