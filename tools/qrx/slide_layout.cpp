/*
 * Reads a slide's focal planes, tile index and container layout through the SDK's calls, which
 * return 0 or an error code, and turns the answers into vectors and plain records. Tile and plane
 * lists take two calls, one for the count and one for the entries, and the vector is left empty
 * when either fails. PlaneReader picks between the SDK functions that name a plane and those that
 * don't by one flag, so its callers need no case of their own. LoadSlideLayout reads the planes
 * before the levels, because their count sets that flag.
 */
#include "tools/qrx/slide_layout.h"

#include <algorithm>
#include <cmath>

#include "tools/qrx/report.h"

namespace qrx_tool {

uint32_t ReadFocalPlanes(QrxFormatFileObj* reader, std::vector<QrxFocalPlane>* planes) {
  planes->clear();
  uint32_t count = 0;
  uint32_t code = QrxGetFocalPlanes(reader, nullptr, 0, &count);
  if (code != 0) return code;
  planes->resize(count);
  code = QrxGetFocalPlanes(reader, planes->data(), count, &count);
  // The second call may change the count, so the vector is cut to what was filled, or emptied on
  // failure so that no zeroed planes pass for real ones.
  planes->resize(code == 0 ? count : 0);
  return code;
}

std::vector<QrxFocalPlane> FocalOrder(std::vector<QrxFocalPlane> planes) {
  // One plane without a distance switches the whole list to positions: NaN compares false with
  // everything, which would give the sort an inconsistent order.
  const bool distances =
      std::none_of(planes.begin(), planes.end(), [](const QrxFocalPlane& p) { return std::isnan(p.distanceUm); });
  std::stable_sort(planes.begin(), planes.end(), [distances](const QrxFocalPlane& a, const QrxFocalPlane& b) {
    return distances && a.distanceUm != b.distanceUm ? a.distanceUm < b.distanceUm : a.position < b.position;
  });
  return planes;
}

uint32_t MiddlePlane(const std::vector<QrxFocalPlane>& planes) {
  if (planes.empty()) return 0;
  // The index is into the focal order, but the result is the plane's position in the file. With
  // four planes (4 - 1) / 2 is 1, the second from the top; with five it is 2.
  return FocalOrder(planes)[(planes.size() - 1) / 2].position;
}

std::string PositionList(const std::vector<QrxFocalPlane>& planes) {
  std::string text;
  for (size_t i = 0; i < planes.size(); ++i) {
    // The first entry is tested before the last, so a list of one gets no " and ".
    text += (i == 0 ? "" : i + 1 == planes.size() ? " and " : ", ") + std::to_string(planes[i].position);
  }
  return text;
}

uint32_t PlaneReader::LevelInfo(uint32_t level, QrxLevelInfo* info) const {
  return named_ ? QrxGetPlaneLevelInfo(reader_, position_, level, info) : QrxGetLevelInfo(reader_, level, info);
}

uint32_t PlaneReader::TileRecords(uint32_t level, std::vector<QrxTileRecord>* records) const {
  const auto get = [this, level](QrxTileRecord* out, uint32_t capacity, uint32_t* count) {
    return named_ ? QrxGetPlaneTileRecords(reader_, position_, level, out, capacity, count)
                  : QrxGetTileRecords(reader_, level, out, capacity, count);
  };
  records->clear();
  uint32_t count = 0;
  uint32_t code = get(nullptr, 0, &count);
  // A level without tiles ends here with code 0 and an empty vector, which is success.
  if (code != 0 || count == 0) return code;
  records->resize(count);
  code = get(records->data(), count, &count);
  records->resize(code == 0 ? count : 0);
  return code;
}

uint32_t PlaneReader::StoredTile(uint32_t level, uint32_t x, uint32_t y, QrxImageInfo* tile) const {
  return named_ ? QrxReadPlaneStoredTile(reader_, position_, level, x, y, tile)
                : QrxReadStoredTile(reader_, level, x, y, tile);
}

uint32_t PlaneReader::RegionPixels(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                   uint32_t pixelFormat, uint8_t* out, size_t stride) const {
  return named_ ? QrxReadPlaneRegionPixels(reader_, position_, level, x, y, width, height, pixelFormat, out, stride)
                : QrxReadRegionPixels(reader_, level, x, y, width, height, pixelFormat, out, stride);
}

uint32_t ReadTileRecords(QrxFormatFileObj* reader, uint32_t level, std::vector<QrxTileRecord>* records) {
  return PlaneReader(reader).TileRecords(level, records);
}

bool LoadSlideLayout(QrxFormatFileObj* reader, SlideLayout* layout, std::string* error, uint32_t position) {
  *layout = SlideLayout();
  // Set before any read. On a later failure the layout keeps what was filled so far, so it is
  // usable only when the result is true.
  layout->planePosition = position;
  QrxSlideLayout stored = {};
  if (QrxGetSlideLayout(reader, &stored) != 0) {
    *error = "the file holds no scanned image";
    return false;
  }
  const auto failed = [error](const char* what, uint32_t code) {
    *error = std::string("cannot read the ") + what + ": error " + DescribeCode(code);
    return false;
  };
  QrxConfigInfo config = {};
  uint32_t ret = QrxReadConfig(reader, &config);
  if (ret != 0) return failed("scan configuration", ret);
  layout->tileWidth = config.tileWidth;
  layout->tileHeight = config.tileHeight;
  layout->scanRatio = config.scanRatio;
  layout->downsamplingRatio = config.downsamplingRatio;
  layout->downsamplingWidth = stored.blockWidth;
  layout->downsamplingHeight = stored.blockHeight;
  layout->pixelDataOffset = stored.pixelDataOffset;
  layout->pixelDataLength = stored.pixelDataLength;
  uint32_t count = 0;
  if ((ret = QrxGetRoiNum(reader, &count)) != 0) return failed("regions", ret);
  layout->regions.resize(count);
  // An empty vector may have a null data pointer, so the call is skipped when there are no
  // regions.
  if (count != 0 && (ret = QrxGetRoiInfos(reader, layout->regions.data(), count)) != 0) {
    return failed("regions", ret);
  }
  std::vector<QrxFocalPlane> planes;
  if ((ret = ReadFocalPlanes(reader, &planes)) != 0) return failed("focal planes", ret);
  const PlaneReader plane(reader, position, planes.size());
  if ((ret = QrxGetLayerNum(reader, &count)) != 0) return failed("levels", ret);
  for (uint32_t level = 0; level < count; ++level) {
    QrxLevelInfo info = {};
    QrxLevelLayout frame = {};
    // Magnification comes from the chosen plane, while the frame size is asked without naming a
    // plane.
    if ((ret = plane.LevelInfo(level, &info)) != 0 || (ret = QrxGetLevelLayout(reader, level, &frame)) != 0) {
      return failed("levels", ret);
    }
    LevelRecord record;
    record.id = level;
    record.magnification = info.magnification;
    record.width = frame.frameWidth;
    record.height = frame.frameHeight;
    // The frame's byte sum serves plane 0; another plane takes the sum from its own level info.
    record.bytes = position == 0 ? frame.bytes : info.bytes;
    layout->levels.push_back(std::move(record));
  }
  // Sized by the count QrxGetSlideLayout gave above; the loop below then follows the count this
  // call returns.
  std::vector<QrxPrivateInfo> entries(stored.privateCount);
  if ((ret = QrxGetPrivateTags(reader, entries.data(), stored.privateCount, &count)) != 0) {
    return failed("private entries", ret);
  }
  for (uint32_t i = 0; i < count; ++i) layout->privateEntries.emplace_back(entries[i].uid, entries[i].length);
  return true;
}

}  // namespace qrx_tool
