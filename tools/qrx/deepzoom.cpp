/*
 * Turns a slide's stored pyramid into DeepZoom tiles in two stages. Open derives the halved level
 * grids from level 0, then Plan copies the stored tile indexes and settles which stored level
 * feeds each DeepZoom level and whether each tile is white, passed through or computed. MakeTile
 * later acts on that plan, reading pixels just for the tile asked for. After Open the levels and
 * plans are only read, so threads share them without a lock; the white-tile cache has its own
 * mutex, and working buffers sit in the scratch each caller brings.
 */
#include "tools/qrx/deepzoom.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/qrx/report.h"

namespace qrx_tool {
namespace {

// DeepZoom tiles larger than this are refused: no viewer asks for them, and every tile is made in
// memory (4096 x 4096 RGB is 48 MiB per thread).
constexpr uint32_t kMaxTileSize = 4096;
// Planned tiles and stored tile records at most: a slide two million pixels square in 256-pixel
// tiles, as `qrx verify` allows.
constexpr uint64_t kMaxTiles = 1ull << 26;
// A reduction reads its source in pieces of at most this many pixels (12 MiB of RGB).
constexpr uint64_t kChunkPixels = 4u << 20;
// Widest piece of a reduction, in source pixels. At this width kChunkPixels leaves 4194304 / 4096
// = 1024 rows; narrower pieces may be taller.
constexpr uint64_t kChunkSide = 4096;

// A level's downsample as a whole number, or 0 when it is not one.
uint64_t WholeDownsample(double downsample) {
  // Written as a negated comparison so that NaN is refused too. Up to 1e15 a double still holds
  // whole numbers exactly and the cast stays in range: 4.0 gives 4, while 2.5 gives 0.
  if (!(downsample >= 1.0) || downsample > 1e15 || std::floor(downsample) != downsample) return 0;
  return static_cast<uint64_t>(downsample);
}

// The overlap of two rectangles (zero width or height when they do not meet).
Rect Intersect(const Rect& a, const QrxTileRecord& r) {
  // Edges are half-open and the sums are 64-bit, so x + w cannot wrap near the top of the 32-bit
  // range. Spans 0..256 and 256..512 give x1 == x0 and so count as not meeting.
  const uint64_t x0 = std::max<uint64_t>(a.x, r.x);
  const uint64_t y0 = std::max<uint64_t>(a.y, r.y);
  const uint64_t x1 = std::min<uint64_t>(uint64_t{a.x} + a.w, uint64_t{r.x} + r.width);
  const uint64_t y1 = std::min<uint64_t>(uint64_t{a.y} + a.h, uint64_t{r.y} + r.height);
  if (x1 <= x0 || y1 <= y0) return Rect(0, 0, 0, 0);
  return Rect(static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0),
              static_cast<uint32_t>(y1 - y0));
}

// Only width * 3 bytes of each row are written, never the rest of the stride. ReadSource relies on
// this to whiten one part of a larger buffer without touching its neighbours.
void FillWhite(uint8_t* out, size_t stride, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) memset(out + y * stride, 0xFF, static_cast<size_t>(width) * 3);
}

std::string TileName(const StoredTileRef& t) {
  return "stored tile (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ") of level " + std::to_string(t.level);
}

}  // namespace

// ---- geometry ----

std::optional<DeepZoomGeometry> DeepZoomGeometry::Of(uint32_t width, uint32_t height, uint32_t tileSize) {
  if (width == 0 || height == 0 || tileSize == 0) return std::nullopt;
  // Sizes are collected from full size down to 1 x 1. A side of 1 stays 1 while the other keeps
  // halving, so the loop ends: 5 x 3 gives 3 x 2, 2 x 1 and 1 x 1, four levels.
  std::vector<std::pair<uint32_t, uint32_t>> sizes{{width, height}};
  while (sizes.back().first > 1 || sizes.back().second > 1) {
    sizes.emplace_back(static_cast<uint32_t>(QrxCeilDiv(sizes.back().first, 2)),
                       static_cast<uint32_t>(QrxCeilDiv(sizes.back().second, 2)));
  }
  DeepZoomGeometry geometry(tileSize);
  // Walked backwards because DeepZoom numbers its levels from the smallest: level 0 is 1 x 1 and
  // the last is full size, which is what Width() and Height() read.
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    std::optional<TileGrid> grid = TileGrid::Of(Rect(0, 0, it->first, it->second), tileSize, tileSize);
    if (!grid) return std::nullopt;
    geometry.grids_.push_back(*grid);
  }
  return geometry;
}

uint64_t DeepZoomGeometry::TileCount() const {
  uint64_t count = 0;
  for (const TileGrid& grid : grids_) count += grid.CellCount();
  return count;
}

std::string DeepZoomGeometry::DziXml() const {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"jpeg\" Overlap=\"0\" TileSize=\"" +
         std::to_string(tileSize_) + "\">\n  <Size Width=\"" + std::to_string(Width()) + "\" Height=\"" +
         std::to_string(Height()) + "\"/>\n</Image>\n";
}

// ---- planning: the stored levels, and the kind of every DeepZoom tile ----

std::unique_ptr<DeepZoomSlide> DeepZoomSlide::Open(QrxFormatFileObj* reader, std::string* error) {
  return Open(PlaneReader(reader), error);
}

std::unique_ptr<DeepZoomSlide> DeepZoomSlide::Open(const PlaneReader& plane, std::string* error) {
  QrxLevelInfo base{};
  uint32_t ret = plane.LevelInfo(0, &base);
  if (ret != 0) {
    *error = "the file has no readable pyramid: " + DescribeCode(ret);
    return nullptr;
  }
  // The stored tile width becomes the DeepZoom tile size; the height is not tested here, as Plan
  // merely turns off pass-through when the two differ.
  if (base.tileWidth == 0 || base.tileWidth > kMaxTileSize) {
    *error = "a stored tile width of " + std::to_string(base.tileWidth) +
             " pixels cannot be a DeepZoom tile size (1.." + std::to_string(kMaxTileSize) + ")";
    return nullptr;
  }
  std::optional<DeepZoomGeometry> geometry = DeepZoomGeometry::Of(base.width, base.height, base.tileWidth);
  if (!geometry) {
    *error = "the full-resolution canvas is empty (" + std::to_string(base.width) + " x " +
             std::to_string(base.height) + ")";
    return nullptr;
  }
  // Checked before planning because PlanLevel allocates an entry for every tile of a level, so
  // memory grows with this count.
  if (geometry->TileCount() > kMaxTiles) {
    *error = "the DeepZoom pyramid would have " + std::to_string(geometry->TileCount()) + " tiles, more than " +
             std::to_string(kMaxTiles) + " this tool plans";
    return nullptr;
  }
  std::unique_ptr<DeepZoomSlide> slide(new DeepZoomSlide(plane, std::move(*geometry)));
  if (!slide->Plan(base, error)) return nullptr;
  return slide;
}

bool DeepZoomSlide::ReadStoredLevels(std::string* error) {
  uint32_t levelCount = 0;
  uint32_t ret = QrxGetLayerNum(plane_.Reader(), &levelCount);
  if (ret != 0 || levelCount == 0) {
    *error = "the file has no pyramid levels" + (ret != 0 ? ": " + DescribeCode(ret) : std::string());
    return false;
  }
  uint64_t records = 0;
  stored_.resize(levelCount);
  for (uint32_t i = 0; i < levelCount; ++i) {
    QrxLevelInfo info{};
    ret = plane_.LevelInfo(i, &info);
    records += info.tileCount;  // the tile index's count, known before the index is copied
    if (ret == 0 && records > kMaxTiles) {
      *error = "the file indexes more than " + std::to_string(kMaxTiles) + " stored tiles";
      return false;
    }
    StoredLevel& level = stored_[i];
    if (ret == 0) ret = plane_.TileRecords(i, &level.records);
    if (ret != 0) {
      *error = "reading the tile index of level " + std::to_string(i) + ": " + DescribeCode(ret);
      return false;
    }
    // Level 0 is fixed at 1 whatever the file says. PlanLevel depends on it: 1 divides every
    // scale, so each DeepZoom level finds a source.
    level.downsample = i == 0 ? 1 : WholeDownsample(info.downsample);
    // How the level was coded, as the file records it or its first stream tells it.
    level.coding = ReadLevelTileCoding(plane_.Reader(), i);
  }
  return true;
}

bool DeepZoomSlide::Plan(const QrxLevelInfo& base, std::string* error) {
  if (!ReadStoredLevels(error)) return false;
  // DeepZoom tiles are square: only square stored tiles can be passed through.
  const bool canPass = base.tileHeight == base.tileWidth;
  // Sized once up front; PlanLevel fills its own entry, and the stored levels must have been read
  // before it runs.
  plans_.resize(geometry_.LevelCount());
  for (uint32_t d = 0; d < geometry_.LevelCount(); ++d) PlanLevel(d, canPass);
  return true;
}

void DeepZoomSlide::PlanLevel(uint32_t d, bool canPass) {
  const uint32_t tileSize = geometry_.TileSize();
  LevelPlan& plan = plans_[d];
  const uint64_t scale = geometry_.Downsample(d);
  uint64_t best = 0;
  for (uint32_t i = 0; i < stored_.size(); ++i) {
    const uint64_t s = stored_[i].downsample;
    // Picks the coarsest stored level that divides the scale evenly, so the reduction works on
    // whole pixels and reads as few as possible. With stored downsamples 1, 4 and 16, scale 8
    // takes 4 and scale 16 takes 16. Of two equal downsamples the first is kept.
    if (s != 0 && s <= scale && scale % s == 0 && s > best) best = s, plan.sourceLevel = i;
  }
  // best is at least 1 here, thanks to level 0. In the example of scale 8 from downsample 4, the
  // factor is 2.
  plan.factor = scale / best;
  // The extent is derived from the canvas by rounding up, not taken from the stored level's own
  // size, so it agrees with the halved DeepZoom sizes: ceil(ceil(5 / 2) / 2) = ceil(5 / 4) = 2.
  plan.sourceWidth = static_cast<uint32_t>(QrxCeilDiv(geometry_.Width(), best));
  plan.sourceHeight = static_cast<uint32_t>(QrxCeilDiv(geometry_.Height(), best));
  const TileGrid& grid = geometry_.Level(d);
  // How many stored tiles touch each DeepZoom tile (0, 1, or 2 for "more than one").
  std::vector<uint8_t> touching(grid.CellCount(), 0);
  const uint64_t f = plan.factor;
  for (const QrxTileRecord& r : stored_[plan.sourceLevel].records) {
    // A stored tile's rectangle in DeepZoom pixels: start rounded down, end rounded up, so a pixel
    // it covers only partly still counts. With f = 4, source columns 6..9 touch DeepZoom columns
    // 1..2. The ends are clipped to the level, which keeps the grid indexes below in range.
    const uint64_t x0 = r.x / f;
    const uint64_t y0 = r.y / f;
    const uint64_t x1 = std::min<uint64_t>(QrxCeilDiv(uint64_t{r.x} + r.width, f), grid.Area().w);
    const uint64_t y1 = std::min<uint64_t>(QrxCeilDiv(uint64_t{r.y} + r.height, f), grid.Area().h);
    if (x0 >= x1 || y0 >= y1) continue;
    for (uint64_t row = y0 / tileSize; row < QrxCeilDiv(y1, tileSize); ++row) {
      for (uint64_t col = x0 / tileSize; col < QrxCeilDiv(x1, tileSize); ++col) {
        uint8_t& n = touching[grid.Index(static_cast<uint32_t>(col), static_cast<uint32_t>(row))];
        // Saturates at 2, since only none, one and several are told apart and a uint8_t could
        // otherwise wrap back to 0.
        n = static_cast<uint8_t>(std::min(n + 1, 2));
      }
    }
  }
  plan.kinds.resize(touching.size());
  for (size_t k = 0; k < touching.size(); ++k) {
    // Everything touched starts as computed; the pass below only upgrades tiles, so leaving early
    // is a valid plan.
    plan.kinds[k] = touching[k] == 0 ? DeepZoomTileKind::kWhite : DeepZoomTileKind::kComputed;
  }
  if (f != 1 || !canPass) return;
  // A whole stored tile on the DeepZoom grid, alone under a whole DeepZoom tile, is that tile.
  for (const QrxTileRecord& r : stored_[plan.sourceLevel].records) {
    // Size and position must both match the grid: with 256-pixel tiles, one at x = 512 can pass
    // and one at x = 500 cannot.
    if (r.width != tileSize || r.height != tileSize || r.x % tileSize != 0 || r.y % tileSize != 0) continue;
    const uint32_t col = r.x / tileSize;
    const uint32_t row = r.y / tileSize;
    if (col >= grid.Cols() || row >= grid.Rows()) continue;
    const Rect cell = grid.Cell(col, row);
    const uint64_t k = grid.Index(col, row);
    // The cell must be full size, so cut-off tiles at the right and bottom edges are computed. The
    // count must be 1, because a second stored tile overlapping the cell could also contribute
    // pixels.
    if (cell.w == tileSize && cell.h == tileSize && touching[k] == 1) plan.kinds[k] = DeepZoomTileKind::kPassedThrough;
  }
}

std::optional<uint32_t> DeepZoomSlide::CoincidingStoredLevel(uint32_t level) const {
  // Factor 1 says only that the scales agree; single tiles of such a level may still be white or
  // computed.
  if (plans_[level].factor != 1) return std::nullopt;
  return plans_[level].sourceLevel;
}

// ---- making one tile ----

bool DeepZoomSlide::MakeTile(uint32_t level, uint32_t col, uint32_t row, bool skipDamaged, DeepZoomScratch* scratch,
                             DeepZoomTile* tile, DeepZoomFailure* failure) const {
  // The result object may be reused between calls, so leftovers of the previous tile are dropped
  // first.
  tile->jpeg.clear();
  tile->damaged.clear();
  tile->kind = KindOf(level, col, row);
  const Rect rect = geometry_.Level(level).Cell(col, row);
  switch (tile->kind) {
    case DeepZoomTileKind::kWhite:
      return WhiteTile(rect.w, rect.h, CodingOf(level), scratch, &tile->jpeg, failure);
    case DeepZoomTileKind::kPassedThrough:
      return PassThrough(level, rect, skipDamaged, scratch, tile, failure);
    case DeepZoomTileKind::kComputed:
      break;
  }
  return Compute(level, rect, skipDamaged, scratch, tile, failure);
}

bool DeepZoomSlide::WhiteTile(uint32_t width, uint32_t height, const LevelTileCoding& coding, DeepZoomScratch* scratch,
                              std::vector<uint8_t>* jpeg, DeepZoomFailure* failure) const {
  // Size and coding together identify a white tile. Edge tiles add a few sizes, so the cache stays
  // small next to the tile count.
  const auto key = std::make_tuple(width, height, coding.quality, coding.sampling);
  {
    std::lock_guard<std::mutex> lock(whiteMutex_);
    const auto found = whiteTiles_.find(key);
    if (found != whiteTiles_.end()) {
      *jpeg = found->second;
      return true;
    }
  }
  // Encoding happens outside the lock so that other threads are not held up. Two threads may then
  // encode the same tile; emplace keeps the entry that came first, and each caller returns its own
  // copy.
  scratch->reduced.assign(static_cast<size_t>(width) * height * 3, 0xFF);
  const uint32_t ret = scratch->codec.Encode(scratch->reduced.data(), width, height, size_t{width} * 3, coding.quality,
                                             jpeg, coding.sampling);
  if (ret != 0) {
    *failure = DeepZoomFailure{false, {}, ret, "encoding a white tile"};
    return false;
  }
  std::lock_guard<std::mutex> lock(whiteMutex_);
  whiteTiles_.emplace(key, *jpeg);
  return true;
}

bool DeepZoomSlide::PassThrough(uint32_t level, const Rect& rect, bool skipDamaged, DeepZoomScratch* scratch,
                                DeepZoomTile* tile, DeepZoomFailure* failure) const {
  const uint32_t source = plans_[level].sourceLevel;
  QrxImageInfo stream{};
  // The factor is 1 for a passed tile, so the DeepZoom rectangle's corner is also the stored
  // tile's position in the source level.
  uint32_t ret = plane_.StoredTile(source, rect.x, rect.y, &stream);
  // Copied without decoding for the output, but decoded once to prove it sound, as verify does.
  if (ret == 0) ret = scratch->codec.Decode(stream.data, stream.dataLen, &scratch->check);
  // A stream that decodes to another size than the index promised is treated as damaged, since it
  // would not fit its cell.
  if (ret == 0 && (scratch->check.width != rect.w || scratch->check.height != rect.h)) ret = kCodecRefused;
  // The bytes must be copied before QrxDestroyImage releases the image. That call precedes every
  // return, so success and failure both go through it.
  if (ret == 0) tile->jpeg.assign(stream.data, stream.data + stream.dataLen);
  QrxDestroyImage(&stream);
  if (ret == 0) return true;
  const StoredTileRef ref{source, rect.x, rect.y};
  if (!skipDamaged) {
    *failure = DeepZoomFailure{true, ref, ret, TileName(ref) + " does not read or decode"};
    return false;
  }
  tile->damaged.push_back(ref);
  // The planned kind no longer holds once the stored tile is replaced, so the result reports white
  // instead.
  tile->kind = DeepZoomTileKind::kWhite;
  return WhiteTile(rect.w, rect.h, CodingOf(level), scratch, &tile->jpeg, failure);
}

bool DeepZoomSlide::ReadSource(uint32_t sourceLevel, const Rect& rect, uint8_t* out, size_t stride, bool skipDamaged,
                               DeepZoomTile* tile, DeepZoomFailure* failure) const {
  // One read for the whole rectangle is the normal path; the tile-by-tile search runs only after
  // it fails.
  const uint32_t ret = plane_.RegionPixels(sourceLevel, rect.x, rect.y, rect.w, rect.h, QRX_PIXEL_RGB, out, stride);
  if (ret == 0) return true;
  // Something under the rectangle does not read: read the stored tiles one by one to find it.
  FillWhite(out, stride, rect.w, rect.h);
  bool found = false;
  for (const QrxTileRecord& r : stored_[sourceLevel].records) {
    // Every record of the level is tested, which is slow but happens only after a failure. Only
    // the part inside the rectangle is read again.
    const Rect part = Intersect(rect, r);
    if (part.w == 0) continue;
    // Points at the part's top-left pixel inside the caller's buffer. The full stride is kept, so
    // the part lands where the single read would have put it.
    uint8_t* at = out + static_cast<size_t>(part.y - rect.y) * stride + static_cast<size_t>(part.x - rect.x) * 3;
    const uint32_t partRet =
        plane_.RegionPixels(sourceLevel, part.x, part.y, part.w, part.h, QRX_PIXEL_RGB, at, stride);
    if (partRet == 0) continue;
    const StoredTileRef ref{sourceLevel, r.x, r.y};
    if (!skipDamaged) {
      *failure = DeepZoomFailure{true, ref, partRet, TileName(ref) + " does not read or decode"};
      return false;
    }
    // Whitened again because the failed read may have left some pixels behind. Compute reads in
    // pieces, so a damaged tile that spans two pieces is listed once for each.
    FillWhite(at, stride, part.w, part.h);
    tile->damaged.push_back(ref);
    found = true;
  }
  // If every stored tile reads on its own, no tile can be blamed, and the first read's code is
  // reported without damagedSource, even with skipDamaged.
  if (found) return true;
  *failure =
      DeepZoomFailure{false, {}, ret, "reading pixels " + rect.ToString() + " of level " + std::to_string(sourceLevel)};
  return false;
}

bool DeepZoomSlide::Compute(uint32_t level, const Rect& rect, bool skipDamaged, DeepZoomScratch* scratch,
                            DeepZoomTile* tile, DeepZoomFailure* failure) const {
  const LevelPlan& plan = plans_[level];
  const uint64_t f = plan.factor;
  const LevelTileCoding& coding = CodingOf(level);
  const size_t outRow = static_cast<size_t>(rect.w) * 3;
  // The DeepZoom tile's pixels in the source level; the box of an edge pixel holds only what lies
  // inside the source level's extent, as each DeepZoom level is its finer one halved, rounded up.
  const uint64_t sx = rect.x * f;
  const uint64_t sy = rect.y * f;
  // Cut at the source extent. A level 5 pixels wide reduced by 4 gives 2 output pixels: the tile
  // asks for 8 columns and gets 5. The subtraction cannot go below zero, as a cell inside the grid
  // starts inside the source.
  const uint64_t sw = std::min<uint64_t>(rect.w * f, plan.sourceWidth - sx);
  const uint64_t sh = std::min<uint64_t>(rect.h * f, plan.sourceHeight - sy);
  if (f == 1) {
    scratch->reduced.resize(outRow * rect.h);
    if (!ReadSource(plan.sourceLevel, rect, scratch->reduced.data(), outRow, skipDamaged, tile, failure)) return false;
  } else {
    // An area mean per output pixel. The project's resizer averages 2 x 2 samples (a box only for
    // factor 2), so the reduction by 2^k is done here, exactly, in one pass.
    scratch->sums.assign(outRow * rect.h, 0);
    // Pieces need not line up with the f x f boxes, because the sums carry over from one piece to
    // the next. This bounds the pixel buffer even at the coarsest levels, where one tile can cover
    // the whole source.
    const uint64_t chunkW = std::min(sw, kChunkSide);
    const uint64_t chunkH = std::min(sh, std::max<uint64_t>(1, kChunkPixels / chunkW));
    scratch->pixels.resize(chunkW * chunkH * 3);
    scratch->columnOf.resize(chunkW);
    for (uint64_t cy = 0; cy < sh; cy += chunkH) {
      const uint32_t rows = static_cast<uint32_t>(std::min(chunkH, sh - cy));
      for (uint64_t cx = 0; cx < sw; cx += chunkW) {
        const uint32_t cols = static_cast<uint32_t>(std::min(chunkW, sw - cx));
        const Rect piece(static_cast<uint32_t>(sx + cx), static_cast<uint32_t>(sy + cy), cols, rows);
        if (!ReadSource(plan.sourceLevel, piece, scratch->pixels.data(), size_t{cols} * 3, skipDamaged, tile,
                        failure)) {
          return false;
        }
        // Byte offset of the output pixel each source column adds to, worked out once per piece so
        // the inner loop has no division. With f = 4 and cx = 0, columns 0..3 give 0 and 4..7 give
        // 3.
        for (uint32_t i = 0; i < cols; ++i) scratch->columnOf[i] = static_cast<uint32_t>((cx + i) / f) * 3;
        for (uint32_t j = 0; j < rows; ++j) {
          uint64_t* sums = scratch->sums.data() + static_cast<size_t>((cy + j) / f) * outRow;
          const uint8_t* p = scratch->pixels.data() + static_cast<size_t>(j) * cols * 3;
          for (uint32_t i = 0; i < cols; ++i, p += 3) {
            uint64_t* s = sums + scratch->columnOf[i];
            s[0] += p[0];
            s[1] += p[1];
            s[2] += p[2];
          }
        }
      }
    }
    scratch->reduced.resize(outRow * rect.h);
    for (uint32_t oy = 0; oy < rect.h; ++oy) {
      // Boxes on the bottom and right edges hold fewer samples, and dividing by f * f there would
      // darken the edge. In the 5-pixel example the second output pixel averages min(4, 5 - 4) = 1
      // column.
      const uint64_t boxH = std::min<uint64_t>(f, sh - oy * f);
      for (uint32_t ox = 0; ox < rect.w; ++ox) {
        const uint64_t n = std::min<uint64_t>(f, sw - ox * f) * boxH;
        const size_t at = oy * outRow + size_t{ox} * 3;
        for (int c = 0; c < 3; ++c) {
          // Adding n / 2 rounds to nearest: a sum of 1018 over 4 samples gives 1020 / 4 = 255,
          // where plain division gives 254.
          scratch->reduced[at + c] = static_cast<uint8_t>((scratch->sums[at + c] + n / 2) / n);
        }
      }
    }
  }
  const uint32_t ret = scratch->codec.Encode(scratch->reduced.data(), rect.w, rect.h, outRow, coding.quality,
                                             &tile->jpeg, coding.sampling);
  if (ret != 0) {
    *failure = DeepZoomFailure{
        false, {}, ret, "encoding DeepZoom tile " + rect.ToString() + " of level " + std::to_string(level)};
    return false;
  }
  return true;
}

}  // namespace qrx_tool
