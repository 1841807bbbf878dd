// The pyramid geometry: pure arithmetic on 64-bit values, no handle, no log.
#include "kernelsdk/pyramid_geometry.h"

#include <algorithm>

#include "utils/qrx_const.h"

namespace pyramid {
namespace {

// Derives how a scan's levels, its down-sample block and its tile grids fit together. ForImage
// goes from the ratio to the block and then to the level count, because the block's `times`
// decides how that count is rounded; FromStored recovers `times` from a stored block instead. The
// rectangle and grid functions then place areas and cells, widening to 64 bits before they add or
// multiply and narrowing the result. A derivation that has no valid result gives nullopt.
constexpr uint64_t kU32Max = 0xFFFFFFFFu;
// 2^32: every 32-bit value divided by this or any larger factor rounds up to 0 or 1.
constexpr uint64_t kCoordinateFactorLimit = 1ull << 32;

// a x b, or nullopt beyond 64 bits.
std::optional<uint64_t> CheckedMul(uint64_t a, uint64_t b) {
  // Divides instead of multiplying, so the test itself cannot overflow; a == 0 is let through
  // first to avoid dividing by zero.
  if (a != 0 && b > UINT64_MAX / a) {
    return std::nullopt;
  }
  return a * b;
}

}  // namespace

// ---- ratio, block and band ----

std::optional<uint32_t> WholeRatio(float ratio) {
  // Only 2 and 4 are supported; the integer is returned so that later steps need not compute with
  // an inexact float.
  for (const uint32_t whole : {2u, 4u}) {
    if (IsFloatEqual(ratio, static_cast<float>(whole))) {
      return whole;
    }
  }
  return std::nullopt;
}

std::optional<DownSampleBlock> ComputeDownSampleBlock(uint32_t tileWidth, uint32_t tileHeight, uint32_t ratio) {
  if (tileWidth == 0 || tileHeight == 0 || ratio < 2) {
    return std::nullopt;
  }
  // Keeps w = tileWidth x ratio^times, and the same for h. A 256 x 256 tile at ratio 2 starts as
  // 512 x 512 with times 1; if its 786432 bytes are within the limit it becomes 1024 x 1024 with
  // times 2. The block returned is thus the first one above kBlockMaxBytes.
  uint64_t w = static_cast<uint64_t>(tileWidth) * ratio;
  uint64_t h = static_cast<uint64_t>(tileHeight) * ratio;
  uint32_t times = 1;
  // While the picture is within the limit both sides are below it, so the product cannot wrap.
  while (w <= kBlockMaxBytes && h <= kBlockMaxBytes && w * h * 3 <= kBlockMaxBytes) {
    w *= ratio;
    h *= ratio;
    times++;
  }
  if (w > kU32Max || h > kU32Max) {
    return std::nullopt;
  }
  return DownSampleBlock{static_cast<uint32_t>(w), static_cast<uint32_t>(h), times};
}

std::optional<uint32_t> BlockTimesOfStoredBlock(uint32_t tileWidth, uint32_t tileHeight, uint32_t ratio,
                                                uint32_t blockWidth, uint32_t blockHeight) {
  if (tileWidth == 0 || tileHeight == 0 || ratio < 2) {
    return std::nullopt;
  }
  // Undoes ComputeDownSampleBlock without relying on its byte limit. For a 256 x 256 tile, ratio 2
  // and a 2048 x 2048 block the sides run 512, 1024, 2048 and k is 3. Both sides must match at the
  // same k, so 2048 x 1024 gives nullopt.
  uint64_t w = tileWidth;
  uint64_t h = tileHeight;
  // The sides only grow: once one passes its block side no later k can match.
  for (uint32_t k = 1; w <= blockWidth && h <= blockHeight; ++k) {
    w *= ratio;
    h *= ratio;
    if (w == blockWidth && h == blockHeight) {
      return k;
    }
  }
  return std::nullopt;
}

Band BandOf(uint32_t level, uint32_t times, uint32_t levelCount) {
  Band band;
  // A band is a level plus up to `times` levels built from it. With 7 levels and times 3, level 0
  // has 3 levels above it in its band and is not last; level 3 has the remaining 3 and is. A level
  // outside the pyramid gets none.
  const uint32_t above = level < levelCount ? levelCount - level - 1 : 0;
  band.levels = std::min(times, above);
  // Summed in 64 bits so that a level near the 32-bit limit does not wrap.
  band.last = static_cast<uint64_t>(level) + band.levels + 1 >= levelCount;
  return band;
}

std::vector<uint32_t> BandStarts(uint32_t times, uint32_t levelCount) {
  std::vector<uint32_t> starts;
  // Steps by `times`, because the top level of one band is the start of the next: 7 levels with
  // times 3 give 0 and 3. A `times` of 0, which FromStored can produce for a single level, would
  // never advance, so it yields no starts.
  for (uint64_t s = 0; times != 0 && s + 1 < levelCount; s += times) {
    starts.push_back(static_cast<uint32_t>(s));
  }
  return starts;
}

// ---- levels ----

std::optional<uint32_t> ComputeLevelCount(uint32_t imageWidth, uint32_t imageHeight, uint32_t tileWidth,
                                          uint32_t tileHeight, uint32_t ratio, uint32_t times) {
  if (ratio < 2 || times == 0) {
    return std::nullopt;
  }
  // The sides are divided in single precision, exact for integers up to 2^24. Larger sides may be
  // rounded, so integer division in its place could change the level count of very large images.
  const float r = static_cast<float>(ratio);
  uint32_t w = imageWidth;
  uint32_t h = imageHeight;
  uint64_t reductions = 0;
  // Each pass at least halves both sides, so at most 33 passes run.
  while (tileWidth < w || tileHeight < h) {
    w = static_cast<uint32_t>(static_cast<float>(w) / r);
    h = static_cast<uint32_t>(static_cast<float>(h) / r);
    reductions++;
  }
  // Rounds the reductions up to whole bands and adds level 0. An image of 1000 x 600 with 256 x
  // 256 tiles and ratio 2 shrinks to 500 x 300 and 250 x 150, which is 2 reductions; with times 3
  // that becomes 3 + 1 = 4 levels.
  const uint64_t count = CeilDiv(reductions, times) * times + 1;
  if (count > kU32Max) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(count);
}

std::optional<uint64_t> LevelScale(uint32_t ratio, uint32_t level) {
  if (ratio < 2) {
    return std::nullopt;
  }
  uint64_t scale = 1;
  // A factor of 2 or more passes 64 bits within 64 levels.
  for (uint32_t i = 0; i < level; ++i) {
    // For ratio 2, level 63 gives 2^63 and level 64 gives nullopt.
    const std::optional<uint64_t> next = CheckedMul(scale, ratio);
    if (!next) {
      return std::nullopt;
    }
    scale = *next;
  }
  return scale;
}

std::optional<uint64_t> NextLevelScale(uint64_t scale, float ratio) {
  const float next = static_cast<float>(scale) * ratio;
  // 2^64 in single precision; NaN fails both tests.
  if (!(next >= 1.0f) || !(next < 18446744073709551616.0f)) {
    return std::nullopt;
  }
  // The range test has to come first, since converting a float outside the 64-bit range is
  // undefined. The fraction is dropped: scale 3 with ratio 2.5 gives 7.
  return static_cast<uint64_t>(next);
}

float LevelMagnification(float scanRatio, uint64_t scale) { return scanRatio / static_cast<float>(scale); }

// ---- rectangles on levels ----

bool WithinCoordinates(const Rect& rect) {
  return static_cast<uint64_t>(rect.x) + rect.w <= kMaxCoordinate &&
         static_cast<uint64_t>(rect.y) + rect.h <= kMaxCoordinate;
}

bool Contains(const Rect& rect, uint32_t x, uint32_t y) {
  // Right and bottom edges are exclusive, so a rectangle of width or height 0 contains no point.
  return x >= rect.x && y >= rect.y && x < static_cast<uint64_t>(rect.x) + rect.w &&
         y < static_cast<uint64_t>(rect.y) + rect.h;
}

Rect ProjectRect(const Rect& rect, uint64_t scale) {
  // Position and size are each rounded up on their own, so the right edge can lie beyond the
  // projected one: x 5 and w 5 at scale 4 give x 2 and w 2, ending at 4, while 10 / 4 rounds up to
  // 3. The scale is a divisor and must not be 0.
  return Rect(static_cast<uint32_t>(CeilDiv(rect.x, scale)), static_cast<uint32_t>(CeilDiv(rect.y, scale)),
              static_cast<uint32_t>(CeilDiv(rect.w, scale)), static_cast<uint32_t>(CeilDiv(rect.h, scale)));
}

Rect ProjectToLevel(const Rect& rect, uint32_t ratio, uint32_t levels) {
  if (ratio < 2) {
    return rect;  // a ratio below 2 does not reduce
  }
  uint64_t scale = 1;
  // With a ratio of at least 2 the limit is reached within 32 passes, however large `levels` is.
  for (uint32_t i = 0; i < levels && scale < kCoordinateFactorLimit; ++i) {
    scale *= ratio;  // below 2^32 times a 32-bit ratio: no wrap
  }
  return ProjectRect(rect, std::min(scale, kCoordinateFactorLimit));
}

// ---- grids ----

std::optional<Grid> Grid::Of(const Rect& area, uint32_t cellWidth, uint32_t cellHeight) {
  // The other methods divide by the cell sides without testing them, so a zero side has to be
  // refused here.
  if (cellWidth == 0 || cellHeight == 0 || !WithinCoordinates(area)) {
    return std::nullopt;
  }
  return Grid(area, cellWidth, cellHeight, static_cast<uint32_t>(CeilDiv(area.w, cellWidth)),
              static_cast<uint32_t>(CeilDiv(area.h, cellHeight)));
}

// Cells in the last column and row are cut at the area's edge: width 1000 with cells of 256 makes
// 4 columns, and column 3 starts at 768 and is 232 wide. Needs a col and row inside the grid, as
// area_.w - dx would wrap past it.
Rect Grid::Cell(uint32_t col, uint32_t row) const {
  // col x cellWidth < w and x + w fits 32 bits: the sums below stay within 32 bits.
  const uint64_t dx = static_cast<uint64_t>(col) * cellWidth_;
  const uint64_t dy = static_cast<uint64_t>(row) * cellHeight_;
  return Rect(static_cast<uint32_t>(area_.x + dx), static_cast<uint32_t>(area_.y + dy),
              static_cast<uint32_t>(std::min<uint64_t>(cellWidth_, area_.w - dx)),
              static_cast<uint32_t>(std::min<uint64_t>(cellHeight_, area_.h - dy)));
}

std::optional<CellPos> Grid::CellAt(uint32_t x, uint32_t y) const {
  if (!Contains(area_, x, y)) {
    return std::nullopt;
  }
  // Contains has ensured x >= area_.x and y >= area_.y, so the differences cannot wrap.
  return CellPos{(x - area_.x) / cellWidth_, (y - area_.y) / cellHeight_};
}

bool Grid::OnCellCorner(uint32_t x, uint32_t y) const {
  // There is no test against the far edges: a point beyond the area that lies on the continued
  // grid also returns true.
  return x >= area_.x && y >= area_.y && (x - area_.x) % cellWidth_ == 0 && (y - area_.y) % cellHeight_ == 0;
}

CellRange Grid::Covering(const Rect& request) const {
  const uint64_t ax = area_.x;
  const uint64_t ay = area_.y;
  // Clips the request to the area, then rounds the start down and the end up to whole cells. With
  // an area at 0 of width 1000 and cells of 256, a request from 300 to 600 gives firstCol 1 and
  // endCol 3, so columns 1 and 2.
  const uint64_t x0 = std::max<uint64_t>(request.x, ax);
  const uint64_t y0 = std::max<uint64_t>(request.y, ay);
  const uint64_t right = std::min<uint64_t>(static_cast<uint64_t>(request.x) + request.w, ax + area_.w);
  const uint64_t bottom = std::min<uint64_t>(static_cast<uint64_t>(request.y) + request.h, ay + area_.h);
  CellRange range;
  range.firstCol = static_cast<uint32_t>((x0 - ax) / cellWidth_);
  range.firstRow = static_cast<uint32_t>((y0 - ay) / cellHeight_);
  // A request ending before the area gets endCol 0, where the subtraction would wrap. One starting
  // far beyond it can have firstCol above endCol: x 2000 in the example above gives 7 and 4.
  range.endCol = right > ax ? static_cast<uint32_t>(CeilDiv(right - ax, cellWidth_)) : 0;
  range.endRow = bottom > ay ? static_cast<uint32_t>(CeilDiv(bottom - ay, cellHeight_)) : 0;
  return range;
}

Rect Grid::Span(const CellRange& range) const {
  const uint64_t x = area_.x + static_cast<uint64_t>(range.firstCol) * cellWidth_;
  const uint64_t y = area_.y + static_cast<uint64_t>(range.firstRow) * cellHeight_;
  // The end is cut at the area's edge, so columns 3 to 4 of a 1000 wide area with 256 cells span
  // 232, not 256.
  const uint64_t right = area_.x + std::min<uint64_t>(static_cast<uint64_t>(range.endCol) * cellWidth_, area_.w);
  const uint64_t bottom = area_.y + std::min<uint64_t>(static_cast<uint64_t>(range.endRow) * cellHeight_, area_.h);
  return Rect(static_cast<uint32_t>(x), static_cast<uint32_t>(y),
              range.Cols() != 0 && right > x ? static_cast<uint32_t>(right - x) : 0,
              range.Rows() != 0 && bottom > y ? static_cast<uint32_t>(bottom - y) : 0);
}

// ---- the geometry of one scan ----

std::optional<PyramidGeometry> PyramidGeometry::ForImage(uint32_t tileWidth, uint32_t tileHeight, uint32_t imageWidth,
                                                         uint32_t imageHeight, float ratio) {
  const std::optional<uint32_t> whole = WholeRatio(ratio);
  if (!whole) {
    return std::nullopt;
  }
  const std::optional<DownSampleBlock> block = ComputeDownSampleBlock(tileWidth, tileHeight, *whole);
  if (!block) {
    return std::nullopt;
  }
  const std::optional<uint32_t> levelCount =
      ComputeLevelCount(imageWidth, imageHeight, tileWidth, tileHeight, *whole, block->times);
  // Scales grow with the level, so if the last one fits 64 bits the lower ones do too. The count
  // is at least 1, so the subtraction cannot wrap.
  if (!levelCount || !LevelScale(*whole, *levelCount - 1)) {
    return std::nullopt;
  }
  return PyramidGeometry{tileWidth, tileHeight, *whole, *block, *levelCount};
}

std::optional<PyramidGeometry> PyramidGeometry::FromStored(uint32_t tileWidth, uint32_t tileHeight, float ratio,
                                                           uint32_t blockWidth, uint32_t blockHeight,
                                                           uint32_t levelCount) {
  const std::optional<uint32_t> whole = WholeRatio(ratio);
  if (!whole || tileWidth == 0 || tileHeight == 0) {
    return std::nullopt;
  }
  const std::optional<uint32_t> times = BlockTimesOfStoredBlock(tileWidth, tileHeight, *whole, blockWidth, blockHeight);
  // A single level makes no band: its block need not be a whole one.
  if (!times && levelCount > 1) {
    return std::nullopt;
  }
  // Without a matching block `times` is 0, for which BandOf returns no further levels and
  // BandStarts no starts.
  return PyramidGeometry{tileWidth, tileHeight, *whole, DownSampleBlock{blockWidth, blockHeight, times.value_or(0)},
                         levelCount};
}

}  // namespace pyramid
