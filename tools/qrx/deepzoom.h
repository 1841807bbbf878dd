// The DeepZoom view of a slide, shared by `qrx export --format dzi` and the tile server: the
// DeepZoom levels of the level-0 canvas, which of them coincide with stored levels, and the JPEG
// of any DeepZoom tile. The tile size is the stored tile size and there is no overlap, so a
// DeepZoom tile that is a whole stored tile (same level, same rectangle) is the stored JPEG
// stream byte for byte; every other tile is computed from the nearest finer stored level through
// the raw pixel reads, an area (box) reduction and our encoder at the stored quality.
#ifndef QRX_TOOLS_QRX_DEEPZOOM_H
#define QRX_TOOLS_QRX_DEEPZOOM_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qrx_sdk.h"
#include "tools/qrx/image_source.h"
#include "tools/qrx/slide_layout.h"
#include "tools/qrx/tile_codec.h"
#include "tools/qrx/tile_grid.h"

namespace qrx_tool {

// ---- geometry ----

// The DeepZoom pyramid of a width x height picture cut into tileSize tiles with no overlap:
// levels 0 .. count-1, the last one full size, each level half the next one rounded up, down to
// 1 x 1 (so count = 1 + ⌈log2(max(width, height))⌉).
class DeepZoomGeometry {
 public:
  // Nullopt for a side or a tile size of 0.
  static std::optional<DeepZoomGeometry> Of(uint32_t width, uint32_t height, uint32_t tileSize);

  uint32_t LevelCount() const { return static_cast<uint32_t>(grids_.size()); }
  uint32_t TileSize() const { return tileSize_; }
  uint32_t Width() const { return grids_.back().Area().w; }
  uint32_t Height() const { return grids_.back().Area().h; }
  // The tile grid of a level (level < LevelCount()): its area is the level's size.
  const TileGrid& Level(uint32_t level) const { return grids_[level]; }
  // Level-0 pixels per pixel of `level`: 2^(LevelCount() - 1 - level).
  uint64_t Downsample(uint32_t level) const { return uint64_t{1} << (LevelCount() - 1 - level); }
  // Tiles of every level together.
  uint64_t TileCount() const;
  // The .dzi document (XML) describing the pyramid, JPEG tiles.
  std::string DziXml() const;

 private:
  explicit DeepZoomGeometry(uint32_t tileSize) : tileSize_(tileSize) {}
  uint32_t tileSize_;
  std::vector<TileGrid> grids_;
};

// ---- tiles of a slide ----

enum class DeepZoomTileKind : uint8_t {
  kWhite = 0,          // nothing stored under it: white
  kComputed = 1,       // made from stored pixels
  kPassedThrough = 2,  // a stored tile, byte for byte
};

// A stored tile, named in messages and in the list of tiles exported white.
struct StoredTileRef {
  uint32_t level = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  bool operator<(const StoredTileRef& o) const { return std::tie(level, y, x) < std::tie(o.level, o.y, o.x); }
};

// Why a tile could not be made.
struct DeepZoomFailure {
  bool damagedSource = false;  // a stored tile does not read or decode (the others are sound)
  StoredTileRef tile;          // that stored tile, when damagedSource
  uint32_t code = 0;           // the library's code, or kCodecRefused
  std::string what;            // what failed, in words
};

// One made tile.
struct DeepZoomTile {
  DeepZoomTileKind kind = DeepZoomTileKind::kWhite;
  std::vector<uint8_t> jpeg;
  std::vector<StoredTileRef> damaged;  // stored tiles drawn white in it (only with skipDamaged)
};

// What one thread needs to make tiles: our codec and pixel buffers, kept between tiles.
struct DeepZoomScratch {
  TileCodec codec;
  std::vector<uint8_t> pixels;   // source pixels of one read
  std::vector<uint8_t> reduced;  // the tile's pixels after the box reduction
  std::vector<uint64_t> sums;
  std::vector<uint32_t> columnOf;
  RgbPicture check;
};

class DeepZoomSlide {
 public:
  // Reads the level geometry and the tile index of `reader` (the caller's; it must outlive the
  // result) and plans every DeepZoom tile. Null with `error` set for a file without levels, a
  // tile size the viewer cannot take, or a pyramid too large to plan.
  static std::unique_ptr<DeepZoomSlide> Open(QrxFormatFileObj* reader, std::string* error);
  // The same for one focal plane of the slide.
  static std::unique_ptr<DeepZoomSlide> Open(const PlaneReader& plane, std::string* error);

  const DeepZoomGeometry& Geometry() const { return geometry_; }
  // The stored level a DeepZoom level coincides with (same downsample), or nullopt.
  std::optional<uint32_t> CoincidingStoredLevel(uint32_t level) const;
  // The kind a tile will have when its sources are sound (level and position inside the grid).
  DeepZoomTileKind KindOf(uint32_t level, uint32_t col, uint32_t row) const {
    return plans_[level].kinds[geometry_.Level(level).Index(col, row)];
  }
  // The source pixels a computed tile (level and position inside the grid) decodes: its cell in
  // the stored level it is computed from.
  uint64_t SourcePixels(uint32_t level, uint32_t col, uint32_t row) const {
    const LevelPlan& plan = plans_[level];
    const Rect cell = geometry_.Level(level).Cell(col, row);
    const uint64_t f = plan.factor;
    const uint64_t w =
        std::min<uint64_t>(cell.w * f, plan.sourceWidth - std::min<uint64_t>(plan.sourceWidth, cell.x * f));
    const uint64_t h =
        std::min<uint64_t>(cell.h * f, plan.sourceHeight - std::min<uint64_t>(plan.sourceHeight, cell.y * f));
    return w * h;
  }
  // How the computed tiles of a level are coded: as the stored tiles of its source level.
  const LevelTileCoding& CodingOf(uint32_t level) const { return stored_[plans_[level].sourceLevel].coding; }

  // Makes tile (col, row) of `level` (inside the grid). Thread-safe: any number of threads may
  // call it at once, each with its own scratch. A stored tile that does not read or decode fails
  // the tile, unless `skipDamaged`: then it is drawn white and listed in the result. Returns false
  // with `failure` filled when the tile cannot be made.
  [[nodiscard]] bool MakeTile(uint32_t level, uint32_t col, uint32_t row, bool skipDamaged, DeepZoomScratch* scratch,
                              DeepZoomTile* tile, DeepZoomFailure* failure) const;

 private:
  struct StoredLevel {
    uint64_t downsample = 0;  // 0 when not a whole number (such a level is not used)
    LevelTileCoding coding;
    std::vector<QrxTileRecord> records;  // row by row, as the tile index gives them
  };
  struct LevelPlan {
    uint32_t sourceLevel = 0;  // the nearest finer stored level
    uint64_t factor = 1;       // DeepZoom level pixels to source level pixels
    uint32_t sourceWidth = 0;  // the DeepZoom extent of the source level (the box stops there)
    uint32_t sourceHeight = 0;
    std::vector<DeepZoomTileKind> kinds;  // per tile, row-major
  };

  DeepZoomSlide(const PlaneReader& plane, DeepZoomGeometry geometry) : plane_(plane), geometry_(std::move(geometry)) {}
  // The stored levels' downsamples, qualities and tile indexes, then every DeepZoom level's plan.
  [[nodiscard]] bool Plan(const QrxLevelInfo& base, std::string* error);
  [[nodiscard]] bool ReadStoredLevels(std::string* error);
  void PlanLevel(uint32_t level, bool canPass);
  // The white JPEG of a size, encoded once.
  [[nodiscard]] bool WhiteTile(uint32_t width, uint32_t height, const LevelTileCoding& coding, DeepZoomScratch* scratch,
                               std::vector<uint8_t>* jpeg, DeepZoomFailure* failure) const;
  [[nodiscard]] bool PassThrough(uint32_t level, const Rect& rect, bool skipDamaged, DeepZoomScratch* scratch,
                                 DeepZoomTile* tile, DeepZoomFailure* failure) const;
  // Source pixels of `rect` (source level pixels) as RGB rows `stride` apart; on a damaged stored
  // tile reads the stored tiles under it one by one to name it (and, with skipDamaged, to draw
  // it white and go on).
  [[nodiscard]] bool ReadSource(uint32_t sourceLevel, const Rect& rect, uint8_t* out, size_t stride, bool skipDamaged,
                                DeepZoomTile* tile, DeepZoomFailure* failure) const;
  [[nodiscard]] bool Compute(uint32_t level, const Rect& rect, bool skipDamaged, DeepZoomScratch* scratch,
                             DeepZoomTile* tile, DeepZoomFailure* failure) const;

  PlaneReader plane_;
  DeepZoomGeometry geometry_;
  std::vector<StoredLevel> stored_;
  std::vector<LevelPlan> plans_;
  mutable std::mutex whiteMutex_;
  mutable std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>> whiteTiles_;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_DEEPZOOM_H
