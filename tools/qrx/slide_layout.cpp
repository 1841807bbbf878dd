#include "tools/qrx/slide_layout.h"

#include <algorithm>

#include "kernelsdk/file_common.h"

namespace qrx_tool {

bool LoadSlideLayout(const QrxFormatFileObj* reader, SlideLayout* layout, std::string* error, bool withTiles) {
  *layout = SlideLayout();
  if (reader->ScanResults().empty() || reader->ScanResults().front().images.empty()) {
    *error = "the file holds no scanned image";
    return false;
  }
  const ScanResult& scan = reader->ScanResults().front();
  const QrxScanConfig& config = scan.config;
  layout->tileWidth = config.tileWidth;
  layout->tileHeight = config.tileHeight;
  layout->scanRatio = config.scanRatio;
  layout->downsamplingRatio = config.downsamplingRatio;
  layout->downsamplingWidth = config.downsamplingWidth;
  layout->downsamplingHeight = config.downsamplingHeight;
  const ImageInfo& image = scan.images.front();
  if (!image.frames.empty()) {
    for (const FrameRoi& roi : image.frames.front().frameRois) {
      layout->regions.push_back(RoiInfo{roi.x, roi.y, roi.w, roi.h});
    }
  }
  for (const FrameInfo& frame : image.frames) {
    LevelRecord level;
    level.id = frame.frameId;
    level.magnification = frame.frameRatio;
    level.width = frame.frameWidth;
    level.height = frame.frameHeight;
    for (const QrxJpegInfo& tile : frame.tiles) {
      if (withTiles) {
        level.tiles.push_back(TileRecord{tile.x, tile.y, tile.w, tile.h, tile.offset, tile.jpegLen});
      }
      level.bytes += tile.jpegLen;
    }
    layout->levels.push_back(std::move(level));
  }
  layout->pixelDataOffset = reader->PixelData().fileOffset;
  layout->pixelDataLength = reader->PixelData().pixeLen;
  for (const auto& entry : reader->PrivateInfos()) {
    layout->privateEntries.emplace_back(entry.first, entry.second != nullptr ? entry.second->length : 0);
  }
  std::sort(layout->privateEntries.begin(), layout->privateEntries.end());
  return true;
}

}  // namespace qrx_tool
