// Slide fixtures for writer and reader tests: a picture cut into JPEG tiles on a region's tile
// grid, and an independent walk over a written container file (header, root entries, tile lists).
#ifndef QRX_TESTS_SUPPORT_SLIDE_FIXTURE_H
#define QRX_TESTS_SUPPORT_SLIDE_FIXTURE_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kernelsdk/data_entry.h"
#include "support/synthetic_image.h"

// One JPEG tile of a picture, positioned in full-resolution pixels.
struct SlideTile {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint8_t> jpeg;
};

// Cuts the region {rx, ry, rw, rh} of `picture` into tiles of tw x th on the region's grid; the
// last column and row are cut at the region's edge. Tiles are libjpeg baseline JPEGs of the given
// quality and sampling factor (see RefEncode), in row-major order.
std::vector<SlideTile> CutTiles(const RgbImage& picture, uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh,
                                uint32_t tw, uint32_t th, int quality, int factor = 7);

// A tile entry of a written file.
struct FileTile {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t offset = 0;  // from the pixel-data start
  uint64_t length = 0;
  uint32_t reserved = 0;
  uint64_t entryPos = 0;  // absolute file position of the tile entry's header
};

// A root entry of a written file: its parsed tree and where it starts.
struct FileRoot {
  uint64_t pos = 0;
  DataEntryNode node;
};

// A written container file walked entry by entry with the data-entry parser.
struct ParsedContainer {
  std::vector<uint8_t> bytes;
  uint16_t offsetType = 0;
  uint64_t scanResultOffset = 0;
  uint64_t pixelStart = 0;      // first byte after the pixel-data entry header
  uint64_t pixelLength = 0;     // length field of the pixel-data entry
  uint64_t pixelCount = 0;      // count field of the pixel-data entry
  std::vector<FileRoot> roots;  // every root entry but the pixel data, in file order
  // Tile entries of image 0 of scan result 0, per frame, in file order.
  std::vector<std::vector<FileTile>> frameTiles;

  // The first root entry with this tag, or null.
  const FileRoot* Root(uint32_t uid) const;
  // Absolute file position of a node inside a root entry (its header's first byte).
  uint64_t PosOf(const FileRoot& root, const DataEntryNode& node) const;
  // The bytes of a tile's JPEG stream.
  std::vector<uint8_t> TileBytes(const FileTile& tile) const;
};

// Parses `path`; returns an empty string on success, otherwise what went wrong.
std::string ParseContainer(const std::string& path, ParsedContainer* out);

// Child of a sequence by tag (first match), or null.
const DataEntryNode* Child(const DataEntryNode& node, uint32_t uid);
uint32_t ValueU32(const DataEntryNode& node);
uint64_t ValueU64(const DataEntryNode& node);
float ValueF32(const DataEntryNode& node);
std::string ValueStr(const DataEntryNode& node);

#endif  // QRX_TESTS_SUPPORT_SLIDE_FIXTURE_H
