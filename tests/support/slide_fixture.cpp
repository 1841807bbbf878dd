/*
 * Cuts pictures into JPEG tiles and reads a written container back for inspection. ParseContainer
 * loads the whole file, steps from root entry to root entry after the 128-byte header, and builds
 * a tree from each value except the pixel data. It then descends from the scan result to the tile
 * lists. TileBytes and PosOf work from the bytes, pixelStart and offsetType it stored, so they
 * need a parsed container.
 */
#include "support/slide_fixture.h"

#include <algorithm>
#include <cstring>

#include "kernelsdk/qrx_tags.h"
#include "support/libjpeg_ref.h"
#include "support/temp_dir.h"
#include "utils/qrx_file.h"

namespace {

// Little-endian read of n bytes (at most 8), starting from the last: 34 12 with n = 2 gives 0x12,
// then 0x1234.
uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

uint32_t HeaderSize(uint16_t offsetType) { return offsetType == 16 ? 10 : offsetType == 32 ? 14 : 22; }

}  // namespace

std::vector<SlideTile> CutTiles(const RgbImage& picture, uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh,
                                uint32_t tw, uint32_t th, int quality, int factor) {
  std::vector<SlideTile> tiles;
  // tw and th must be nonzero or the loops never advance. The region must lie inside the picture,
  // because Crop clamps to it while t.w and t.h do not.
  for (uint32_t y = 0; y < rh; y += th) {
    for (uint32_t x = 0; x < rw; x += tw) {
      SlideTile t;
      t.x = rx + x;
      t.y = ry + y;
      // A region 600 wide with tw = 256 gives columns at 0, 256 and 512, the last 88 wide.
      t.w = std::min(tw, rw - x);
      t.h = std::min(th, rh - y);
      t.jpeg = RefEncode(Crop(picture, t.x, t.y, t.w, t.h), quality, factor);
      tiles.push_back(std::move(t));
    }
  }
  return tiles;
}

const FileRoot* ParsedContainer::Root(uint32_t uid) const {
  for (const auto& root : roots) {
    if (root.node.uid == uid) {
      return &root;
    }
  }
  return nullptr;
}

// The node must belong to this root's tree, since the pointer difference has meaning only inside
// one buffer. With 10-byte headers, a first child's value lies 10 bytes into the buffer, so its
// header is at root.pos + 10.
uint64_t ParsedContainer::PosOf(const FileRoot& root, const DataEntryNode& node) const {
  if (&node == &root.node) {
    return root.pos;
  }
  // Children point into the root's value buffer, which is a copy of the file bytes after the
  // root's header.
  return root.pos + HeaderSize(offsetType) + static_cast<uint64_t>(node.value - root.node.value) -
         HeaderSize(offsetType);
}

std::vector<uint8_t> ParsedContainer::TileBytes(const FileTile& tile) const {
  const uint64_t begin = pixelStart + tile.offset;
  // Compares with the remaining bytes instead of adding length, which could wrap. An empty result
  // therefore means out of range or a zero-length tile.
  if (begin > bytes.size() || tile.length > bytes.size() - begin) {
    return {};
  }
  return std::vector<uint8_t>(bytes.begin() + begin, bytes.begin() + begin + tile.length);
}

const DataEntryNode* Child(const DataEntryNode& node, uint32_t uid) {
  for (const auto& c : node.children) {
    if (c.uid == uid) {
      return &c;
    }
  }
  return nullptr;
}

uint32_t ValueU32(const DataEntryNode& node) {
  // A missing or short value reads as 0, the same as a stored 0.
  return node.length >= 4 && node.value != nullptr ? static_cast<uint32_t>(Le(node.value, 4)) : 0;
}

uint64_t ValueU64(const DataEntryNode& node) {
  return node.length >= 8 && node.value != nullptr ? Le(node.value, 8) : 0;
}

float ValueF32(const DataEntryNode& node) {
  const uint32_t bits = ValueU32(node);
  float f = 0;
  memcpy(&f, &bits, sizeof(f));
  return f;
}

std::string ValueStr(const DataEntryNode& node) {
  return node.value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(node.value), node.length);
}

// Appends to roots and frameTiles without clearing them, so pass a fresh object.
std::string ParseContainer(const std::string& path, ParsedContainer* out) {
  out->bytes = ReadAllBytes(path);
  const auto& b = out->bytes;
  // A missing file is read as empty and also ends here.
  if (b.size() < 128) {
    return "file shorter than its header";
  }
  out->offsetType = static_cast<uint16_t>(Le(&b[12], 2));
  out->scanResultOffset = Le(&b[30], 8);
  const uint32_t hdr = HeaderSize(out->offsetType);
  uint64_t pos = 128;
  while (pos < b.size()) {
    if (b.size() - pos < hdr) {
      return "entry header cut at " + std::to_string(pos);
    }
    DataEntryNode node;
    node.DeserializeHdr(out->offsetType, &b[pos]);
    // Only the extent of the pixel data is recorded; its bytes stay in out->bytes and no root is
    // added.
    if (node.uid == kUidPixelData) {
      out->pixelStart = pos + hdr;
      out->pixelLength = node.length;
      out->pixelCount = node.count;
      if (node.length > b.size() - out->pixelStart) {
        return "pixel data runs past the end";
      }
      pos = out->pixelStart + node.length;
      continue;
    }
    if (node.length > b.size() - pos - hdr) {
      return "entry value cut at " + std::to_string(pos);
    }
    node.value = static_cast<uint8_t*>(QrxMalloc(node.length == 0 ? 1 : node.length));
    node.ownsValue = true;
    memcpy(node.value, &b[pos + hdr], node.length);
    if (DataEntryNode::BuildEntryNode(out->offsetType, node) != 0) {
      return "entry tree broken at " + std::to_string(pos);
    }
    FileRoot root;
    root.pos = pos;
    // Advance before the move, because node.length is still needed here.
    pos += hdr + node.length;
    root.node = std::move(node);
    out->roots.push_back(std::move(root));
  }
  // Looked up after the walk, since growing roots would invalidate the pointer.
  const FileRoot* results = out->Root(kUidMultiScanResult);
  // A container without scan results, images or frames still counts as success, with frameTiles
  // left empty.
  if (results == nullptr || results->node.children.empty()) {
    return "";
  }
  const DataEntryNode* images = Child(results->node.children[0], kUidMultiImage);
  if (images == nullptr || images->children.empty()) {
    return "";
  }
  const DataEntryNode* frames = Child(images->children[0], kUidMultiFrame);
  if (frames == nullptr) {
    return "";
  }
  for (const auto& frame : frames->children) {
    std::vector<FileTile> tiles;
    const DataEntryNode* list = Child(frame, kUidMultiTile);
    if (list != nullptr) {
      for (const auto& t : list->children) {
        // The fields read below take 4 + 4 + 8 + 8 + 4 + 4 + 4 = 36 bytes.
        if (t.length < 36 || t.value == nullptr) {
          return "short tile entry";
        }
        FileTile tile;
        tile.w = static_cast<uint32_t>(Le(t.value, 4));
        tile.h = static_cast<uint32_t>(Le(t.value + 4, 4));
        tile.offset = Le(t.value + 8, 8);
        tile.length = Le(t.value + 16, 8);
        tile.x = static_cast<uint32_t>(Le(t.value + 24, 4));
        tile.y = static_cast<uint32_t>(Le(t.value + 28, 4));
        tile.reserved = static_cast<uint32_t>(Le(t.value + 32, 4));
        tile.entryPos = out->PosOf(*results, t);
        tiles.push_back(tile);
      }
    }
    // Pushed even without a tile list, so the index into frameTiles stays the frame's index.
    out->frameTiles.push_back(std::move(tiles));
  }
  return "";
}
