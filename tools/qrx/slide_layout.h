// What `qrx info`, `qrx region` and `qrx verify` need of a container file's layout: the
// down-sampling block, the pixel-data position and length, the private entries' tags and every
// level's frame, read through the public functions (QrxGetSlideLayout, QrxGetLevelLayout,
// QrxGetPrivateTags). `qrx verify` adds every level's tile list as the file stores it (in file
// order, with tiles stored twice or off every region's grid, which the public tile index, one tile
// per place of a grid, leaves out) from the records behind kernelsdk/qrx_internal.h.
#ifndef QRX_TOOLS_QRX_SLIDE_LAYOUT_H
#define QRX_TOOLS_QRX_SLIDE_LAYOUT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qrx_sdk.h"

namespace qrx_tool {

struct TileRecord {
  uint32_t x = 0;  // top-left pixel in its level
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t offset = 0;  // of the JPEG bytes, counted from the pixel-data start
  uint32_t length = 0;  // bytes of the JPEG stream
};

struct LevelRecord {
  uint32_t id = 0;
  float magnification = 0.0f;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;             // sum of the tiles' lengths
  std::vector<TileRecord> tiles;  // in file order (filled by qrx verify only)
};

struct SlideLayout {
  uint32_t planePosition = 0;  // the focal plane whose levels these are
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  float scanRatio = 0.0f;
  float downsamplingRatio = 0.0f;
  uint32_t downsamplingWidth = 0;  // one down-sampling block, in pixels of its level
  uint32_t downsamplingHeight = 0;
  std::vector<RoiInfo> regions;     // full-resolution pixels
  std::vector<LevelRecord> levels;  // level 0 first
  uint64_t pixelDataOffset = 0;     // absolute offset of the pixel-data start
  uint64_t pixelDataLength = 0;
  std::vector<std::pair<uint32_t, uint32_t>> privateEntries;  // tag and length, by tag
};

// ---- focal planes ----

// The slide's focal planes by position (QrxGetFocalPlanes): one, {0, NaN}, for a slide without.
// 0, or the library's code.
[[nodiscard]] uint32_t ReadFocalPlanes(QrxFormatFileObj* reader, std::vector<QrxFocalPlane>* planes);
// The planes from the top of the section down: by distance when every plane states one, else by
// position.
std::vector<QrxFocalPlane> FocalOrder(std::vector<QrxFocalPlane> planes);
// The position of the plane a single-plane export shows unless told: the middle one in focal
// order (of an even count, the upper middle one).
uint32_t MiddlePlane(const std::vector<QrxFocalPlane>& planes);
// "1, 2 and 5": the positions, for messages.
std::string PositionList(const std::vector<QrxFocalPlane>& planes);

// One focal plane of a reader, read through the plane functions (QrxGetPlaneLevelInfo and the
// like) when the slide has several planes, and through the functions that name none when it has
// one, so that a slide without planes reads exactly as it did before planes existed.
class PlaneReader {
 public:
  PlaneReader() = default;
  // The plane at `position` of a slide with `planeCount` planes.
  PlaneReader(QrxFormatFileObj* reader, uint32_t position, size_t planeCount)
      : reader_(reader), position_(position), named_(planeCount > 1) {}
  // A slide read without naming a plane (plane 0).
  explicit PlaneReader(QrxFormatFileObj* reader) : reader_(reader) {}

  QrxFormatFileObj* Reader() const { return reader_; }
  uint32_t Position() const { return position_; }
  [[nodiscard]] uint32_t LevelInfo(uint32_t level, QrxLevelInfo* info) const;
  // The tile index of `level` (the count, then the records, by y then x). 0, or the library's code.
  [[nodiscard]] uint32_t TileRecords(uint32_t level, std::vector<QrxTileRecord>* records) const;
  [[nodiscard]] uint32_t StoredTile(uint32_t level, uint32_t x, uint32_t y, QrxImageInfo* tile) const;
  [[nodiscard]] uint32_t RegionPixels(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                      uint32_t pixelFormat, uint8_t* out, size_t stride) const;

 private:
  QrxFormatFileObj* reader_ = nullptr;
  uint32_t position_ = 0;
  bool named_ = false;
};

// The tile index of `level` of plane 0 as QrxGetTileRecords gives it. 0, or the library's code.
[[nodiscard]] uint32_t ReadTileRecords(QrxFormatFileObj* reader, uint32_t level, std::vector<QrxTileRecord>* records);

// Fills `layout` from a reader handle (first scan, the plane at `position`), without tile lists.
// The levels' frames are the scan's, shared by every plane; a plane other than plane 0 gives the
// bytes of its tile index. False with a message when the file holds no scan or no image, or a
// query fails.
[[nodiscard]] bool LoadSlideLayout(QrxFormatFileObj* reader, SlideLayout* layout, std::string* error,
                                   uint32_t position = 0);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SLIDE_LAYOUT_H
