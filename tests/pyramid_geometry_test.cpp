// The pyramid geometry: tables of the worked configurations of the format's documentation and of
// extreme sizes (0, 1, 2^32 - 1, products near 2^64), checked against hand-computed values and
// against reference functions written in 128-bit arithmetic.
#include "kernelsdk/pyramid_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using pyramid::Grid;
using pyramid::PyramidGeometry;

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::nullopt_t kNone = std::nullopt;

// ---- references in 128-bit arithmetic, written apart from the module ----

using U128 = unsigned __int128;

U128 RefCeil(U128 value, U128 divisor) { return (value + divisor - 1) / divisor; }

// ratio^levels, unbounded.
U128 RefPow(uint32_t ratio, uint32_t levels) {
  U128 p = 1;
  for (uint32_t i = 0; i < levels && p < (static_cast<U128>(1) << 100); ++i) p *= ratio;
  return p;
}

// The smallest k >= 1 whose block of (tile x ratio^k) per side exceeds the picture limit.
uint32_t RefBlockTimes(uint32_t tileWidth, uint32_t tileHeight, uint32_t ratio) {
  for (uint32_t k = 1;; ++k) {
    const U128 w = tileWidth * RefPow(ratio, k), h = tileHeight * RefPow(ratio, k);
    if (w * h * 3 > 0x9FFFFF) return k;
  }
}

std::string RectText(const Rect& r) { return r.ToString(); }

void ExpectRect(const Rect& got, const Rect& want) {
  EXPECT_EQ(got.x, want.x) << RectText(got);
  EXPECT_EQ(got.y, want.y) << RectText(got);
  EXPECT_EQ(got.w, want.w) << RectText(got);
  EXPECT_EQ(got.h, want.h) << RectText(got);
}

}  // namespace

// ======== ratio, block and band ========

TEST(PyramidGeometry, OnlyRatiosTwoAndFourAreWhole) {
  const struct {
    float ratio;
    std::optional<uint32_t> whole;
  } cases[] = {{2.0f, 2u},
               {4.0f, 4u},
               {2.0005f, 2u},
               {1.9995f, 2u},
               {3.9995f, 4u},
               {2.01f, kNone},
               {3.0f, kNone},
               {1.0f, kNone},
               {0.0f, kNone},
               {std::numeric_limits<float>::quiet_NaN(), kNone},
               {std::numeric_limits<float>::infinity(), kNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(pyramid::WholeRatio(c.ratio), c.whole);
  }
}

TEST(PyramidGeometry, DownSampleBlockIsTheSmallestRatioPowerOverTheLimit) {
  const struct {
    uint32_t tileWidth, tileHeight, ratio;
    std::optional<uint32_t> width, height, times;  // all or none
  } cases[] = {
      // Worked configurations.
      {256, 256, 2, 2048u, 2048u, 3u},
      {256, 256, 4, 4096u, 4096u, 2u},
      {512, 512, 2, 2048u, 2048u, 2u},
      {1024, 1024, 2, 2048u, 2048u, 1u},
      // The smallest tile: eleven levels per block.
      {1, 1, 2, 2048u, 2048u, 11u},
      {1, 1, 4, 4096u, 4096u, 6u},
      // The largest tile the writer accepts, and a flat one.
      {65536, 65536, 4, 262144u, 262144u, 1u},
      {65536, 1, 2, 524288u, 8u, 3u},
      // No geometry: a side of 0 (the block would never grow), a ratio that does not grow it,
      // a block side beyond 32 bits.
      {0, 256, 2, kNone, kNone, kNone},
      {256, 0, 2, kNone, kNone, kNone},
      {256, 256, 1, kNone, kNone, kNone},
      {256, 256, 0, kNone, kNone, kNone},
      {kMax32, kMax32, 4, kNone, kNone, kNone},
      {kMax32, 1, 2, kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tileWidth) + "x" + std::to_string(c.tileHeight) + " r" + std::to_string(c.ratio));
    const std::optional<pyramid::DownSampleBlock> block =
        pyramid::ComputeDownSampleBlock(c.tileWidth, c.tileHeight, c.ratio);
    ASSERT_EQ(block.has_value(), c.times.has_value());
    if (!block) continue;
    EXPECT_EQ(block->width, *c.width);
    EXPECT_EQ(block->height, *c.height);
    EXPECT_EQ(block->times, *c.times);
    EXPECT_EQ(block->times, RefBlockTimes(c.tileWidth, c.tileHeight, c.ratio));
    // A stored block gives its k back.
    EXPECT_EQ(pyramid::BlockTimesOfStoredBlock(c.tileWidth, c.tileHeight, c.ratio, block->width, block->height),
              block->times);
  }
}

TEST(PyramidGeometry, StoredBlockMustBeAWholeRatioPowerOfTheTile) {
  const struct {
    uint32_t tileWidth, tileHeight, ratio, blockWidth, blockHeight;
    std::optional<uint32_t> times;
  } cases[] = {
      {256, 256, 2, 2048, 2048, 3u},    {100, 60, 2, 3200, 1920, 5u},   {1, 1, 2, 0x80000000u, 0x80000000u, 31u},
      {256, 256, 2, 2048, 1024, kNone},  // sides of different powers
      {256, 256, 2, 256, 256, kNone},    // k = 0: one tile is no block
      {256, 256, 2, 3000, 3000, kNone},  // not a power
      {256, 256, 4, 2048, 2048, kNone},  // a power of 2 but not of 4
      {0, 256, 2, 0, 2048, kNone},      {256, 256, 1, 256, 256, kNone}, {65536, 65536, 4, kMax32, kMax32, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blockWidth) + "x" + std::to_string(c.blockHeight));
    EXPECT_EQ(pyramid::BlockTimesOfStoredBlock(c.tileWidth, c.tileHeight, c.ratio, c.blockWidth, c.blockHeight),
              c.times);
  }
}

TEST(PyramidGeometry, BandsStartEveryTimesLevelsAndTheLastReachesTheTop) {
  const struct {
    uint32_t level, times, levelCount;
    uint32_t levels;
    bool last;
  } bands[] = {
      {0, 3, 7, 3, false},   {3, 3, 7, 3, true},
      {6, 3, 7, 0, true},  // 8192 x 4096, 256-pixel tiles, ratio 2
      {0, 3, 10, 3, false},  {6, 3, 10, 3, true},
      {9, 3, 10, 0, true},  // 10 levels: the top band is short
      {0, 3, 1, 0, true},    {0, 11, 34, 11, false},
      {33, 11, 34, 0, true}, {0, kMax32, kMax32, kMax32 - 1, true},  // sums near 2^32 do not wrap
      {5, 3, 4, 0, true},                                            // a level beyond the top makes nothing
  };
  for (const auto& c : bands) {
    SCOPED_TRACE(std::to_string(c.level) + " of " + std::to_string(c.levelCount));
    const pyramid::Band band = pyramid::BandOf(c.level, c.times, c.levelCount);
    EXPECT_EQ(band.levels, c.levels);
    EXPECT_EQ(band.last, c.last);
  }
  const struct {
    uint32_t times, levelCount;
    std::vector<uint32_t> starts;
  } starts[] = {{3, 7, {0, 3}}, {3, 10, {0, 3, 6}}, {3, 4, {0}},          {2, 5, {0, 2}},
                {3, 1, {}},     {0, 5, {}},         {11, 34, {0, 11, 22}}};
  for (const auto& c : starts) {
    SCOPED_TRACE(std::to_string(c.times) + " per band of " + std::to_string(c.levelCount));
    EXPECT_EQ(pyramid::BandStarts(c.times, c.levelCount), c.starts);
  }
}

// ======== levels ========

TEST(PyramidGeometry, LevelCountRoundsTruncatingReductionsUpToWholeBands) {
  const struct {
    uint32_t imageWidth, imageHeight, tileWidth, tileHeight, ratio, times;
    std::optional<uint32_t> count;
  } cases[] = {
      // Worked configurations: 5 reductions in bands of 3; 3 in bands of 2; none; one in a band of 3.
      {8192, 4096, 256, 256, 2, 3, 7u},
      {8192, 4096, 256, 256, 4, 2, 5u},
      {256, 256, 256, 256, 2, 3, 1u},
      {257, 256, 256, 256, 2, 3, 4u},
      // The largest image on 1-pixel tiles: 27 reductions, bands of 11.
      {134217728, 134217728, 1, 1, 2, 11, 34u},
      // Sides beyond 2^24 are rounded to single precision first, as the writer always counted:
      // 2^27 - 1 counts 27 reductions (26 in whole numbers).
      {134217727, 1, 1, 1, 2, 1, 28u},
      {kMax32, kMax32, 1, 1, 2, 1, 33u},
      {kMax32, kMax32, kMax32, kMax32, 2, 1, 1u},
      {0, 0, 0, 0, 2, 3, 1u},
      {1, 1, 0, 0, 2, 3, 4u},  // one reduction to 0, a whole band of 3
      // No count: a ratio that never shrinks, no band, or a count beyond 32 bits (one reduction
      // rounded up to a band of 2^32 - 1 levels, which a 32-bit sum wraps to 0).
      {512, 512, 256, 256, 1, 3, kNone},
      {512, 512, 256, 256, 2, 0, kNone},
      {512, 512, 256, 256, 2, kMax32, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.imageWidth) + "x" + std::to_string(c.imageHeight) + " tile " +
                 std::to_string(c.tileWidth) + " r" + std::to_string(c.ratio) + " t" + std::to_string(c.times));
    EXPECT_EQ(pyramid::ComputeLevelCount(c.imageWidth, c.imageHeight, c.tileWidth, c.tileHeight, c.ratio, c.times),
              c.count);
  }
}

TEST(PyramidGeometry, LevelScalesAreExactOrRefused) {
  const struct {
    uint32_t ratio, level;
    std::optional<uint64_t> scale;
  } powers[] = {{2, 0, 1u},          {2, 1, 2u},     {4, 3, 64u},         {2, 33, 1ull << 33},
                {2, 63, 1ull << 63}, {2, 64, kNone}, {4, 31, 1ull << 62}, {4, 32, kNone},
                {2, kMax32, kNone},  {1, 5, kNone},  {0, 0, kNone}};
  for (const auto& c : powers) {
    SCOPED_TRACE(std::to_string(c.ratio) + "^" + std::to_string(c.level));
    EXPECT_EQ(pyramid::LevelScale(c.ratio, c.level), c.scale);
  }
  // Factors from a ratio read from a file: single-precision product, truncated.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    uint64_t scale;
    float ratio;
    std::optional<uint64_t> next;
  } steps[] = {{1, 2.0f, 2u},
               {1, 4.0f, 4u},
               {1, 3.0f, 3u},
               {3, 1.5f, 4u},
               {1, 1.0f, 1u},
               {1, 0.5f, kNone},
               {1, nan, kNone},
               {1, inf, kNone},
               {0, 2.0f, kNone},
               {1ull << 32, 2.0f, 1ull << 33},
               {1ull << 62, 2.0f, 1ull << 63},
               {1ull << 63, 2.0f, kNone},
               {UINT64_MAX, 1.0f, kNone}};  // 2^64 in single precision
  for (const auto& c : steps) {
    SCOPED_TRACE(std::to_string(c.scale) + " x " + std::to_string(c.ratio));
    EXPECT_EQ(pyramid::NextLevelScale(c.scale, c.ratio), c.next);
  }
  EXPECT_FLOAT_EQ(pyramid::LevelMagnification(40.0f, 1), 40.0f);
  EXPECT_FLOAT_EQ(pyramid::LevelMagnification(40.0f, 64), 0.625f);
  EXPECT_GT(pyramid::LevelMagnification(40.0f, 1ull << 33), 0.0f);
}

// ======== rectangles on levels ========

TEST(PyramidGeometry, ProjectionRoundsEachValueUpWithoutWrapping) {
  const struct {
    Rect rect;
    uint32_t ratio, levels;
    Rect want;
  } cases[] = {
      // Worked regions.
      {Rect(3, 5, 10, 10), 2, 1, Rect(2, 3, 5, 5)},
      {Rect(3, 5, 10, 10), 2, 2, Rect(1, 2, 3, 3)},
      {Rect(0, 0, 5000, 3000), 2, 1, Rect(0, 0, 2500, 1500)},
      {Rect(0, 0, 8192, 4096), 4, 4, Rect(0, 0, 32, 16)},
      {Rect(0, 0, 257, 256), 2, 3, Rect(0, 0, 33, 32)},
      {Rect(7, 7, 7, 7), 2, 0, Rect(7, 7, 7, 7)},
      // At the coordinate limit a 32-bit "value + ratio - 1" wraps to 0; the region stays at the
      // far edge.
      {Rect(0xFFFFFFFDu, 0, 2, 16), 4, 1, Rect(0x40000000u, 0, 1, 4)},
      {Rect(kMax32, kMax32, 0, 0), 2, 1, Rect(0x80000000u, 0x80000000u, 0, 0)},
      {Rect(0, 0, kMax32, kMax32), 2, 1, Rect(0, 0, 0x80000000u, 0x80000000u)},
      // Factors of 2^32 and beyond: every value becomes 0 or 1.
      {Rect(kMax32, 1, kMax32, 0), 2, 32, Rect(1, 1, 1, 0)},
      {Rect(kMax32, 1, kMax32, 0), 2, 40, Rect(1, 1, 1, 0)},
      {Rect(kMax32, 1, kMax32, 0), 4, kMax32, Rect(1, 1, 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RectText(c.rect) + " r" + std::to_string(c.ratio) + " down " + std::to_string(c.levels));
    const Rect got = pyramid::ProjectToLevel(c.rect, c.ratio, c.levels);
    ExpectRect(got, c.want);
    const U128 f = RefPow(c.ratio, c.levels);
    EXPECT_EQ(got.x, static_cast<uint32_t>(RefCeil(c.rect.x, f)));
    EXPECT_EQ(got.w, static_cast<uint32_t>(RefCeil(c.rect.w, f)));
    // Level by level gives the same as all at once.
    Rect stepwise = c.rect;
    for (uint32_t k = 0; k < std::min(c.levels, 40u); ++k) stepwise = pyramid::ProjectRect(stepwise, c.ratio);
    if (c.levels <= 40) ExpectRect(stepwise, c.want);
  }
}

TEST(PyramidGeometry, PointsAndRectanglesAgainstTheCoordinateLimit) {
  EXPECT_TRUE(pyramid::WithinCoordinates(Rect(0xFFFFFF00u, 0, 0xFF, 16)));
  EXPECT_FALSE(pyramid::WithinCoordinates(Rect(0xFFFFFF00u, 0, 0x200, 16)));
  EXPECT_FALSE(pyramid::WithinCoordinates(Rect(0, kMax32, 0, 1)));
  EXPECT_TRUE(pyramid::WithinCoordinates(Rect(kMax32, kMax32, 0, 0)));
  EXPECT_TRUE(pyramid::Contains(Rect(10, 20, 5, 5), 10, 20));
  EXPECT_FALSE(pyramid::Contains(Rect(10, 20, 5, 5), 15, 20));  // right edge outside
  EXPECT_FALSE(pyramid::Contains(Rect(10, 20, 0, 5), 10, 20));
  EXPECT_TRUE(pyramid::Contains(Rect(kMax32 - 1, 0, 1, 1), kMax32 - 1, 0));
  EXPECT_FALSE(pyramid::Contains(Rect(kMax32, 0, 0, 1), kMax32, 0));
}

// ======== grids ========

TEST(PyramidGeometry, GridsCutAtTheRightAndBottomEdges) {
  const struct {
    Rect area;
    uint32_t cellWidth, cellHeight;
    bool valid;
    uint32_t cols, rows;
    uint64_t count;
    Rect last;  // the bottom-right cell
  } cases[] = {
      // Region (0, 0, 5000, 3000) in 2048-pixel blocks: 3 x 2, the right column 904 wide.
      {Rect(0, 0, 5000, 3000), 2048, 2048, true, 3, 2, 6, Rect(4096, 2048, 904, 952)},
      // Its block in row 0, column 2 in 256-pixel tiles: 4 x 8, the last column 136 wide.
      {Rect(4096, 0, 904, 2048), 256, 256, true, 4, 8, 32, Rect(4864, 1792, 136, 256)},
      // The same region one level down: 2 x 1 blocks.
      {Rect(0, 0, 2500, 1500), 2048, 2048, true, 2, 1, 2, Rect(2048, 0, 452, 1500)},
      {Rect(5, 5, 1, 1), 256, 256, true, 1, 1, 1, Rect(5, 5, 1, 1)},
      {Rect(5, 5, 0, 100), 256, 256, true, 0, 1, 0, Rect()},
      // At the coordinate limit, and the largest grid: a cell count near 2^64.
      {Rect(kMax32 - 10, 0, 10, 1), 3, 1, true, 4, 1, 4, Rect(kMax32 - 1, 0, 1, 1)},
      {Rect(0, 0, kMax32, kMax32), 1, 1, true, kMax32, kMax32, 0xFFFFFFFE00000001ull,
       Rect(kMax32 - 1, kMax32 - 1, 1, 1)},
      {Rect(0, 0, kMax32, kMax32), kMax32, kMax32, true, 1, 1, 1, Rect(0, 0, kMax32, kMax32)},
      // No grid: past the coordinate limit, or a cell side of 0.
      {Rect(kMax32, 0, 1, 1), 1, 1, false, 0, 0, 0, Rect()},
      {Rect(0, 0, 10, 10), 0, 1, false, 0, 0, 0, Rect()},
      {Rect(0, 0, 10, 10), 1, 0, false, 0, 0, 0, Rect()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RectText(c.area) + " by " + std::to_string(c.cellWidth) + "x" + std::to_string(c.cellHeight));
    const std::optional<Grid> grid = Grid::Of(c.area, c.cellWidth, c.cellHeight);
    ASSERT_EQ(grid.has_value(), c.valid);
    if (!grid) continue;
    EXPECT_EQ(grid->Cols(), c.cols);
    EXPECT_EQ(grid->Rows(), c.rows);
    EXPECT_EQ(grid->CellCount(), c.count);
    EXPECT_EQ(static_cast<U128>(grid->CellCount()), RefCeil(c.area.w, c.cellWidth) * RefCeil(c.area.h, c.cellHeight));
    if (c.count != 0) {
      ExpectRect(grid->Cell(c.cols - 1, c.rows - 1), c.last);
      EXPECT_EQ(grid->Index(c.cols - 1, c.rows - 1), c.count - 1);
    }
  }
}

// Every pixel of a small area lies in exactly the cell CellAt names, cells cover the area without
// overlap, and cell corners are exactly the grid points.
TEST(PyramidGeometry, GridCellsPartitionTheirArea) {
  const struct {
    Rect area;
    uint32_t cellWidth, cellHeight;
  } cases[] = {
      {Rect(3, 7, 17, 11), 5, 4}, {Rect(0, 0, 16, 16), 4, 4}, {Rect(100, 0, 3, 9), 8, 2}, {Rect(9, 9, 1, 1), 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(RectText(c.area));
    const Grid grid = Grid::Of(c.area, c.cellWidth, c.cellHeight).value();
    std::vector<uint64_t> pixels(static_cast<size_t>(grid.CellCount()), 0);
    for (uint32_t y = c.area.y - (c.area.y > 0 ? 1 : 0); y <= c.area.y + c.area.h; ++y) {
      for (uint32_t x = c.area.x - (c.area.x > 0 ? 1 : 0); x <= c.area.x + c.area.w; ++x) {
        const std::optional<pyramid::CellPos> cell = grid.CellAt(x, y);
        ASSERT_EQ(cell.has_value(), pyramid::Contains(c.area, x, y)) << x << "," << y;
        const bool corner =
            x >= c.area.x && y >= c.area.y && (x - c.area.x) % c.cellWidth == 0 && (y - c.area.y) % c.cellHeight == 0;
        EXPECT_EQ(grid.OnCellCorner(x, y), corner) << x << "," << y;
        if (!cell) continue;
        const Rect r = grid.Cell(cell->col, cell->row);
        EXPECT_TRUE(pyramid::Contains(r, x, y)) << x << "," << y << " in " << RectText(r);
        pixels[static_cast<size_t>(grid.Index(cell->col, cell->row))]++;
      }
    }
    for (uint32_t row = 0; row < grid.Rows(); ++row) {
      for (uint32_t col = 0; col < grid.Cols(); ++col) {
        const Rect r = grid.Cell(col, row);
        EXPECT_EQ(pixels[static_cast<size_t>(grid.Index(col, row))], static_cast<uint64_t>(r.w) * r.h);
      }
    }
  }
}

// The tiles a region read visits: from the tile under the request's corner to the one holding its
// far side inside the region, and the tile-aligned rectangle they make.
TEST(PyramidGeometry, RequestsCoverTheTilesTheyTouch) {
  const Rect roi(1000, 2000, 1000, 600);  // 256-pixel tiles: 4 x 3, the last column 232 wide
  const Grid grid = Grid::Of(roi, 256, 256).value();
  const struct {
    Rect request;
    pyramid::CellRange want;
    Rect span;
  } cases[] = {
      {Rect(1256, 2000, 256, 256), {1, 0, 2, 1}, Rect(1256, 2000, 256, 256)},        // exactly one tile
      {Rect(1257, 2000, 256, 256), {1, 0, 3, 1}, Rect(1256, 2000, 512, 256)},        // a pixel off: two
      {Rect(1000, 2000, 5000, 5000), {0, 0, 4, 3}, Rect(1000, 2000, 1000, 600)},     // beyond the edges: clipped
      {Rect(1999, 2599, 1, 1), {3, 2, 4, 3}, Rect(1768, 2512, 232, 88)},             // the last pixel
      {Rect(1000, 2000, 0, 0), {0, 0, 0, 0}, Rect(1000, 2000, 0, 0)},                // empty on a corner
      {Rect(1001, 2001, 0, 0), {0, 0, 1, 1}, Rect(1000, 2000, 256, 256)},            // empty off a corner
      {Rect(1500, 2100, kMax32, kMax32), {1, 0, 4, 3}, Rect(1256, 2000, 744, 600)},  // far side past 2^32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RectText(c.request));
    const pyramid::CellRange range = grid.Covering(c.request);
    EXPECT_EQ(range.firstCol, c.want.firstCol);
    EXPECT_EQ(range.firstRow, c.want.firstRow);
    EXPECT_EQ(range.endCol, c.want.endCol);
    EXPECT_EQ(range.endRow, c.want.endRow);
    ExpectRect(grid.Span(range), c.span);
  }
}

// ======== the geometry of one scan ========

TEST(PyramidGeometry, ConfigurationsOnWrite) {
  const struct {
    uint32_t tile, imageWidth, imageHeight;
    float ratio;
    bool valid;
    uint32_t block, times, levelCount;
    Rect top;  // the image on the top level
  } cases[] = {
      {256, 8192, 4096, 2.0f, true, 2048, 3, 7, Rect(0, 0, 128, 64)},
      {256, 8192, 4096, 4.0f, true, 4096, 2, 5, Rect(0, 0, 32, 16)},
      {256, 256, 256, 2.0f, true, 2048, 3, 1, Rect(0, 0, 256, 256)},
      {256, 257, 256, 2.0005f, true, 2048, 3, 4, Rect(0, 0, 33, 32)},
      {1, 134217728, 134217728, 2.0f, true, 2048, 11, 34, Rect(0, 0, 1, 1)},
      {256, 8192, 4096, 2.01f, false, 0, 0, 0, Rect()},
      {256, 8192, 4096, 3.0f, false, 0, 0, 0, Rect()},
      {0, 8192, 4096, 2.0f, false, 0, 0, 0, Rect()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.imageWidth) + "x" + std::to_string(c.imageHeight) + " r" + std::to_string(c.ratio));
    const std::optional<PyramidGeometry> g =
        PyramidGeometry::ForImage(c.tile, c.tile, c.imageWidth, c.imageHeight, c.ratio);
    ASSERT_EQ(g.has_value(), c.valid);
    if (!g) continue;
    EXPECT_EQ(g->block.width, c.block);
    EXPECT_EQ(g->block.height, c.block);
    EXPECT_EQ(g->block.times, c.times);
    EXPECT_EQ(g->levelCount, c.levelCount);
    EXPECT_EQ(g->Scale(g->levelCount - 1), pyramid::LevelScale(g->ratio, g->levelCount - 1));
    ExpectRect(g->Down(Rect(0, 0, c.imageWidth, c.imageHeight), g->levelCount - 1), c.top);
  }
  // The image 8192 x 4096 at ratio 2: the top level is one tile of 128 x 64.
  const PyramidGeometry g = PyramidGeometry::ForImage(256, 256, 8192, 4096, 2.0f).value();
  const Grid top = g.TileGrid(g.Down(Rect(0, 0, 8192, 4096), 6)).value();
  EXPECT_EQ(top.CellCount(), 1u);
  // One 2048-pixel block of level 0 in a 10-level pyramid makes 16, 4 and 1 tiles, the last handed on.
  const PyramidGeometry ten{256, 256, 2, g.block, 10};
  const pyramid::Band band = ten.BandAt(0);
  EXPECT_EQ(band.levels, 3u);
  EXPECT_FALSE(band.last);
  const uint64_t made[] = {16, 4, 1};
  for (uint32_t k = 1; k <= band.levels; ++k) {
    EXPECT_EQ(ten.TileGrid(ten.Down(Rect(0, 0, 2048, 2048), k))->CellCount(), made[k - 1]) << k;
  }
}

TEST(PyramidGeometry, ConfigurationsReadFromAFile) {
  const struct {
    uint32_t tileWidth, tileHeight;
    float ratio;
    uint32_t blockWidth, blockHeight, levelCount;
    bool valid;
    uint32_t times;
  } cases[] = {
      {256, 256, 2.0f, 2048, 2048, 7, true, 3},  {256, 256, 4.0f, 4096, 4096, 5, true, 2},
      {256, 256, 2.0f, 1000, 1000, 1, true, 0},  // a single level needs no whole block
      {256, 256, 2.0f, 1000, 1000, 2, false, 0}, {256, 256, 3.0f, 2304, 2304, 3, false, 0},
      {0, 256, 2.0f, 2048, 2048, 7, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blockWidth) + " r" + std::to_string(c.ratio) + " levels " +
                 std::to_string(c.levelCount));
    const std::optional<PyramidGeometry> g =
        PyramidGeometry::FromStored(c.tileWidth, c.tileHeight, c.ratio, c.blockWidth, c.blockHeight, c.levelCount);
    ASSERT_EQ(g.has_value(), c.valid);
    if (!g) continue;
    EXPECT_EQ(g->block.times, c.times);
    EXPECT_EQ(g->block.width, c.blockWidth);
    EXPECT_EQ(g->levelCount, c.levelCount);
  }
}
