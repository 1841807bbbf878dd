// Reads of one focal plane of a reader's slide, for the tools that show a chosen plane. Plane 0
// goes through the functions that name no plane, as every read did before planes existed (in a
// file this library wrote they give the same), so that what plane 0 shows stays byte for byte
// what it was; any other plane goes through the plane functions of the public header.
#ifndef QRX_TOOLS_QRX_PLANE_READS_H
#define QRX_TOOLS_QRX_PLANE_READS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qrx_sdk.h"

namespace qrx_tool {

inline uint32_t ReadPlaneLevelInfo(QrxFormatFileObj* reader, uint32_t plane, uint32_t level, QrxLevelInfo* info) {
  return plane == 0 ? QrxGetLevelInfo(reader, level, info) : QrxGetPlaneLevelInfo(reader, plane, level, info);
}

inline uint32_t ReadPlaneTileRecords(QrxFormatFileObj* reader, uint32_t plane, uint32_t level, QrxTileRecord* records,
                                     uint32_t capacity, uint32_t* count) {
  return plane == 0 ? QrxGetTileRecords(reader, level, records, capacity, count)
                    : QrxGetPlaneTileRecords(reader, plane, level, records, capacity, count);
}

inline uint32_t ReadPlaneStoredTile(QrxFormatFileObj* reader, uint32_t plane, uint32_t level, uint32_t x, uint32_t y,
                                    QrxImageInfo* tile) {
  return plane == 0 ? QrxReadStoredTile(reader, level, x, y, tile)
                    : QrxReadPlaneStoredTile(reader, plane, level, x, y, tile);
}

inline uint32_t ReadPlaneRegionPixels(QrxFormatFileObj* reader, uint32_t plane, uint32_t level, uint32_t x, uint32_t y,
                                      uint32_t width, uint32_t height, uint32_t pixelFormat, uint8_t* out,
                                      size_t stride) {
  return plane == 0 ? QrxReadRegionPixels(reader, level, x, y, width, height, pixelFormat, out, stride)
                    : QrxReadPlaneRegionPixels(reader, plane, level, x, y, width, height, pixelFormat, out, stride);
}

// The slide's focal planes by position. A slide whose planes cannot be read is shown as the one
// plane 0 it always had (its other reads name their own faults).
inline std::vector<QrxFocalPlane> ReadFocalPlanes(QrxFormatFileObj* reader) {
  uint32_t count = 0;
  std::vector<QrxFocalPlane> planes;
  if (QrxGetFocalPlanes(reader, nullptr, 0, &count) == 0 && count != 0 && count <= QRX_MAX_FOCAL_PLANES) {
    planes.resize(count);
    if (QrxGetFocalPlanes(reader, planes.data(), count, &count) != 0 || count > planes.size()) count = 0;
    planes.resize(count);
  }
  if (planes.empty()) planes.push_back(QrxFocalPlane{0, std::nanf("")});
  return planes;
}

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_PLANE_READS_H
