// The pyramid geometry of a scan, in one place: the down-sampling block and the levels one block
// makes (a band), the number of levels, each level's down-sampling factor, size and
// magnification, regions projected onto a level, and the grids that cut a rectangle into sample
// blocks or tiles. The writer, the reader, `qrx verify` and `qrx create` take every such number
// from here.
//
// Pure functions on values: no handle, no log, no error codes. Sizes are computed in 64 bits;
// a result that does not fit its type, or inputs that have no geometry (a cell side of 0, a
// ratio that does not shrink), give std::nullopt.
//
// The rules, in pixels:
//   - Level 0 is the full resolution; level i is reduced by the factor ratio^i (ratio 2 or 4).
//   - A rectangle projected onto level i has each of x, y, w and h divided by ratio^i and rounded
//     up on its own. Rounding each value up keeps the grids of successive levels aligned: the
//     block in column j of a level makes exactly the tile in column j of the level k steps down.
//   - The down-sampling block is ratio^k x ratio^k tiles, k >= 1, the smallest whose 24-bit RGB
//     picture exceeds kBlockMaxBytes. One block makes the k levels below it at once (a band), so
//     only levels 0, k, 2k, ... (band starts) receive tiles into sample blocks.
//   - The level count is the number of truncating reductions until the image fits one tile,
//     rounded up to whole bands, plus one; the top levels may be smaller than a tile.
//   - A grid cuts a rectangle into cells (sample blocks or tiles) from its top-left corner, row by
//     row; the cells of the last column and row are cut at the rectangle's right and bottom edges
//     (edge tiles). Tiles of a block are gathered, and the tiles a block makes are produced,
//     column by column instead.
#ifndef QRX_KERNELSDK_PYRAMID_GEOMETRY_H
#define QRX_KERNELSDK_PYRAMID_GEOMETRY_H

#include <cstdint>
#include <optional>
#include <vector>

#include "utils/qrx_const.h"
#include "utils/qrx_rect.h"

namespace pyramid {

// A block grows until its 24-bit RGB picture exceeds this many bytes.
constexpr uint64_t kBlockMaxBytes = 0x9FFFFF;
// The largest pixel coordinate; a rectangle's right and bottom edges may not pass it.
constexpr uint64_t kMaxCoordinate = 0xFFFFFFFFu;
// The largest down-sampling factor of a level: a reader takes no level reduced beyond 32 bits,
// so a writer builds none (2^31 with ratio 2, i.e. 32 levels; 4^15 with ratio 4, i.e. 16 levels).
constexpr uint64_t kMaxLevelScale = 0xFFFFFFFFu;

// ⌈value / divisor⌉: the library's one round-up, under the name the geometry has always used.
inline constexpr auto& CeilDiv = QrxCeilDiv;

// ---- ratio, block and band ----

// 2 or 4 for a ratio within 0.001 of them (the ratios a writer accepts); nullopt for any other.
std::optional<uint32_t> WholeRatio(float ratio);

// The down-sampling block of a configuration.
struct DownSampleBlock {
  uint32_t width = 0;   // pixels of its level
  uint32_t height = 0;  // pixels of its level
  uint32_t times = 0;   // levels one block makes (the band width; `downSampTimes` of the configuration)
};

// The block for tiles of tileWidth x tileHeight and a whole ratio: (tile x ratio^k) per side for
// the smallest k >= 1 whose RGB picture exceeds kBlockMaxBytes. Nullopt for a tile side of 0, a
// ratio below 2, or a block side beyond 32 bits.
std::optional<DownSampleBlock> ComputeDownSampleBlock(uint32_t tileWidth, uint32_t tileHeight, uint32_t ratio);

// The k of a block stored in a file: the one for which the block is tile x ratio^k on both sides
// (k >= 1). A file does not store k; its readers derive it from the block. Nullopt when no such k
// exists.
std::optional<uint32_t> BlockTimesOfStoredBlock(uint32_t tileWidth, uint32_t tileHeight, uint32_t ratio,
                                                uint32_t blockWidth, uint32_t blockHeight);

// The levels the down-sampling blocks of one level make.
struct Band {
  uint32_t levels = 0;  // levels made: min(times, levels above this one); 0 on the top level
  bool last = false;    // they reach the top level: every tile made is final, none is handed on
};

// The band made by the blocks of `level` in a pyramid of `levelCount` levels (level < levelCount).
Band BandOf(uint32_t level, uint32_t times, uint32_t levelCount);

// The levels whose blocks make levels below them: 0, times, 2 x times, ... below the top level.
// Empty for times 0 or a single level.
std::vector<uint32_t> BandStarts(uint32_t times, uint32_t levelCount);

// ---- levels ----

// The number of levels of an image. The reductions are counted as the writer always counted them:
// each side divided by the ratio in single precision and truncated, until both fit one tile (so
// sides beyond 2^24 are first rounded to single precision). Nullopt for a ratio below 2, times 0,
// or a count beyond 32 bits.
std::optional<uint32_t> ComputeLevelCount(uint32_t imageWidth, uint32_t imageHeight, uint32_t tileWidth,
                                          uint32_t tileHeight, uint32_t ratio, uint32_t times);

// ratio^level, the down-sampling factor of a level; nullopt beyond 64 bits.
std::optional<uint64_t> LevelScale(uint32_t ratio, uint32_t level);

// The factor of the level after one of factor `scale` when the ratio is any value read from a
// file: scale x ratio in single precision, truncated (1, 2, 4, ... for ratio 2; 1, 3, 9, ... for
// 3). Nullopt when that is below 1, not finite or beyond 64 bits.
std::optional<uint64_t> NextLevelScale(uint64_t scale, float ratio);

// Magnification of a level: the scan's magnification divided by the level's factor (single
// precision, as stored in the file).
float LevelMagnification(float scanRatio, uint64_t scale);

// ---- rectangles on levels ----

// True when the rectangle's right and bottom edges stay within kMaxCoordinate: every cell of its
// grids then has 32-bit coordinates.
bool WithinCoordinates(const Rect& rect);

// True when pixel (x, y) lies inside the rectangle (left and top edges inside, right and bottom
// outside).
bool Contains(const Rect& rect, uint32_t x, uint32_t y);

// The rectangle with x, y, w and h each divided by `scale` (>= 1) and rounded up.
Rect ProjectRect(const Rect& rect, uint64_t scale);

// The rectangle projected `levels` levels down, i.e. by ratio^levels. Exact for every level: a
// factor of 2^32 or more maps every 32-bit value v to (v != 0), so larger factors need not be
// formed.
Rect ProjectToLevel(const Rect& rect, uint32_t ratio, uint32_t levels);

// ---- grids ----

// Column and row of a cell.
struct CellPos {
  uint32_t col = 0;
  uint32_t row = 0;
};

// Cells [firstCol, endCol) x [firstRow, endRow); empty when an end is not beyond its first.
struct CellRange {
  uint32_t firstCol = 0;
  uint32_t firstRow = 0;
  uint32_t endCol = 0;
  uint32_t endRow = 0;
  uint32_t Cols() const { return endCol > firstCol ? endCol - firstCol : 0; }
  uint32_t Rows() const { return endRow > firstRow ? endRow - firstRow : 0; }
};

// A rectangle cut into cells of cellWidth x cellHeight: cols = ⌈w / cellWidth⌉ columns and
// rows = ⌈h / cellHeight⌉ rows, row-major indices, the last column and row cut at the edges.
class Grid {
 public:
  // Nullopt when a cell side is 0 or the rectangle is not WithinCoordinates.
  static std::optional<Grid> Of(const Rect& area, uint32_t cellWidth, uint32_t cellHeight);

  const Rect& Area() const { return area_; }
  uint32_t CellWidth() const { return cellWidth_; }
  uint32_t CellHeight() const { return cellHeight_; }
  uint32_t Cols() const { return cols_; }
  uint32_t Rows() const { return rows_; }
  // cols x rows (below 2^64: both are below 2^32).
  uint64_t CellCount() const { return static_cast<uint64_t>(cols_) * rows_; }
  // Row-major index of a cell.
  uint64_t Index(uint32_t col, uint32_t row) const { return static_cast<uint64_t>(row) * cols_ + col; }
  // The rectangle of cell (col, row), col < Cols() and row < Rows(); narrower or lower at the edges.
  Rect Cell(uint32_t col, uint32_t row) const;
  // The cell holding pixel (x, y); nullopt when the pixel lies outside the area.
  std::optional<CellPos> CellAt(uint32_t x, uint32_t y) const;
  // True when (x, y) is the top-left corner of a cell position: at or right of and below the
  // area's corner, on a multiple of the cell size from it (inside the area or not).
  bool OnCellCorner(uint32_t x, uint32_t y) const;
  // The cells a request reads when its top-left pixel lies inside the area: from the cell under
  // that pixel to the cell holding the last pixel of the request inside the area. A request of
  // width or height 0 whose corner lies off the cell corners still counts the cell under it.
  CellRange Covering(const Rect& request) const;
  // The smallest rectangle holding the cells of `range` (zero width or height when it is empty),
  // at the corner of its first cell.
  Rect Span(const CellRange& range) const;

 private:
  Grid(const Rect& area, uint32_t cellWidth, uint32_t cellHeight, uint32_t cols, uint32_t rows)
      : area_(area), cellWidth_(cellWidth), cellHeight_(cellHeight), cols_(cols), rows_(rows) {}

  Rect area_;
  uint32_t cellWidth_;
  uint32_t cellHeight_;
  uint32_t cols_;
  uint32_t rows_;
};

// ---- the geometry of one scan ----

// The geometry the writer gives a scan configuration, or the one a file states, in one value.
struct PyramidGeometry {
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  uint32_t ratio = 0;  // 2 or 4
  DownSampleBlock block;
  uint32_t levelCount = 0;

  // A configuration on write: block and level count computed from the tile and image sizes.
  // Nullopt when the ratio is not 2 or 4 (within 0.001), a value has no geometry, or the factor
  // of the top level passes 64 bits (so Scale() has a value for every level).
  static std::optional<PyramidGeometry> ForImage(uint32_t tileWidth, uint32_t tileHeight, uint32_t imageWidth,
                                                 uint32_t imageHeight, float ratio);
  // A decoded file: block and level count as stored, the band width derived from the block.
  // Nullopt when the ratio is not 2 or 4, a tile side is 0, or (with more than one level) the
  // block is not tile x ratio^k.
  static std::optional<PyramidGeometry> FromStored(uint32_t tileWidth, uint32_t tileHeight, float ratio,
                                                   uint32_t blockWidth, uint32_t blockHeight, uint32_t levelCount);

  // The band the blocks of `level` make (level < levelCount).
  Band BandAt(uint32_t level) const { return BandOf(level, block.times, levelCount); }
  // ratio^level; nullopt beyond 64 bits.
  std::optional<uint64_t> Scale(uint32_t level) const { return LevelScale(ratio, level); }
  // A rectangle of one level `levels` levels further down; a level-0 rectangle (the image, a
  // region) on level `levels`.
  Rect Down(const Rect& rect, uint32_t levels) const { return ProjectToLevel(rect, ratio, levels); }
  // The tile grid of a rectangle of one level.
  std::optional<Grid> TileGrid(const Rect& area) const { return Grid::Of(area, tileWidth, tileHeight); }
  // The sample-block grid of a region on one level.
  std::optional<Grid> BlockGrid(const Rect& area) const { return Grid::Of(area, block.width, block.height); }
};

}  // namespace pyramid

#endif  // QRX_KERNELSDK_PYRAMID_GEOMETRY_H
