// qrx verify: proves that a file is sound. Every stored tile of every level is decoded with the
// library's decoder; every derived tile's 4-byte comment must equal the CRC-32C of the bytes of
// the block it was made from (the block's tiles concatenated column by column, as the writer
// gathered them); and, unless --quick, every derived tile is recomputed from its block with the
// library's simplification and compared byte for byte. When a block's sources no longer match
// the checksum its derived tiles carry, the changed source tiles are found by comparing the
// level above, pixel by pixel, with its recomputation from the sources as they are now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "kernelsdk/qrx_internal.h"
#include "tools/qrx/block_recompute.h"
#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/progress.h"
#include "tools/qrx/report.h"
#include "tools/qrx/slide_layout.h"
#include "tools/qrx/tile_codec.h"
#include "tools/qrx/worker_pool.h"

namespace qrx_tool {

const char kVerifyUsage[] =
    "usage: qrx verify FILE [--quick] [--threads N] [--json] [--quiet]\n"
    "\n"
    "Proves that FILE is sound: every stored tile of every level decodes with the library's\n"
    "decoder; every derived (lower-level) tile carries the CRC-32C of the exact bytes of the block\n"
    "of tiles it was made from; and, unless --quick, every derived tile is recomputed from its\n"
    "block and must equal the stored one byte for byte. Every bad, missing or misplaced tile is\n"
    "reported with its level and position. A slide with focal planes has every plane's pyramid\n"
    "checked so, and its problems name the plane (by position). Exit status 0 only for a sound\n"
    "file, 1 when damage was found or the file cannot be read, 2 for bad arguments.\n"
    "\n"
    "  --quick      decode and compare checksums only (no recomputation); a damaged source block\n"
    "               is still recomputed to name the changed tiles\n"
    "  --threads N  worker threads (default: all cores)\n"
    "  --json       print the result as one JSON document (schema \"qrx-verify\" version 1)\n"
    "  -q, --quiet  no progress line\n"
    "  -h, --help\n";

namespace {

constexpr const char* kCommand = "verify";
// Full-resolution tile places handled at most: 67 million, a slide of two million pixels square in
// 256-pixel tiles, about 2 GB of bookkeeping.
constexpr uint64_t kMaxSlots = 1ull << 26;

struct Slot {
  uint32_t x = 0, y = 0, w = 0, h = 0;  // expected rectangle in its level
  int64_t stored = -1;                  // index in the level's stored tiles, -1 when missing
};

// One down-sampling block: its source tiles at `level` and the tiles it produced for the next
// `levels` levels, each list column by column as the writer produced them.
struct Block {
  uint32_t level = 0;
  uint32_t levels = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint32_t cols = 0, rows = 0;
  uint32_t tileW = 0, tileH = 0;  // size of the top-left source tile: the cut of every derived level
  std::vector<Slot> sources;
  std::vector<std::vector<Slot>> derived;  // [k - 1] for level + k
  std::vector<bool> derivedIsSource;       // per k: that level's tiles are another block's sources
};

struct Problem {
  uint32_t plane;  // the focal plane's position
  uint32_t level, x, y, w, h;
  bool block;          // the problem concerns a whole block, not one tile
  std::string status;  // "BAD", "MISSING" or "OVERLAP"
  std::string text;
  bool unlocated = false;  // a block whose changed tile could not be found
};

std::string Hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08" PRIX32, value);
  return text;
}

// The marker segments of a JPEG stream before its entropy-coded data, with what differs
// between tiles of one block in a sound file taken out: the frame size and comment payloads.
// Empty when the segments do not parse.
std::string NormalisedHeader(const std::vector<uint8_t>& jpeg) {
  std::string header;
  size_t i = 2;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return header;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t marker = jpeg[i + 1];
    const size_t length = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (length < 2 || i + 2 + length > jpeg.size()) return std::string();
    std::string segment(jpeg.begin() + static_cast<std::ptrdiff_t>(i),
                        jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
    if (marker == 0xC0 && segment.size() >= 9) {
      segment[5] = segment[6] = segment[7] = segment[8] = 0;  // height and width
    } else if (marker == 0xFE) {
      segment.resize(4);
    }
    header += segment;
    if (marker == 0xDA) return header;
    i += 2 + length;
  }
  return std::string();
}

class Verifier {
 public:
  // `source` (the open reader's, a file or a URL) gives the raw bytes; it outlives the verifier.
  Verifier(const std::string& path, QrxByteSource* source, SlideLayout layout, bool quick, uint32_t threads)
      : path_(path),
        source_(source),
        layout_(std::move(layout)),
        quick_(quick),
        pool_(threads),
        workers_(pool_.Size()) {}
  [[nodiscard]] bool Run(bool showProgress, std::string* error);
  // Recomputes blocks with the coding the writer's caller stated (and the writer built every lower
  // level with), not with the estimate from each block's first tile, which a block that begins
  // with a filler tile would get wrong.
  void SetStatedCoding(uint32_t quality, uint32_t sampling) {
    for (Worker& w : workers_) w.recomputer.SetCoding(quality, sampling);
  }
  const std::vector<Problem>& Problems() const { return problems_; }
  uint64_t TileCount() const { return tileCount_; }
  size_t BlockCount() const { return blocks_.size(); }

 private:
  struct Worker {
    TileCodec codec;
    BlockRecomputer recomputer;
    RgbPicture a, b;
  };

  void Report(uint32_t level, const Slot& slot, const char* status, const std::string& text, bool block = false);
  void ReportTile(uint32_t level, const TileRecord& tile, const std::string& text);
  [[nodiscard]] bool BuildGeometry(std::string* error);
  void CheckStructure();
  void BuildBlocks();
  // True when the tile's bytes lie inside the pixel data and inside the file.
  bool BytesInFile(const TileRecord& t) const {
    if (t.length == 0 || t.offset > layout_.pixelDataLength || t.length > layout_.pixelDataLength - t.offset) {
      return false;
    }
    const uint64_t end = t.offset + t.length;  // no wrap: at most the pixel-data length
    return end <= fileSize_ && layout_.pixelDataOffset <= fileSize_ - end;
  }
  // The expected slots of a grid's cells, column by column or row by row, each with its stored tile.
  std::vector<Slot> SlotsOf(uint32_t level, const pyramid::Grid& grid, bool columnMajor) const;
  bool ReadTile(uint32_t level, const Slot& slot, std::vector<uint8_t>* bytes);
  bool DecodeTile(Worker& w, uint32_t level, const Slot& slot, const std::vector<uint8_t>& bytes, RgbPicture* out);
  // The bytes of one block as the file holds them.
  struct BlockBytes {
    std::vector<std::vector<uint8_t>> sources;               // per source, empty when missing or unreadable
    std::vector<uint8_t> block;                              // the readable sources, column by column
    std::vector<uint32_t> lengths;                           // their lengths, in the same order
    bool complete = true;                                    // every source was read
    std::vector<std::vector<std::vector<uint8_t>>> derived;  // [k - 1][i]: tile i of level + k
  };
  // Stored against recomputed pixels of the first two levels down, charged to the sources.
  struct SourceDifferences {
    std::vector<std::vector<double>> mean;         // [k][source]: mean difference per pixel at level + k + 1
    std::vector<double> worst;                     // [k]: the largest mean of that level
    std::vector<std::vector<uint16_t>> firstDiff;  // per derived tile of level + 1, per pixel; empty if skipped
    uint32_t decisive = 0;                         // the level (0 or 1) whose differences name the sources
  };
  static Slot BlockSlot(const Block& b) {
    Slot slot;
    slot.x = b.x, slot.y = b.y, slot.w = b.w, slot.h = b.h;
    return slot;
  }

  void VerifyBlock(const Block& b, Worker& w);
  BlockBytes ReadBlock(const Block& b);
  bool DecodeBlock(const Block& b, Worker& w, const BlockBytes& bytes);
  bool CheckChecksums(const Block& b, Worker& w, const BlockBytes& bytes, bool recomputed);
  void CompareWithRecomputation(const Block& b, Worker& w, const BlockBytes& bytes);
  void LocateChangedSources(const Block& b, Worker& w, const BlockBytes& bytes, bool recomputed, const std::string& why,
                            bool singleDerived);
  bool RecomputeAsItIsNow(const Block& b, Worker& w, const BlockBytes& bytes, bool recomputed, const std::string& why);
  SourceDifferences MeasureDifferences(const Block& b, Worker& w, const BlockBytes& bytes);
  void NameChangedTables(const Block& b, const BlockBytes& bytes, const std::string& why, bool singleDerived);
  std::vector<bool> NameChangedSources(const Block& b, const SourceDifferences& differences, const std::string& why);
  void NameDamagedDerivedTiles(const Block& b, const SourceDifferences& differences, const std::vector<bool>& changed);
  void VerifyLooseTiles(size_t first, size_t count, Worker& w);

  std::string path_;
  QrxByteSource* source_;
  SlideLayout layout_;
  bool quick_;
  WorkerPool pool_;
  std::vector<Worker> workers_;
  uint64_t fileSize_ = 0;
  pyramid::PyramidGeometry geometry_;
  std::vector<std::unordered_map<uint64_t, uint32_t>> index_;  // per level: (x, y) -> stored tile
  std::vector<std::vector<Slot>> expected_;                    // per level: every slot of every region
  std::vector<std::vector<uint8_t>> covered_;                  // per level, per stored tile
  std::vector<Block> blocks_;
  std::vector<std::pair<uint32_t, uint32_t>> loose_;  // (level, stored index) outside every block
  uint64_t tileCount_ = 0;
  std::unique_ptr<Progress> progress_;
  mutable std::mutex mutex_;
  std::vector<Problem> problems_;
};

void Verifier::Report(uint32_t level, const Slot& slot, const char* status, const std::string& text, bool block) {
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(Problem{layout_.planePosition, level, slot.x, slot.y, slot.w, slot.h, block, status, text});
}

void Verifier::ReportTile(uint32_t level, const TileRecord& tile, const std::string& text) {
  Slot slot;
  slot.x = tile.x, slot.y = tile.y, slot.w = tile.w, slot.h = tile.h;
  Report(level, slot, "BAD", text);
}

// ---- geometry: the ratio, the band width and every level's expected tile grid ----

bool Verifier::BuildGeometry(std::string* error) {
  const float ratio = layout_.downsamplingRatio;
  if (!pyramid::WholeRatio(ratio) || layout_.tileWidth == 0 || layout_.tileHeight == 0) {
    *error = "the file's down-sampling ratio " + FloatText(ratio) + " or tile size " +
             std::to_string(layout_.tileWidth) + " x " + std::to_string(layout_.tileHeight) +
             " is not one a writer uses";
    return false;
  }
  // The block is ratio^k tiles on each side; k levels are made from it at once.
  const std::optional<pyramid::PyramidGeometry> geometry =
      pyramid::PyramidGeometry::FromStored(layout_.tileWidth, layout_.tileHeight, ratio, layout_.downsamplingWidth,
                                           layout_.downsamplingHeight, static_cast<uint32_t>(layout_.levels.size()));
  if (!geometry) {
    *error = "the down-sampling block " + std::to_string(layout_.downsamplingWidth) + " x " +
             std::to_string(layout_.downsamplingHeight) + " is not a power of the ratio times the tile size";
    return false;
  }
  geometry_ = *geometry;
  // The grids are as large as the reader's tile index of the same regions; a file whose grids
  // would not fit in memory is refused rather than allowed to exhaust it.
  uint64_t slots = 0;
  for (const RoiInfo& r : layout_.regions) {
    const std::optional<pyramid::Grid> grid = geometry_.TileGrid(Rect(r.startX, r.startY, r.width, r.height));
    if (!grid) {
      *error = "a region of interest passes the largest pixel coordinate";
      return false;
    }
    slots += grid->CellCount();
  }
  if (slots > kMaxSlots) {
    *error = "the regions of interest hold " + std::to_string(slots) + " full-resolution tile places, more than " +
             std::to_string(kMaxSlots) + " this check handles";
    return false;
  }
  expected_.resize(layout_.levels.size());
  for (uint32_t level = 0; level < layout_.levels.size(); ++level) {
    for (const RoiInfo& r : layout_.regions) {
      const Rect onLevel = geometry_.Down(Rect(r.startX, r.startY, r.width, r.height), level);
      const std::vector<Slot> slots = SlotsOf(level, *geometry_.TileGrid(onLevel), false);
      expected_[level].insert(expected_[level].end(), slots.begin(), slots.end());
    }
  }
  return true;
}

std::vector<Slot> Verifier::SlotsOf(uint32_t level, const pyramid::Grid& grid, bool columnMajor) const {
  std::vector<Slot> slots;
  slots.reserve(static_cast<size_t>(grid.CellCount()));
  const uint32_t outer = columnMajor ? grid.Cols() : grid.Rows();
  const uint32_t inner = columnMajor ? grid.Rows() : grid.Cols();
  for (uint32_t i = 0; i < outer; ++i) {
    for (uint32_t j = 0; j < inner; ++j) {
      const Rect cell = columnMajor ? grid.Cell(i, j) : grid.Cell(j, i);
      Slot slot;
      slot.x = cell.x, slot.y = cell.y, slot.w = cell.w, slot.h = cell.h;
      if (level < index_.size()) {
        const auto it = index_[level].find(static_cast<uint64_t>(slot.x) << 32 | slot.y);
        if (it != index_[level].end()) slot.stored = it->second;
      }
      slots.push_back(slot);
    }
  }
  return slots;
}

// ---- structure: placement, duplicates, sizes, byte ranges, missing tiles ----

void Verifier::CheckStructure() {
  const size_t levelCount = layout_.levels.size();
  index_.resize(levelCount);
  covered_.resize(levelCount);
  struct Range {
    uint64_t begin, end;
    uint32_t level, tile;
  };
  std::vector<Range> ranges;
  for (size_t level = 0; level < levelCount; ++level) {
    const std::vector<TileRecord>& tiles = layout_.levels[level].tiles;
    covered_[level].assign(tiles.size(), 0);
    tileCount_ += tiles.size();
    for (uint32_t i = 0; i < tiles.size(); ++i) {
      const TileRecord& t = tiles[i];
      const uint64_t key = static_cast<uint64_t>(t.x) << 32 | t.y;
      if (!index_[level].emplace(key, i).second) {
        ReportTile(static_cast<uint32_t>(level), t, "is stored twice (a second tile record for the same position)");
        covered_[level][i] = 1;  // not verified as a tile of its own
        continue;
      }
      if (!BytesInFile(t)) {
        ReportTile(static_cast<uint32_t>(level), t,
                   "its bytes (offset " + std::to_string(t.offset) + ", " + std::to_string(t.length) +
                       " bytes) lie outside the pixel data");
      } else {
        ranges.push_back(Range{t.offset, t.offset + t.length, static_cast<uint32_t>(level), i});
      }
    }
    for (Slot& slot : expected_[level]) {
      const auto it = index_[level].find(static_cast<uint64_t>(slot.x) << 32 | slot.y);
      if (it == index_[level].end()) {
        Report(static_cast<uint32_t>(level), slot, "MISSING", "no tile is stored for this position");
        continue;
      }
      slot.stored = it->second;
      const TileRecord& t = tiles[it->second];
      if (t.w != slot.w || t.h != slot.h) {
        ReportTile(static_cast<uint32_t>(level), t,
                   "is recorded as " + std::to_string(t.w) + " x " + std::to_string(t.h) + ", its place holds " +
                       std::to_string(slot.w) + " x " + std::to_string(slot.h));
      }
    }
  }
  // Stored tiles that no region's grid holds.
  for (size_t level = 0; level < levelCount; ++level) {
    std::vector<uint8_t> placed(layout_.levels[level].tiles.size(), 0);
    for (const Slot& slot : expected_[level]) {
      if (slot.stored >= 0) placed[slot.stored] = 1;
    }
    for (size_t i = 0; i < placed.size(); ++i) {
      const TileRecord& t = layout_.levels[level].tiles[i];
      const auto it = index_[level].find(static_cast<uint64_t>(t.x) << 32 | t.y);
      if (placed[i] == 0 && it != index_[level].end() && it->second == i) {
        ReportTile(static_cast<uint32_t>(level), t, "lies outside the tile grid of every region of interest");
      }
    }
  }
  // A writer appends every tile's bytes once: two tiles never share a byte.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    const Range& previous = ranges[i - 1];
    const Range& current = ranges[i];
    if (current.begin < previous.end) {
      const TileRecord& a = layout_.levels[previous.level].tiles[previous.tile];
      const TileRecord& b = layout_.levels[current.level].tiles[current.tile];
      Slot slot;
      slot.x = b.x, slot.y = b.y, slot.w = b.w, slot.h = b.h;
      Report(current.level, slot, "OVERLAP",
             "its bytes (offset " + std::to_string(b.offset) + ") overlap those of the level " +
                 std::to_string(previous.level) + " tile at (" + std::to_string(a.x) + ", " + std::to_string(a.y) +
                 ") (offset " + std::to_string(a.offset) + ", " + std::to_string(a.length) + " bytes)");
    }
  }
}

// ---- blocks: band by band, region by region, as the writer cut them ----

void Verifier::BuildBlocks() {
  for (const uint32_t s : pyramid::BandStarts(geometry_.block.times, geometry_.levelCount)) {
    const pyramid::Band band = geometry_.BandAt(s);
    for (const RoiInfo& r : layout_.regions) {
      const pyramid::Grid blocks = *geometry_.BlockGrid(geometry_.Down(Rect(r.startX, r.startY, r.width, r.height), s));
      for (uint32_t row = 0; row < blocks.Rows(); ++row) {
        for (uint32_t col = 0; col < blocks.Cols(); ++col) {
          const Rect area = blocks.Cell(col, row);
          const pyramid::Grid sources = *geometry_.TileGrid(area);
          Block b;
          b.level = s, b.levels = band.levels;
          b.x = area.x, b.y = area.y, b.w = area.w, b.h = area.h;
          b.cols = sources.Cols(), b.rows = sources.Rows();
          b.tileW = std::min(geometry_.tileWidth, b.w), b.tileH = std::min(geometry_.tileHeight, b.h);
          b.sources = SlotsOf(s, sources, true);
          // Each level down: the block shrinks by the ratio (every value rounded up) and is cut
          // into tiles, column by column.
          for (uint32_t k = 1; k <= band.levels; ++k) {
            b.derived.push_back(SlotsOf(s + k, *geometry_.TileGrid(geometry_.Down(area, k)), true));
            b.derivedIsSource.push_back(k == band.levels && !band.last);
          }
          for (const Slot& slot : b.sources) {
            if (slot.stored >= 0) covered_[s][slot.stored] = 1;
          }
          for (uint32_t k = 1; k <= band.levels; ++k) {
            for (const Slot& slot : b.derived[k - 1]) {
              if (slot.stored >= 0) covered_[s + k][slot.stored] = 1;
            }
          }
          blocks_.push_back(std::move(b));
        }
      }
    }
  }
  for (uint32_t level = 0; level < covered_.size(); ++level) {
    for (uint32_t i = 0; i < covered_[level].size(); ++i) {
      if (covered_[level][i] == 0) loose_.emplace_back(level, i);
    }
  }
  // Large blocks first, so the last worker does not finish long after the others.
  std::stable_sort(blocks_.begin(), blocks_.end(),
                   [](const Block& a, const Block& b) { return a.sources.size() > b.sources.size(); });
}

// ---- reading and decoding single tiles ----

bool Verifier::ReadTile(uint32_t level, const Slot& slot, std::vector<uint8_t>* bytes) {
  const TileRecord& t = layout_.levels[level].tiles[slot.stored];
  if (!BytesInFile(t)) {
    return false;  // reported by the structure check
  }
  bytes->resize(t.length);
  const size_t got = source_->ReadAt(layout_.pixelDataOffset + t.offset, bytes->data(), t.length);
  if (got != t.length) {
    Report(level, slot, "BAD",
           "its bytes cannot be read (" + std::to_string(got) + " of " + std::to_string(t.length) + " bytes)");
    return false;
  }
  return true;
}

bool Verifier::DecodeTile(Worker& w, uint32_t level, const Slot& slot, const std::vector<uint8_t>& bytes,
                          RgbPicture* out) {
  const uint32_t ret = w.codec.Decode(bytes.data(), static_cast<uint32_t>(bytes.size()), out);
  if (ret != 0) {
    Report(level, slot, "BAD",
           ret == kCodecRefused ? "does not decode to a three-component picture"
                                : "does not decode: error " + DescribeCode(ret));
    return false;
  }
  if (out->width != slot.w || out->height != slot.h) {
    Report(level, slot, "BAD",
           "decodes to " + std::to_string(out->width) + " x " + std::to_string(out->height) +
               " pixels, its place holds " + std::to_string(slot.w) + " x " + std::to_string(slot.h));
    return false;
  }
  return true;
}

void Verifier::VerifyLooseTiles(size_t first, size_t count, Worker& w) {
  std::vector<uint8_t> bytes;
  for (size_t i = first; i < first + count && i < loose_.size(); ++i) {
    const uint32_t level = loose_[i].first;
    const TileRecord& t = layout_.levels[level].tiles[loose_[i].second];
    Slot slot;
    slot.x = t.x, slot.y = t.y, slot.w = t.w, slot.h = t.h, slot.stored = loose_[i].second;
    if (ReadTile(level, slot, &bytes)) DecodeTile(w, level, slot, bytes, &w.a);
    if (progress_) progress_->Add(1);
  }
}

// ---- one block: decode, checksums, recomputation ----

void Verifier::VerifyBlock(const Block& b, Worker& w) {
  const BlockBytes bytes = ReadBlock(b);
  const bool recomputed = DecodeBlock(b, w, bytes);
  const bool sourcesChanged = bytes.complete && CheckChecksums(b, w, bytes, recomputed);
  // Byte for byte, only meaningful while the sources are the ones the derived tiles were made from.
  if (recomputed && !sourcesChanged) CompareWithRecomputation(b, w, bytes);
  if (progress_) {
    size_t count = b.sources.size();
    for (uint32_t k = 0; k < b.levels; ++k) count += b.derivedIsSource[k] ? 0 : b.derived[k].size();
    progress_->Add(count);
  }
}

// Sources, concatenated in the writer's order, and the derived tiles.
Verifier::BlockBytes Verifier::ReadBlock(const Block& b) {
  BlockBytes bytes;
  bytes.sources.resize(b.sources.size());
  for (size_t i = 0; i < b.sources.size(); ++i) {
    const Slot& slot = b.sources[i];
    if (slot.stored < 0 || !ReadTile(b.level, slot, &bytes.sources[i])) {
      bytes.complete = false;  // missing or unreadable: reported already
      continue;
    }
    bytes.block.insert(bytes.block.end(), bytes.sources[i].begin(), bytes.sources[i].end());
    bytes.lengths.push_back(static_cast<uint32_t>(bytes.sources[i].size()));
  }
  bytes.derived.resize(b.levels);
  for (uint32_t k = 0; k < b.levels; ++k) {
    bytes.derived[k].resize(b.derived[k].size());
    for (size_t i = 0; i < b.derived[k].size(); ++i) {
      const Slot& slot = b.derived[k][i];
      if (slot.stored >= 0) ReadTile(b.level + k + 1, slot, &bytes.derived[k][i]);
    }
  }
  return bytes;
}

// Decoding: the recomputation decodes every source; --quick (or a block that cannot be
// recomputed) decodes them one by one. True when the recomputation ran.
bool Verifier::DecodeBlock(const Block& b, Worker& w, const BlockBytes& bytes) {
  bool recomputed = false;
  if (!quick_ && bytes.complete) {
    const uint32_t ret =
        w.recomputer.Run(bytes.block.data(), bytes.lengths, b.cols, b.rows, b.w, b.h, geometry_.ratio, b.levels);
    recomputed = ret == 0;
    if (!recomputed) {
      bool anyFailed = false;
      for (size_t i = 0; i < b.sources.size(); ++i) {
        anyFailed = !DecodeTile(w, b.level, b.sources[i], bytes.sources[i], &w.a) || anyFailed;
      }
      if (!anyFailed) {
        Report(b.level, BlockSlot(b), "BAD",
               "its tiles decode but cannot be recomputed into the levels below: error " +
                   (ret == 0xFFFFFFFFu ? std::string("block too large") : DescribeCode(ret)),
               true);
      }
    }
  } else {
    for (size_t i = 0; i < b.sources.size(); ++i) {
      if (!bytes.sources[i].empty()) DecodeTile(w, b.level, b.sources[i], bytes.sources[i], &w.a);
    }
  }
  for (uint32_t k = 0; k < b.levels; ++k) {
    if (b.derivedIsSource[k]) continue;  // decoded as the sources of the next band's block
    for (size_t i = 0; i < b.derived[k].size(); ++i) {
      if (!bytes.derived[k][i].empty()) DecodeTile(w, b.level + k + 1, b.derived[k][i], bytes.derived[k][i], &w.a);
    }
  }
  return recomputed;
}

// Checksums: every derived tile carries the CRC-32C of the block's bytes in a comment. The
// comment most tiles carry is taken as the checksum the block had when the pyramid was made;
// when it is not the block's checksum now, a source changed and is looked for. True then.
bool Verifier::CheckChecksums(const Block& b, Worker& w, const BlockBytes& bytes, bool recomputed) {
  const uint32_t crc = QrxCrc32(bytes.block.data(), bytes.block.size());
  std::map<uint32_t, uint32_t> votes;
  std::vector<std::vector<int64_t>> comments(b.levels);  // -1: no 4-byte comment, -2: unreadable
  size_t total = 0;
  for (uint32_t k = 0; k < b.levels; ++k) {
    for (size_t i = 0; i < b.derived[k].size(); ++i) {
      int64_t comment = -2;
      if (!bytes.derived[k][i].empty()) {
        const std::vector<uint8_t>& tile = bytes.derived[k][i];
        std::vector<uint8_t> text;
        const uint32_t ret = w.recomputer.ReadComment(tile.data(), static_cast<uint32_t>(tile.size()), &text);
        if (ret != 0) {
          comment = -2;  // the header does not parse: named by the decode step
        } else if (text.size() != 4) {
          comment = -1;
        } else {
          comment = static_cast<uint32_t>(text[0]) | static_cast<uint32_t>(text[1]) << 8 |
                    static_cast<uint32_t>(text[2]) << 16 | static_cast<uint32_t>(text[3]) << 24;
          ++votes[static_cast<uint32_t>(comment)];
        }
        total += ret == 0 ? 1 : 0;
      }
      comments[k].push_back(comment);
    }
  }
  uint32_t consensus = crc;
  uint32_t consensusVotes = votes.count(crc) != 0 ? votes[crc] : 0;
  for (const auto& vote : votes) {
    if (vote.second > consensusVotes) consensus = vote.first, consensusVotes = vote.second;
  }
  const bool sourcesChanged = consensus != crc;
  for (uint32_t k = 0; k < b.levels; ++k) {
    for (size_t i = 0; i < b.derived[k].size(); ++i) {
      const int64_t comment = comments[k][i];
      if (comment == -1) {
        Report(b.level + k + 1, b.derived[k][i], "BAD", "carries no 4-byte checksum comment");
      } else if (comment >= 0 && static_cast<uint32_t>(comment) != consensus) {
        Report(b.level + k + 1, b.derived[k][i], "BAD",
               "its checksum comment " + Hex32(static_cast<uint32_t>(comment)) +
                   (sourcesChanged ? " differs from the other tiles of its block (" + Hex32(consensus) + ")"
                                   : " does not match its source block (" + Hex32(crc) + ")"));
      }
    }
  }
  if (sourcesChanged) {
    LocateChangedSources(
        b, w, bytes, recomputed,
        "the block's tiles give the checksum " + Hex32(crc) + ", the tiles made from it carry " + Hex32(consensus),
        total == 1);
  }
  return sourcesChanged;
}

// Recomputation: every derived tile must equal the one recomputed from its block.
void Verifier::CompareWithRecomputation(const Block& b, Worker& w, const BlockBytes& bytes) {
  const std::vector<RecomputedTile>& tiles = w.recomputer.Tiles();
  size_t next = 0;
  for (uint32_t k = 0; k < b.levels; ++k) {
    const uint32_t made = k < w.recomputer.TilesPerLevel().size() ? w.recomputer.TilesPerLevel()[k] : 0;
    if (made != b.derived[k].size()) {
      Report(b.level, BlockSlot(b), "BAD",
             "recomputing it gives " + std::to_string(made) + " tiles for level " + std::to_string(b.level + k + 1) +
                 ", the file's grid holds " + std::to_string(b.derived[k].size()),
             true);
      return;
    }
    for (size_t i = 0; i < b.derived[k].size(); ++i, ++next) {
      const std::vector<uint8_t>& stored = bytes.derived[k][i];
      if (b.derived[k][i].stored < 0 || stored.empty()) continue;  // missing: reported
      const RecomputedTile& t = tiles[next];
      if (t.width != b.derived[k][i].w || t.height != b.derived[k][i].h || t.length != stored.size() ||
          memcmp(w.recomputer.Bytes() + t.offset, stored.data(), stored.size()) != 0) {
        Report(b.level + k + 1, b.derived[k][i], "BAD",
               "differs from the tile recomputed from its source block at level " + std::to_string(b.level) + " (" +
                   std::to_string(b.x) + ", " + std::to_string(b.y) + ")");
      }
    }
  }
}

// ---- one block whose sources changed: which tile changed ----

// A block whose bytes no longer give the checksum its derived tiles carry: one of its source
// tiles changed after the pyramid was made. Tiles that no longer decode are named by the decode
// step. Otherwise every derived level is recomputed from the sources as they are now and compared
// with the stored one pixel by pixel: the codec works block by block, so pixels whose sources are
// unchanged come out identical, and each difference is charged to the source tile under it. A
// changed source shows on every level below it; a damaged derived tile only on its own level, so
// the second level down tells the two apart where the block has one.
void Verifier::LocateChangedSources(const Block& b, Worker& w, const BlockBytes& bytes, bool recomputed,
                                    const std::string& why, bool singleDerived) {
  for (size_t i = 0; i < b.sources.size(); ++i) {
    const std::vector<uint8_t>& source = bytes.sources[i];
    if (!source.empty() && w.codec.Decode(source.data(), static_cast<uint32_t>(source.size()), &w.a) != 0) {
      return;  // named as not decoding
    }
  }
  if (!RecomputeAsItIsNow(b, w, bytes, recomputed, why)) return;
  const SourceDifferences differences = MeasureDifferences(b, w, bytes);
  if (differences.worst[0] <= 0.0) {
    NameChangedTables(b, bytes, why, singleDerived);
    return;
  }
  const std::vector<bool> changed = NameChangedSources(b, differences, why);
  if (differences.decisive == 1) NameDamagedDerivedTiles(b, differences, changed);
}

// The block recomputed from its sources as they are now, over the first two levels down (enough
// to tell a changed source from a damaged derived tile). False, with the block reported, when that
// cannot be done.
bool Verifier::RecomputeAsItIsNow(const Block& b, Worker& w, const BlockBytes& bytes, bool recomputed,
                                  const std::string& why) {
  if (!recomputed) {
    const uint32_t ret =
        w.recomputer.Run(bytes.block.data(), bytes.lengths, b.cols, b.rows, b.w, b.h, geometry_.ratio, b.levels);
    if (ret != 0) {
      Report(b.level, BlockSlot(b), "BAD", why + "; the changed tile cannot be located: error " + DescribeCode(ret),
             true);
      return false;
    }
  }
  const std::vector<uint32_t>& perLevel = w.recomputer.TilesPerLevel();
  for (uint32_t k = 0; k < std::min<uint32_t>(b.levels, 2); ++k) {
    if (k >= perLevel.size() || perLevel[k] != b.derived[k].size()) {
      Report(b.level, BlockSlot(b), "BAD", why + "; the changed tile cannot be located", true);
      return false;
    }
  }
  return true;
}

// The stored derived tiles of the first two levels down against their recomputation, pixel by
// pixel, each difference charged to the source tile under the pixel.
Verifier::SourceDifferences Verifier::MeasureDifferences(const Block& b, Worker& w, const BlockBytes& bytes) {
  SourceDifferences result;
  const uint32_t levels = std::min<uint32_t>(b.levels, 2);
  const size_t n = b.sources.size();
  // difference[k][t]: summed absolute difference at level + k + 1 over source t's footprint.
  std::vector<std::vector<double>> difference(levels, std::vector<double>(n, 0.0));
  std::vector<std::vector<double>> area(levels, std::vector<double>(n, 0.0));
  result.firstDiff.resize(b.derived[0].size());
  const std::vector<RecomputedTile>& made = w.recomputer.Tiles();
  size_t next = 0;
  const Rect blockRect(b.x, b.y, b.w, b.h);
  for (uint32_t k = 0; k < levels; ++k) {
    // The block's corner on level + k + 1, and how many source pixels one of its pixels spans.
    const Rect down = geometry_.Down(blockRect, k + 1);
    const uint32_t x0 = down.x, y0 = down.y;
    const uint32_t step = static_cast<uint32_t>(*geometry_.Scale(k + 1));
    const uint32_t centre = step / 2 - 1;  // a pixel of the source cell this level's pixel averages
    for (size_t i = 0; i < b.derived[k].size(); ++i, ++next) {
      const Slot& slot = b.derived[k][i];
      const std::vector<uint8_t>& stored = bytes.derived[k][i];
      if (stored.empty()) continue;
      if (w.codec.Decode(stored.data(), static_cast<uint32_t>(stored.size()), &w.a) != 0 ||
          w.codec.Decode(w.recomputer.Bytes() + made[next].offset, made[next].length, &w.b) != 0 ||
          w.a.width != slot.w || w.a.height != slot.h || w.b.width != slot.w || w.b.height != slot.h) {
        continue;
      }
      if (k == 0) result.firstDiff[i].assign(static_cast<size_t>(slot.w) * slot.h, 0);
      for (uint32_t v = 0; v < slot.h; ++v) {
        const uint32_t row = std::min(b.rows - 1, ((slot.y - y0 + v) * step + centre) / b.tileH);
        const uint8_t* pa = w.a.pixels.data() + static_cast<size_t>(v) * slot.w * 3;
        const uint8_t* pb = w.b.pixels.data() + static_cast<size_t>(v) * slot.w * 3;
        for (uint32_t u = 0; u < slot.w; ++u, pa += 3, pb += 3) {
          const uint32_t col = std::min(b.cols - 1, ((slot.x - x0 + u) * step + centre) / b.tileW);
          const size_t source = static_cast<size_t>(col) * b.rows + row;
          const double d = std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]);
          difference[k][source] += d;
          area[k][source] += 1.0;
          if (k == 0) result.firstDiff[i][static_cast<size_t>(v) * slot.w + u] = static_cast<uint16_t>(d);
        }
      }
    }
  }
  result.mean.assign(levels, std::vector<double>(n, 0.0));
  result.worst.assign(levels, 0.0);
  for (uint32_t k = 0; k < levels; ++k) {
    for (size_t t = 0; t < n; ++t) {
      result.mean[k][t] = area[k][t] > 0.0 ? difference[k][t] / area[k][t] : 0.0;
      result.worst[k] = std::max(result.worst[k], result.mean[k][t]);
    }
  }
  // The second level down decides where it shows a difference: derived damage of the first
  // level cannot reach it.
  result.decisive = levels == 2 && result.worst[1] > 0.0 ? 1 : 0;
  return result;
}

// No picture changed: the change is in bytes that do not reach the pixels (a table entry no
// coefficient uses, say). Tiles of one block share their tables, so a tile whose tables differ
// from all the others' is the changed one.
void Verifier::NameChangedTables(const Block& b, const BlockBytes& bytes, const std::string& why, bool singleDerived) {
  std::map<std::string, std::vector<size_t>> byHeader;
  for (size_t t = 0; t < b.sources.size(); ++t) byHeader[NormalisedHeader(bytes.sources[t])].push_back(t);
  size_t majority = 0;
  for (const auto& group : byHeader) majority = std::max(majority, group.second.size());
  bool named = false;
  if (byHeader.size() > 1 && majority >= 2) {
    for (const auto& group : byHeader) {
      if (group.second.size() == majority) continue;
      for (const size_t t : group.second) {
        Report(b.level, b.sources[t], "BAD",
               "changed after the pyramid was made: " + why +
                   "; its tables differ from those of the other tiles "
                   "of its block");
        named = true;
      }
    }
  }
  if (named) return;
  if (singleDerived) {
    Report(b.level + 1, b.derived[0][0], "BAD", "its checksum comment does not match its source block (" + why + ")");
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(Problem{layout_.planePosition, b.level, b.x, b.y, b.w, b.h, true, "BAD",
                                why + ", but no source tile shows a changed picture or changed tables", true});
  }
}

// The changed sources: those carrying the bulk of the difference on the decisive level. Returns
// which source tiles were named.
std::vector<bool> Verifier::NameChangedSources(const Block& b, const SourceDifferences& differences,
                                               const std::string& why) {
  const uint32_t decisive = differences.decisive;
  std::vector<bool> changed(b.sources.size(), false);
  for (size_t t = 0; t < b.sources.size(); ++t) {
    changed[t] = differences.mean[decisive][t] >= differences.worst[decisive] * 0.25 && differences.mean[0][t] > 0.0;
    if (!changed[t]) continue;
    char detail[128];
    snprintf(detail, sizeof(detail), "mean difference %.2f per pixel at level %u", differences.mean[decisive][t],
             b.level + decisive + 1);
    Report(b.level, b.sources[t], "BAD",
           "changed after the pyramid was made: " + why + "; its picture no longer matches the levels below (" +
               detail + ")");
  }
  return changed;
}

// A first-level tile whose pixels differ where the sources under them, and around them by the
// reach of the chroma filters (2 pixels), are unchanged is damaged itself: there the
// recomputation must give the very same pixels.
void Verifier::NameDamagedDerivedTiles(const Block& b, const SourceDifferences& differences,
                                       const std::vector<bool>& changed) {
  const Rect down = geometry_.Down(Rect(b.x, b.y, b.w, b.h), 1);
  const uint32_t x1 = down.x, y1 = down.y;
  const auto changedAt = [&](int64_t u, int64_t v) {  // level-1 pixel relative to the block
    if (u < 0 || v < 0) return false;
    const uint32_t col = std::min<uint32_t>(b.cols - 1, static_cast<uint32_t>(u) * geometry_.ratio / b.tileW);
    const uint32_t row = std::min<uint32_t>(b.rows - 1, static_cast<uint32_t>(v) * geometry_.ratio / b.tileH);
    return static_cast<bool>(changed[static_cast<size_t>(col) * b.rows + row]);
  };
  for (size_t i = 0; i < b.derived[0].size(); ++i) {
    const Slot& slot = b.derived[0][i];
    const std::vector<uint16_t>& diff = differences.firstDiff[i];
    if (diff.empty()) continue;
    uint32_t unexplained = 0;
    for (uint32_t v = 0; v < slot.h; ++v) {
      for (uint32_t u = 0; u < slot.w; ++u) {
        if (diff[static_cast<size_t>(v) * slot.w + u] == 0) continue;
        const int64_t ru = static_cast<int64_t>(slot.x - x1 + u), rv = static_cast<int64_t>(slot.y - y1 + v);
        bool nearChange = false;
        for (int64_t d = -2; d <= 2 && !nearChange; ++d) {
          nearChange = changedAt(ru + d, rv) || changedAt(ru, rv + d);
        }
        unexplained += nearChange ? 0 : 1;
      }
    }
    if (unexplained >= 4) {
      Report(b.level + 1, b.derived[0][i], "BAD",
             "differs from the tile recomputed from its source block where that block's tiles are unchanged");
    }
  }
}

bool Verifier::Run(bool showProgress, std::string* error) {
  if (source_ == nullptr) {
    *error = "cannot read " + path_;
    return false;
  }
  fileSize_ = source_->Size();
  if (!BuildGeometry(error)) return false;
  CheckStructure();
  BuildBlocks();
  if (showProgress) progress_ = std::make_unique<Progress>("verifying tiles", tileCount_, true);
  constexpr size_t kLooseChunk = 64;
  const size_t looseJobs = QrxCeilDiv(loose_.size(), kLooseChunk);
  pool_.ParallelFor(blocks_.size() + looseJobs, [&](size_t job, uint32_t worker) {
    if (job < blocks_.size()) {
      VerifyBlock(blocks_[job], workers_[worker]);
    } else {
      VerifyLooseTiles((job - blocks_.size()) * kLooseChunk, kLooseChunk, workers_[worker]);
    }
  });
  if (progress_) progress_->Finish();
  // A block whose changed tile was not found needs no line of its own when a tile inside it was
  // named by another check (its own block's recomputation, say).
  std::vector<Problem> kept;
  for (const Problem& p : problems_) {
    bool explained = false;
    for (const Problem& q : problems_) {
      explained = explained || (p.unlocated && !q.block && q.level == p.level && q.x >= p.x && q.x < p.x + p.w &&
                                q.y >= p.y && q.y < p.y + p.h);
    }
    if (!explained) kept.push_back(p);
  }
  problems_.swap(kept);
  std::sort(problems_.begin(), problems_.end(), [](const Problem& a, const Problem& b) {
    return std::tie(a.level, a.y, a.x, a.block, a.status, a.text) <
           std::tie(b.level, b.y, b.x, b.block, b.status, b.text);
  });
  return true;
}

// What the planes' checks found together.
struct Outcome {
  std::string path;
  bool quick = false;
  size_t planes = 1;
  size_t levels = 0;
  uint64_t tiles = 0;
  size_t blocks = 0;
  std::vector<Problem> problems;  // by plane, then as each plane's check sorted them
};

void PrintText(const Outcome& o, double seconds) {
  for (const Problem& p : o.problems) {
    const std::string plane = o.planes > 1 ? "plane " + std::to_string(p.plane) + " " : "";
    printf("%s %slevel %u %s at (%u, %u) %u x %u: %s\n", p.status.c_str(), plane.c_str(), p.level,
           p.block ? "block" : "tile", p.x, p.y, p.w, p.h, p.text.c_str());
  }
  const char* mode = o.quick ? "quick check" : "full check";
  const std::string planes = o.planes > 1 ? " of " + std::to_string(o.planes) + " focal planes" : "";
  printf("%s: %s (%s): %" PRIu64 " tiles on %zu levels%s, %zu blocks, %.2f s, %.0f tiles/s\n", o.path.c_str(),
         o.problems.empty() ? "sound" : "DAMAGED", mode, o.tiles, o.levels, planes.c_str(), o.blocks, seconds,
         seconds > 0 ? o.tiles / seconds : 0.0);
  if (o.problems.empty()) {
    printf("  every tile decodes, every derived tile carries its source block's checksum%s\n",
           o.quick ? "" : " and equals its recomputation byte for byte");
  } else {
    printf("  %zu problem%s found\n", o.problems.size(), o.problems.size() == 1 ? "" : "s");
  }
}

void PrintJson(const Outcome& o, double seconds) {
  JsonWriter j(stdout);
  j.BeginObject();
  j.Field("format", "qrx-verify");
  j.FieldUInt("version", 1);
  j.Field("file", o.path);
  j.Field("mode", o.quick ? "quick" : "full");
  j.FieldBool("sound", o.problems.empty());
  j.FieldUInt("tiles", o.tiles);
  j.FieldUInt("levels", o.levels);
  j.FieldUInt("blocks", o.blocks);
  j.FieldUInt("focal_planes", o.planes);
  j.FieldDouble("seconds", std::round(seconds * 1000.0) / 1000.0);
  j.BeginArray("problems");
  for (const Problem& p : o.problems) {
    j.BeginObject();
    j.Field("status", p.status);
    j.Field("what", p.block ? "block" : "tile");
    j.FieldUInt("plane", p.plane);
    j.FieldUInt("level", p.level);
    j.FieldUInt("x", p.x);
    j.FieldUInt("y", p.y);
    j.FieldUInt("width", p.w);
    j.FieldUInt("height", p.h);
    j.Field("problem", p.text);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  j.End();
}

// Tiles of two planes whose bytes overlap: each plane's check sees only its own tiles, and a
// writer appends every tile of every plane once.
void FindOverlapsAcrossPlanes(const std::vector<SlideLayout>& layouts, std::vector<Problem>* problems) {
  struct Range {
    uint64_t begin, end;
    size_t plane;
    uint32_t level, tile;
  };
  std::vector<Range> ranges;
  for (size_t p = 0; p < layouts.size(); ++p) {
    for (uint32_t level = 0; level < layouts[p].levels.size(); ++level) {
      const std::vector<TileRecord>& tiles = layouts[p].levels[level].tiles;
      for (uint32_t i = 0; i < tiles.size(); ++i) {
        if (tiles[i].length != 0) ranges.push_back({tiles[i].offset, tiles[i].offset + tiles[i].length, p, level, i});
      }
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  // The range reaching furthest so far, so that a long range overlapping several later ones counts.
  size_t reach = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    const Range& previous = ranges[reach];
    const Range& current = ranges[i];
    if (current.begin < previous.end && current.plane != previous.plane) {
      const TileRecord& a = layouts[previous.plane].levels[previous.level].tiles[previous.tile];
      const TileRecord& b = layouts[current.plane].levels[current.level].tiles[current.tile];
      problems->push_back(
          Problem{layouts[current.plane].planePosition, current.level, b.x, b.y, b.w, b.h, false, "OVERLAP",
                  "its bytes (offset " + std::to_string(b.offset) + ") overlap those of the plane " +
                      std::to_string(layouts[previous.plane].planePosition) + " level " +
                      std::to_string(previous.level) + " tile at (" + std::to_string(a.x) + ", " + std::to_string(a.y) +
                      ") (offset " + std::to_string(a.offset) + ", " + std::to_string(a.length) + " bytes)"});
    }
    if (current.end > previous.end) reach = i;
  }
}

}  // namespace

namespace {

// Every level's tile list as the file stores it (file order, tiles listed twice or off every
// region's grid included), from the decoded records: what the public tile index leaves out.
// For a slide with planes, the image of the layout's plane; else the first image, which the
// functions that name no plane read.
void LoadStoredTileLists(const QrxFormatFileObj& reader, bool planes, SlideLayout* layout) {
  const std::vector<ImageInfo>& images = reader.ScanResults().front().images;  // LoadSlideLayout found one
  const auto found = std::find_if(images.begin(), images.end(),
                                  [layout](const ImageInfo& i) { return i.imagePositionZ == layout->planePosition; });
  const ImageInfo& image = planes && found != images.end() ? *found : images.front();
  for (size_t level = 0; level < layout->levels.size() && level < image.frames.size(); ++level) {
    for (const QrxJpegInfo& tile : image.frames[level].tiles) {
      layout->levels[level].tiles.push_back(TileRecord{tile.x, tile.y, tile.w, tile.h, tile.offset, tile.jpegLen});
    }
  }
}

}  // namespace

int RunVerify(int argc, char** argv) {
  ArgList args;
  std::string error;
  if (!args.Parse(
          argc, argv, 0,
          {{"quick", 0, false}, {"threads", 0, true}, {"json", 0, false}, {"quiet", 'q', false}, {"help", 'h', false}},
          &error)) {
    return UsageError(kCommand, kVerifyUsage, error);
  }
  if (args.Has("help")) return PrintUsage(kVerifyUsage);
  if (args.Positional().size() != 1) return UsageError(kCommand, kVerifyUsage, "expected exactly one FILE");
  uint32_t threads = 1;
  if (!OptionU32(kCommand, args, "threads", std::max(1u, std::thread::hardware_concurrency()), 1, 1024, &threads)) {
    return kExitUsage;
  }
  const std::string given = args.Positional()[0];
  const std::string path = ShownName(given);
  const auto start = std::chrono::steady_clock::now();
  // Open while the verifier reads the raw bytes through it.
  std::unique_ptr<QrxFormatFileObj, void (*)(QrxFormatFileObj*)> reader(OpenReader(kCommand, given), DestroyQrxReader);
  if (reader == nullptr) return kExitFailure;
  std::vector<QrxFocalPlane> planes;
  const uint32_t code = ReadFocalPlanes(reader.get(), &planes);
  if (code != 0) {
    PrintLibraryError(kCommand, path + ": reading the focal planes", code);
    return kExitFailure;
  }
  // Every plane's layout through the one loader, with the tiles its image stores.
  std::vector<SlideLayout> layouts(planes.size());
  for (size_t p = 0; p < planes.size(); ++p) {
    if (!LoadSlideLayout(reader.get(), &layouts[p], &error, planes[p].position)) {
      PrintError(kCommand, path + ": " + error);
      return kExitFailure;
    }
    LoadStoredTileLists(*reader, planes.size() > 1, &layouts[p]);
  }
  Outcome outcome;
  outcome.path = path;
  outcome.quick = args.Has("quick");
  outcome.planes = planes.size();
  outcome.levels = layouts[0].levels.size();
  FindOverlapsAcrossPlanes(layouts, &outcome.problems);
  QrxLevelCoding coding{};
  const bool stated = QrxGetLevelCoding(reader.get(), 0, &coding) == 0 && coding.source == QRX_CODING_RECORDED_STATED;
  for (SlideLayout& layout : layouts) {
    Verifier verifier(path, reader->Source(), std::move(layout), outcome.quick, threads);
    if (stated) verifier.SetStatedCoding(coding.quality, coding.sampling);
    if (!verifier.Run(!args.Has("quiet") && !args.Has("json") && Progress::StderrIsTerminal(), &error)) {
      PrintError(kCommand, path + ": " + error);
      return kExitFailure;
    }
    outcome.tiles += verifier.TileCount();
    outcome.blocks += verifier.BlockCount();
    outcome.problems.insert(outcome.problems.end(), verifier.Problems().begin(), verifier.Problems().end());
  }
  std::sort(outcome.problems.begin(), outcome.problems.end(), [](const Problem& a, const Problem& b) {
    return std::tie(a.plane, a.level, a.y, a.x, a.block, a.status, a.text) <
           std::tie(b.plane, b.level, b.y, b.x, b.block, b.status, b.text);
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (args.Has("json")) {
    PrintJson(outcome, seconds);
  } else {
    PrintText(outcome, seconds);
  }
  return outcome.problems.empty() ? kExitOk : kExitFailure;
}

}  // namespace qrx_tool
